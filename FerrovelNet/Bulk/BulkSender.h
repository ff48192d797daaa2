#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "FerrovelNet/Bulk/BulkSendItem.h"

namespace ferrovel {

// Streams a batch of files to one peer as bulk records, and turns what a user chose into that batch.
// The class holds no state: any instance serves.
class BulkSender {
public:
    // The flat, ordered list of files that one batch sends for the chosen files and folders: the
    // chosen paths in the caller's order, each folder walked depth-first with its entries in name
    // order, hidden entries included. Only regular files become items; symbolic links (never
    // followed), other kinds of entry, entries that cannot be read and names that are not valid
    // UTF-8 contribute nothing. Never fails; the result may be empty.
    static std::vector<BulkSendItem> enumerate(const std::vector<std::filesystem::path>& urls);

    // Sorts one folder listing in place by each entry's last path component: NFC forms compared by
    // Unicode scalar value (case-sensitive, digits as characters); equal names keep their order.
    static void sortedByName(std::vector<std::filesystem::path>& listing);

    // The type identifier of a file from its name's extension (the text after the last ".", unless
    // that "." begins the name); "public.data" without an extension or for an unknown one.
    static std::string uniformTypeIdentifier(const std::filesystem::path& url);
};

}  // namespace ferrovel
