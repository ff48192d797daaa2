#pragma once
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string_view>

#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Why no staging file could be reserved.
class DropNameReservationError : public std::exception {
public:
    enum class Kind : uint8_t {
        // The name and every numbered variant of it up to 1,000 already exist.
        noFreeName,
        // Creating the file failed for another reason than an existing name, or its identity could not
        // be read (nothing is then left behind).
        unwritable,
    };

    explicit DropNameReservationError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const DropNameReservationError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// A staged file of a crossed drop, created empty and exclusively under a free name, remembered with
// the device and inode it got. Whatever later removes or moves it first checks that the path still
// names that very file: the destination may have moved it away and another file may have taken the
// name since. A plain value; its operations touch only the file system and may run on any thread.
struct DropNameReservation {
    std::filesystem::path url;
    dev_t device = 0;
    uint64_t inode = 0;
    bool operator==(const DropNameReservation&) const = default;

    // Names tried per reservation: the given name, then the numbers 2 to 1,000.
    static constexpr int maximumCandidates = 1000;

    // Creates the folder (with its missing parents) and in it the first free one of the name, "name 2",
    // ... "name 1000" (the number goes before the extension: "report 2.pdf", "archive.tar 2.gz",
    // "README 2"). Throws the probe's DragHostAccessProbe::Denied (nothing is made), a
    // std::filesystem::filesystem_error when the folder cannot be made, and DropNameReservationError:
    // noFreeName when every candidate exists (a link counts, and is never followed), unwritable at the
    // first other failure or for a name that is not one path component.
    static DropNameReservation reserve(std::string_view name, const std::filesystem::path& folder,
                                       DragHostAccessProbe& hostAccess, platform::FileCalls& files);

    // Unlinks the path while it still names the reserved file; with access denied, the path gone, or
    // another file (or a link) in its place, nothing is removed (the last with a trace). Never throws.
    void removeIfStillReserved(DragHostAccessProbe& hostAccess, platform::FileCalls& files) const;
    // True while the path (a final link not followed) names the reserved file; false when access is
    // denied, the path is gone, or another file took it (traced).
    bool stillNamesReservedFile(DragHostAccessProbe& hostAccess, platform::FileCalls& files) const;

private:
    enum class PathIdentity : uint8_t { unreadable, reserved, different };
    PathIdentity identityOfPath(platform::FileCalls& files) const;
    void traceDifferentFile() const;
};

}  // namespace ferrovel
