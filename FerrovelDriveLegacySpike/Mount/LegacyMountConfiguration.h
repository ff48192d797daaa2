#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace ferrovel {

// One mount of the loopback export: where, from which port, which export, and whether to keep the
// volume out of the file browser's list.
struct LegacyMountConfiguration {
    std::filesystem::path mountPoint;
    uint16_t nfsPort = 0;
    // Checked for its form by the mount itself.
    std::string exportPath;
    bool hideFromFinder = true;

    bool operator==(const LegacyMountConfiguration&) const = default;
};

}  // namespace ferrovel
