#pragma once
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

// The folder where files pulled from peers' clipboards land (the bulk receiver keeps each one as a
// ".partial" file until it is complete), and the rules that clear it. The walk goes through
// descriptors: a link is never followed, only removed or kept like a file, and a subfolder emptied
// by the walk is removed (not counted). Listing and removal failures leave the entry for a later
// sweep and make the folder count as not emptied.
struct ClipboardPullStore {
    static constexpr const char* folderName = "ClipboardPulls";
    static constexpr const char* partialSuffix = ".partial";

    struct Reclaimed {
        size_t removed = 0;
        bool emptied = false;
        bool operator==(const Reclaimed&) const = default;
    };

    // "ClipboardPulls" in this user's application support folder, mode 0700, held open; made when
    // missing. Throws platform::PrivateFolderError when it is not private to this user.
    static platform::PrivateFolder root();

    // Everything but partial files: the finished pulls of offers that were replaced.
    static Reclaimed reclaimSuperseded(platform::FileCalls& files, const std::filesystem::path& folder);
    // Only partial files: the pulls a previous run left unfinished.
    static Reclaimed reclaimAbandonedPartials(platform::FileCalls& files,
                                              const std::filesystem::path& folder);
    // The partial file of one pull (its name as the bulk receiver gives it) wherever below the folder
    // it lies: the pull ended without its file, so nothing will resume it.
    static Reclaimed reclaimPartialNamed(const std::string& partialName, platform::FileCalls& files,
                                         const std::filesystem::path& folder);
    // Every finished file whose path (below the folder with its links resolved) is not kept.
    static Reclaimed reclaimUnreferenced(const std::set<std::string>& keeping, platform::FileCalls& files,
                                         const std::filesystem::path& folder);
};

}  // namespace ferrovel
