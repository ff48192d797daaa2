#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Which folders must never be shared with paired Macs: the root, the home folder and the folder of
// all homes, the folders this system itself uses (receive folder, drive mount point, clipboard
// staging), the home Library, system folders, hidden folders at the top of the home folder and the
// tops of mounted volumes. Paths are compared as text after removing "." and ".." segments; symbolic
// links are not resolved and case matters.
struct ShareRootPolicy {
    enum class Reason : uint8_t {
        homeOrUsersRoot,
        transferDestination,
        mountPoint,
        clipboardScratch,
        library,
        systemPath,
        dotDirectoryAtHome,
        volumeRoot,
    };

    // A refused folder: its normalised path and why.
    struct Denial {
        std::string path;
        Reason reason;
        bool operator==(const Denial&) const = default;
    };

    // The folders the rules compare against, each normalised. An empty home (none could be found)
    // matches nothing; no clipboard folder when this user has no usable temporary root.
    struct Places {
        std::string home;
        std::string transferDestination;
        std::string mountPoint;
        std::optional<std::string> clipboardScratch;
    };

    // The places as they are now: the home folder, the receive folder and mount point settings, and
    // the clipboard's staging folder in this user's temporary root.
    static Places currentPlaces(const platform::DefaultsStore& defaults);

    // Why `folder` must not be shared, or nothing when it may be. Reads the places afresh.
    static std::optional<Denial> denial(const std::filesystem::path& folder,
                                        const platform::DefaultsStore& defaults);
    static std::optional<Denial> denial(const std::filesystem::path& folder, const Places& places);

    // The path made absolute, without "." or ".." segments, repeated or trailing slashes.
    static std::string normalized(const std::filesystem::path& path);

    // The case's name ("homeOrUsersRoot"), for trace lines.
    static std::string_view traceLabel(Reason reason);
};

}  // namespace ferrovel
