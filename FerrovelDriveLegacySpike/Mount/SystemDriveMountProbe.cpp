/*
 * Decides whether a mount point still carries the expected export by comparing mount table entries
 * with it. Both the ownership answer and the diagnostics start from candidatePaths, which gives
 * the spellings under which the table may list the mount point. Nothing is cached: each call asks
 * the shared table reader again, and a LegacyMountError from that reader becomes part of the
 * answer instead of reaching the caller.
 */
#include "FerrovelDriveLegacySpike/Mount/SystemDriveMountProbe.h"

#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

SystemDriveMountProbe::SystemDriveMountProbe(std::shared_ptr<const MountTableReading> mountTable,
                                             ParentResolver resolveParentDirectory)
    : mountTable_(std::move(mountTable)), resolveParentDirectory_(std::move(resolveParentDirectory)) {}

std::optional<std::string> SystemDriveMountProbe::realpath(const std::string& path) {
    // The global qualifier is needed, as the bare name would find this member. Given a null
    // buffer, the C library allocates the result, so it is copied and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string out(resolved);
    ::free(resolved);
    return out;
}

std::vector<std::string> SystemDriveMountProbe::candidatePaths(
    const std::filesystem::path& mountPoint) const {
    std::string path = mountPoint.string();
    std::vector<std::string> candidates{path};
    // The parent is the path without its last component; a trailing slash does not make one.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || !resolveParentDirectory_)
        return candidates;
    const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string last = trimmed.substr(slash + 1);
    // Only the parent goes to the resolver, so the mount itself, which may hang when its server is
    // gone, is not looked up here. If /mnt resolves to /data/mnt, the mount point /mnt/a/ yields
    // the candidates /mnt/a/ and /data/mnt/a.
    if (auto resolved = resolveParentDirectory_(parent)) {
        std::string joined = *resolved;
        if (joined.empty() || joined.back() != '/')
            joined += '/';
        joined += last;
        if (!sameMountText(joined, path))
            candidates.push_back(joined);
    }
    return candidates;
}

DriveMountOwnership SystemDriveMountProbe::ownership(const std::filesystem::path& mountPoint,
                                                     const std::string& expectedExportPath) const {
    std::vector<MountTableEntry> entries;
    try {
        entries = mountTable_->entries();
    } catch (const LegacyMountError&) {
        return DriveMountOwnership::unknown;
    }
    const auto candidates = candidatePaths(mountPoint);
    bool found = false;
    // Mounts can be stacked on one directory, so a single matching entry from elsewhere is enough
    // to make the answer foreign.
    bool allOurs = true;
    for (const auto& entry : entries) {
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const std::string& c) { return sameMountText(entry.mountPoint, c); }))
            continue;
        found = true;
        // The drive's FUSE mount lists the export under its listed name.
        const std::string listed = LegacyMountDriver::listedExportPath(mountSourcePath(expectedExportPath));
        const std::string source = mountSourcePath(entry.source);
        allOurs =
            allOurs && !expectedExportPath.empty() &&
            (sameMountText(entry.source, expectedExportPath) || sameMountText(source, expectedExportPath) ||
             (entry.filesystemType == "fuse.ferrovel-drive" && sameMountText(source, listed)));
    }
    if (!found)
        return DriveMountOwnership::absent;
    return allOurs ? DriveMountOwnership::ours : DriveMountOwnership::foreign;
}

DriveMountDiagnostics SystemDriveMountProbe::diagnostics(const std::filesystem::path& mountPoint) const {
    DriveMountDiagnostics out;
    out.candidates = candidatePaths(mountPoint);
    std::sort(out.candidates.begin(), out.candidates.end());
    try {
        for (const auto& entry : mountTable_->entries())
            out.mountedOn.push_back(entry.mountPoint);
    } catch (const LegacyMountError&) {
        out.mountedOn.clear();
    }
    return out;
}

}  // namespace ferrovel
