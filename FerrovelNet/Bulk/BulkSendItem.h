#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace ferrovel {

// One regular file of a bulk batch.
struct BulkSendItem {
    std::filesystem::path url;  // the file whose bytes are sent
    std::string relPath;        // where the peer files it: the chosen name, then folders and file, "/"-joined
    std::string uti;            // the file's uniform type identifier, from its name's extension
    uint64_t totalBytes = 0;    // its size when enumerated; 0 when unknown
    bool operator==(const BulkSendItem&) const = default;
};

}  // namespace ferrovel
