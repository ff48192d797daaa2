#pragma once
// The files a clipboard bundle travels in over bulk: one per representation, in this user's private
// staging folder, readable by nobody else, removed once the sender is done with them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelNet/Bulk/BulkSendItem.h"

namespace ferrovel {

struct ClipboardBundleStaging {
    static constexpr const char* folderName = "FerrovelClipboardBundleSend";
    static constexpr const char* namePrefix = ".clipboard-bundle-";

    // What staging one bundle produced: the items to send and the files to remove afterwards.
    struct Staged {
        std::vector<BulkSendItem> items;
        std::vector<std::filesystem::path> files;
    };

    // The staging folder inside `temporaryRoot` (mode 0700, owner checked), created when missing; none
    // when it cannot be made private.
    static std::optional<std::filesystem::path> directory(const std::filesystem::path& temporaryRoot);
    // The same inside this user's temporary root.
    static std::optional<std::filesystem::path> directory();
    // The name the receiver sees for representation `index` of batch `batchID`.
    static std::string relativePath(uint64_t batchID, size_t index);
    // One file (random UUID name, mode 0600) per (UTI, bytes); a representation whose file cannot be
    // written is left out.
    static Staged stage(const std::filesystem::path& directory,
                        const std::vector<std::pair<std::string, Bytes>>& representations, uint64_t batchID);
    // Removes every staged file; a failed removal is ignored. The folder stays.
    static void remove(const std::vector<std::filesystem::path>& files);
};

}  // namespace ferrovel
