/*
 * Finds out the type, readability and size of dragged files, and compares two such findings. The
 * main thread enters through probeDirectFiles, which reads the drive's mount point, hands the
 * paths to background work that opens them one by one, and waits on a box shared with that work.
 * Types come from the file name or from being a folder, never from the content. Results keep the
 * order of the paths, and the drift check relies on that, since it compares two lists position by
 * position.
 */
#include "FerrovelApp/SeamCaptureRuntime/DirectFileProbe.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UniformTypeTable.h"

namespace ferrovel {
namespace {

// A path without "." and ".." steps and without a trailing slash (the root stays "/").
std::string standardized(const std::filesystem::path& path) {
    // Works on the text alone, without touching the disk or resolving links: "/a/./b/../c/"
    // becomes "/a/c".
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The type a file's name gives it, or a folder's, lifted to the most specific "public." data type.
std::string typeFor(const std::filesystem::path& url, bool isDirectory) {
    std::optional<std::string> source;
    if (isDirectory) {
        source = "public.folder";
    } else {
        std::string extension = url.extension().string();
        // The path's extension includes its dot, so ".txt" is looked up as "txt"; a name without
        // an extension is looked up as the empty string.
        if (!extension.empty())
            extension.erase(0, 1);
        if (auto identifier = UniformTypeTable::identifierForExtension(extension);
            identifier && UniformTypeTable::conforms(*identifier, "public.data"))
            source = std::string(*identifier);
    }
    // Reached when the extension is unknown or its type is not a kind of data.
    if (!source)
        return "public.data";
    std::vector<std::string> candidates;
    for (std::string_view above : UniformTypeTable::supertypes(*source))
        if (above.starts_with("public.") && UniformTypeTable::conforms(above, "public.data"))
            candidates.emplace_back(above);
    // The most specific first: the one that conforms to more of the others; then by identifier.
    std::vector<std::pair<long, std::string>> ranked;
    // Counts how many candidates each one conforms to. Of public.image and public.data, the image
    // type conforms to data but not the reverse, so it scores one higher and comes first.
    for (const auto& identifier : candidates)
        ranked.emplace_back(std::count_if(candidates.begin(), candidates.end(),
                                          [&](const std::string& other) {
                                              return UniformTypeTable::conforms(identifier, other);
                                          }),
                            identifier);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    candidates.clear();
    for (auto& [specificity, identifier] : ranked)
        candidates.push_back(std::move(identifier));
    // The source type itself is returned if it is a "public." type, as for a folder; the ranked
    // supertypes matter only when it is not.
    return fileContentUTI(source, candidates);
}

// The file was not examined, so it is typed by its name as if it were no folder.
DragProbedDirectFile unreadable(const std::filesystem::path& url) {
    return {typeFor(url, false), false, std::nullopt, DragDirectFileAvailability::unreadable};
}

}  // namespace

std::string DragDirectFileDrift::description() const {
    // One overload for each kind of change; std::visit does not compile if a kind added to the
    // variant has none here.
    struct Describe {
        std::string operator()(const FileCount& c) const {
            return "file-count probed=" + std::to_string(c.probed) + " current=" + std::to_string(c.current);
        }
        std::string operator()(const Changed& c) const {
            return "file=" + std::to_string(c.file) + " probed=" + std::to_string(c.probed) + " current=" +
                   (c.current ? std::to_string(*c.current) : std::string("unreadable-or-not-regular"));
        }
        std::string operator()(const Grew& c) const {
            return "file=" + std::to_string(c.file) + " probed=" + std::to_string(c.probed) +
                   " current=" + std::to_string(c.current) +
                   " (still being written; the probed prefix is what crosses)";
        }
    };
    return std::visit(Describe{}, change);
}

bool isOnDropMount(const std::filesystem::path& url, const std::filesystem::path& mountPoint) {
    const std::string file = standardized(url);
    const std::string mount = standardized(mountPoint);
    if (file == mount)
        return true;
    // The closing slash makes the match end at a whole path step: with the mount "/m/d", "/m/d/x"
    // matches and "/m/d2/x" does not. The root already ends in a slash, and "//" would match
    // nothing.
    const std::string prefix = mount == "/" ? mount : mount + "/";
    return file.size() > prefix.size() && file.compare(0, prefix.size(), prefix) == 0;
}

// Writes only the last path component, not the folders above it.
void mountSkipTrace(const std::filesystem::path& url) {
    DebugTrace::log(nativeDragGateCategory, [&] {
        return "direct file skipped — path is on Ferrovel Drive mount: " +
               std::filesystem::path(standardized(url)).filename().string();
    });
}

bool isUndownloadedUbiquitousItem(const std::filesystem::path&) {
    return false;
}

std::string directFileUTI(const std::filesystem::path& url) {
    return typeFor(url, false);
}

DragProbedDirectFile probeDirectFile(platform::FileCalls& files,
                                     const std::optional<std::filesystem::path>& mount,
                                     const std::filesystem::path& url) {
    // A NUL would cut the path short of the file that was dragged.
    if (!url.is_absolute() || url.native().find('\0') != std::string::npos)
        return unreadable(url);
    // Decided from the path before the open, so a file on the drive is never opened here.
    if (mount && isOnDropMount(url, *mount)) {
        mountSkipTrace(url);
        return unreadable(url);
    }
    // Non-blocking, so that a dragged FIFO or device cannot hold the probe.
    const int fd = files.openAt(AT_FDCWD, url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        return unreadable(url);
    struct stat info {};
    // Asks the open descriptor rather than the path, so kind and size belong to the file that was
    // opened. If this fails, the file still counts as readable, without a size.
    const bool known = files.fstat(fd, &info) == 0;
    files.close(fd);
    const bool isRegular = known && S_ISREG(info.st_mode);
    const bool isDirectory = known && S_ISDIR(info.st_mode);
    // Folders, pipes and devices that could be opened are readable too but have no byte count, so
    // the drift check passes over them.
    return {typeFor(url, isDirectory), true,
            isRegular ? std::optional<uint64_t>(static_cast<uint64_t>(info.st_size)) : std::nullopt,
            DragDirectFileAvailability::readable};
}

std::vector<DragProbedDirectFile> probeDirectFiles(const DirectFileProbeContext& context,
                                                   const std::vector<std::filesystem::path>& urls) {
    if (urls.empty())
        return {};
    const std::optional<std::filesystem::path> mount =
        context.mount ? context.mount->dropMountPoint() : std::nullopt;
    auto box = std::make_shared<SeamCaptureAwaitBox<std::vector<DragProbedDirectFile>>>();
    // The work owns copies of all it uses, because after a time-out it may still be running when
    // this function and its arguments are gone.
    startAwaited<std::vector<DragProbedDirectFile>>(context.await, box, [files = context.files, mount, urls] {
        std::vector<DragProbedDirectFile> probed;
        probed.reserve(urls.size());
        for (const auto& url : urls)
            probed.push_back(probeDirectFile(*files, mount, url));
        return probed;
    });
    if (seamcaptureawait::spin(context.await, directFileProbeTimeoutNanos,
                               [&](uint64_t slice) { return box->waitFinished(slice); })) {
        auto outcome = box->takeOutcome();
        // Any other outcome is an error from the work; it falls through to the unreadable entries
        // below, just as a time-out does.
        if (auto* probed = std::get_if<std::vector<DragProbedDirectFile>>(&outcome))
            return std::move(*probed);
    } else {
        DebugTrace::log(nativeDragGateCategory, [&] {
            return "directFiles spin timed out after " +
                   seamcaptureawait::secondsText(directFileProbeTimeoutNanos) + "s — treating all " +
                   std::to_string(urls.size()) + " file(s) as unreadable";
        });
    }
    std::vector<DragProbedDirectFile> unknown;
    for (const auto& url : urls)
        unknown.push_back(unreadable(url));
    return unknown;
}

std::optional<DragDirectFileDrift> directFileDrift(const std::vector<DragProbedDirectFile>& probed,
                                                   const std::vector<DragProbedDirectFile>& current) {
    if (probed.size() != current.size())
        return DragDirectFileDrift{DragDirectFileDrift::FileCount{static_cast<int64_t>(probed.size()),
                                                                  static_cast<int64_t>(current.size())}};
    for (size_t i = 0; i < probed.size(); ++i) {
        // Without a size at the first probe there is nothing to compare.
        if (!probed[i].byteCount)
            continue;
        const uint64_t before = *probed[i].byteCount;
        const auto file = static_cast<int64_t>(i);
        if (!current[i].isReadable || !current[i].byteCount)
            return DragDirectFileDrift{DragDirectFileDrift::Changed{file, before, current[i].byteCount}};
        const uint64_t now = *current[i].byteCount;
        if (now == before)
            continue;
        // With 4 bytes probed, 6 now gives Grew and 3 gives Changed; 4 moves on to the next file.
        // The first difference ends the search, so later files go unreported.
        if (now > before)
            return DragDirectFileDrift{DragDirectFileDrift::Grew{file, before, now}};
        return DragDirectFileDrift{DragDirectFileDrift::Changed{file, before, now}};
    }
    return std::nullopt;
}

}  // namespace ferrovel
