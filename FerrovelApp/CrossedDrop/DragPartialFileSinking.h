#pragma once
#include <cstdint>
#include <filesystem>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The file-system side of one promised file: the file the bytes go to, and putting it in place.
class DragPartialFileSinking {
public:
    virtual ~DragPartialFileSinking() = default;
    // Makes the (empty) file to write and returns its path; throws.
    virtual std::filesystem::path makePartialFile() = 0;
    // Appends the chunk to the file; returns the number of bytes written. Throws.
    virtual uint64_t write(ByteView chunk, const std::filesystem::path& partial) = 0;
    // Puts the finished file in place at the destination; throws, leaving the destination untouched.
    virtual void promote(const std::filesystem::path& partial) = 0;
    // Removes the file and whatever it was for; never throws.
    virtual void discard(const std::filesystem::path& partial) noexcept = 0;
};

}  // namespace ferrovel
