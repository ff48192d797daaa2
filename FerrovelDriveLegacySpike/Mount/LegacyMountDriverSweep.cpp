// Recognising this system's own loopback exports in the mount table, sweeping them away, and
// cleaning up the aliases named after old secrets.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

constexpr const char* automountPrefix = "/net/127.0.0.1/ferrovel/";

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// At or below: the path itself, or anything under it.
bool atOrBelow(const std::string& mountPoint, const std::string& path) {
    // The prefix used below ends in a slash and so cannot match the path itself, which is why
    // equality is tested first.
    if (sameMountText(mountPoint, path))
        return true;
    // The added slash makes /a/b cover /a/b/c but not /a/bc. A path that already ends in one, such
    // as "/", is used as it is.
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    return startsWith(mountPoint, prefix);
}

}  // namespace

// Exactly 32 lowercase hex digits; uppercase digits are refused. The digest names made by
// listedExportPath have the same shape, so a source listed in that form is recognised too.
bool LegacyMountDriver::isFerrovelExportSecretDirectoryName(const std::string& name) {
    return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool LegacyMountDriver::isFerrovelLoopbackNFSSource(const std::string& source) {
    const size_t colon = source.find(':');
    if (colon == std::string::npos || source.substr(0, colon) != "127.0.0.1")
        return false;
    const std::string exportPath = source.substr(colon + 1);
    if (!startsWith(exportPath, "/ferrovel/"))
        return false;
    // 10 is the length of "/ferrovel/", so the search starts at the first character of the name.
    // With a 32-digit name and a deeper path the slash is at 42, and 42 - 10 cuts out the 32
    // digits. Without a further slash the whole rest is the name.
    const size_t end = exportPath.find('/', 10);
    return isFerrovelExportSecretDirectoryName(
        exportPath.substr(10, end == std::string::npos ? std::string::npos : end - 10));
}

// Swaps the secret in an export path for a name derived from its SHA-256 digest and keeps whatever
// follows it. A path of another form comes back unchanged. Apply it once only: the result has the
// form of a secret itself, so a second call would hash it again.
std::string LegacyMountDriver::listedExportPath(const std::string& exportPath) {
    constexpr size_t secretStart = 10;  // after "/ferrovel/"
    if (!startsWith(exportPath, "/ferrovel/"))
        return exportPath;
    const size_t end = exportPath.find('/', secretStart);
    const std::string secret =
        exportPath.substr(secretStart, end == std::string::npos ? std::string::npos : end - secretStart);
    if (!isFerrovelExportSecretDirectoryName(secret))
        return exportPath;
    // The hash covers the 32 hex characters as text, not the 16 bytes they could be decoded to.
    const auto digest =
        platform::SHA256::hash(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    static constexpr char hex[] = "0123456789abcdef";
    std::string listed = "/ferrovel/";
    // Half of the 32-byte digest at two digits a byte gives 32 characters, the length
    // isFerrovelExportSecretDirectoryName demands. A byte 0x3a is written as "3" and then "a".
    for (size_t i = 0; i < 16; ++i) {
        listed += hex[digest[i] >> 4];
        listed += hex[digest[i] & 0xF];
    }
    // The remainder is cut from the slash onwards, so no separator has to be added.
    return listed + (end == std::string::npos ? std::string() : exportPath.substr(end));
}

// Both the type and the source must match, so a loopback NFS mount with some other export path is
// left out. The order of the result matters to callers, which unmount from front to back.
std::vector<MountTableEntry> LegacyMountDriver::ferrovelLoopbackNFSEntries(
    const std::vector<MountTableEntry>& entries) {
    std::vector<MountTableEntry> own;
    for (const auto& entry : entries) {
        // This system's NFSv4 client lists its mounts as "nfs4", the drive's FUSE client as
        // "fuse.ferrovel-drive" (with the same source).
        const bool nfs = entry.filesystemType == "nfs" || entry.filesystemType == "nfs4" ||
                         entry.filesystemType == "fuse.ferrovel-drive";
        if (nfs && isFerrovelLoopbackNFSSource(entry.source))
            own.push_back(entry);
    }
    // The deepest first, so a mount nested in another goes before it.
    std::stable_sort(own.begin(), own.end(), [](const MountTableEntry& a, const MountTableEntry& b) {
        // A nested mount point contains its parent's path and is therefore longer, so length is
        // enough to put it first. Mounts of equal length keep their order from the table.
        return UnicodeText::characterCount(a.mountPoint) > UnicodeText::characterCount(b.mountPoint);
    });
    return own;
}

// Filtering the recognised entries, not the raw table, leaves out foreign mounts under the prefix
// and keeps the deepest-first order.
std::vector<MountTableEntry> LegacyMountDriver::netAutomountFerrovelLoopbackEntries(
    const std::vector<MountTableEntry>& entries) {
    std::vector<MountTableEntry> automounts;
    for (const auto& entry : ferrovelLoopbackNFSEntries(entries))
        if (startsWith(entry.mountPoint, automountPrefix))
            automounts.push_back(entry);
    return automounts;
}

// Only selects; unmountFerrovelLoopbackExports acts on the result. The scope's path has opposite
// meanings: for everyExport it names the mount to spare, for automountsAndOwnMountPoint the place
// whose mounts are added.
std::vector<MountTableEntry> LegacyMountDriver::ferrovelLoopbackNFSEntriesToUnmount(
    const std::vector<MountTableEntry>& entries, const FerrovelExportSweepScope& scope) {
    switch (scope.kind) {
        case FerrovelExportSweepScope::Kind::automounts:
            return netAutomountFerrovelLoopbackEntries(entries);
        case FerrovelExportSweepScope::Kind::everyExport: {
            auto own = ferrovelLoopbackNFSEntries(entries);
            if (!scope.path)
                return own;
            // The path is compared both as given and in canonical form, since the table may list
            // the mount under either spelling.
            const std::string canonical = canonicalMountPointPath(*scope.path);
            std::erase_if(own, [&](const MountTableEntry& e) {
                return sameMountText(e.mountPoint, *scope.path) || sameMountText(e.mountPoint, canonical);
            });
            return own;
        }
        case FerrovelExportSweepScope::Kind::automountsAndOwnMountPoint: {
            auto selected = netAutomountFerrovelLoopbackEntries(entries);
            // Duplicates are looked up in this fixed copy, not in the growing list. Two mounts
            // stacked on one point outside the automounts are therefore both selected.
            const auto automounts = selected;
            const std::string path = scope.path.value_or("");
            const std::string canonical = canonicalMountPointPath(path);
            for (const auto& entry : ferrovelLoopbackNFSEntries(entries)) {
                if (!atOrBelow(entry.mountPoint, path) && !atOrBelow(entry.mountPoint, canonical))
                    continue;
                const bool isAutomount =
                    std::any_of(automounts.begin(), automounts.end(),
                                [&](const auto& a) { return sameMountText(a.mountPoint, entry.mountPoint); });
                if (!isAutomount)
                    selected.push_back(entry);
            }
            // The loop appended its entries behind the automounts whatever their depth, so the
            // deepest-first order has to be restored.
            std::stable_sort(selected.begin(), selected.end(),
                             [](const MountTableEntry& a, const MountTableEntry& b) {
                                 return UnicodeText::characterCount(a.mountPoint) >
                                        UnicodeText::characterCount(b.mountPoint);
                             });
            return selected;
        }
    }
    return {};
}

// Works through one snapshot of the mount table. Each mount gets an ordinary attempt and, if that
// fails, a forced one; a failure of the forced one is thrown and leaves the remaining entries
// mounted.
void LegacyMountDriver::unmountFerrovelLoopbackExports(const FerrovelExportSweepScope& scope,
                                                       Duration timeout, std::stop_token stop) {
    auto selected = ferrovelLoopbackNFSEntriesToUnmount(mountTable_->entries(), scope);
    // Every export is this user's only where this user may mount one: another user's drive (or that of
    // another home of the same user, as test runs have) lives outside these roots and stays.
    if (scope.kind == FerrovelExportSweepScope::Kind::everyExport)
        std::erase_if(selected, [&](const MountTableEntry& entry) {
            // The predicate tells what to drop, so false keeps the entry: automounts stay selected
            // without having to lie in an allowed root.
            if (startsWith(entry.mountPoint, automountPrefix))
                return false;
            const std::string canonical = canonicalMountPointPath(entry.mountPoint);
            return std::none_of(allowedRoots_.begin(), allowedRoots_.end(), [&](const auto& root) {
                return isInsideAllowedRoot(root, entry.mountPoint, canonical);
            });
        });
    for (const auto& entry : selected) {
        // Checked before each entry, so a stop keeps the unmounts already done and starts no
        // further one.
        if (stop.stop_requested())
            throw LegacyMountCancelled();
        // Must come before the first log line and the umount run, because the source path contains
        // the export's secret.
        registerRedactions(mountSourcePath(entry.source));
        logLine("unmounting stale Ferrovel NFS export at " + entry.mountPoint);
        try {
            performUnmount(entry.mountPoint, false, timeout, stop);
        } catch (const LegacyMountError&) {
            // A stop request is not turned into a forced unmount.
            if (stop.stop_requested())
                throw LegacyMountCancelled();
            logLine("forcing unmount of stale Ferrovel NFS export at " + entry.mountPoint);
            performUnmount(entry.mountPoint, true, recoveryUnmountTimeout_, stop);
        }
    }
}

// Unmounting goes first because the alias cleanup skips whatever is still mounted. If it throws,
// no alias is touched.
void LegacyMountDriver::sweepFerrovelLoopbackExports(const FerrovelExportSweepScope& scope, Duration timeout,
                                                     std::stop_token stop) {
    unmountFerrovelLoopbackExports(scope, timeout, std::move(stop));
    removeStaleExportAliases();
}

// False means the sweep authority refused and nothing was changed; true means the whole sweep ran.
// A failed unmount is thrown, not reported as false.
bool LegacyMountDriver::recoverOrphanedFerrovelExports(Duration timeout, std::stop_token stop) {
    if (!sweepAuthority_->mayUnmountForeignExports()) {
        logLine(
            "another Ferrovel process is managing mounts on this Mac; leaving every Ferrovel export where it "
            "is");
        return false;
    }
    unmountFerrovelLoopbackExports(FerrovelExportSweepScope::everyExport(std::nullopt), timeout,
                                   std::move(stop));
    removeStaleExportAliases();
    return true;
}

// Goes by name alone; the type and target of each entry are checked by removeStaleExportAliases. A
// directory that is missing or cannot be read ends the loop through the error code, giving an
// empty or partial list instead of an exception.
std::vector<std::string> LegacyMountDriver::staleHomeDirectoryExportAliasNames(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (isFerrovelExportSecretDirectoryName(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void LegacyMountDriver::removeStaleExportAliases() {
    for (const auto& root : allowedRoots_) {
        std::string path = root.lexically_normal().string();
        // Normalising keeps a trailing slash, so "/a/b/" is cut to "/a/b" here. The size test
        // stops "/" from becoming empty.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        removeStaleExportAliases(path);
    }
}

void LegacyMountDriver::removeStaleExportAliases(const std::string& directory) {
    for (const auto& name : staleHomeDirectoryExportAliasNames(directory)) {
        const std::string alias = directory + (directory.ends_with("/") ? "" : "/") + name;
        bool mounted = false;
        try {
            mounted = isMountedPath(alias);
        } catch (const LegacyMountError&) {
        }
        if (mounted)
            continue;
        struct stat st {};
        // lstat examines the link itself, so an alias whose target is gone is still found; stat
        // would fail on it.
        if (::lstat(alias.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[1024];
            // readlink adds no terminating zero, so the text must be built from the returned
            // length. A longer target is cut at 1024 bytes.
            const ssize_t length = ::readlink(alias.c_str(), target, sizeof target);
            if (length <= 0)
                continue;
            const std::string text =
                UnicodeText::repairingUTF8(std::string_view(target, static_cast<size_t>(length)));
            // A hex name alone is not enough: a link that points to neither kind of path is left
            // in place.
            if (text.find("/ferrovel/") == std::string::npos && text.find("/net/") == std::string::npos)
                continue;
            if (::unlink(alias.c_str()) == 0)
                logLine("removed stale Ferrovel export alias symlink at " + alias);
        } else if (S_ISDIR(st.st_mode)) {
            // rmdir takes only an empty directory, so one with contents survives.
            if (::rmdir(alias.c_str()) == 0)
                logLine("removed stale Ferrovel export alias directory at " + alias);
        }
    }
}

}  // namespace ferrovel
