#pragma once
// The one bounded read of every diagnostics file that is read back: a regular file only, never
// through a final symbolic link, never blocking on a pipe or device, never past the caller's limit
// plus one byte.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

namespace BoundedFileReader {

// Why a read gave nothing.
enum class Failure : uint8_t {
    missing,     // nothing at the path
    denied,      // no permission to open it
    refused,     // a symbolic link, a folder, a pipe or a device; or a negative limit
    tooLarge,    // more bytes than the limit
    readFailed,  // the open or a read failed otherwise
};

struct Outcome {
    std::optional<std::string> bytes;
    Failure failure = Failure::readFailed;  // meaningful when bytes is none
};

// The whole file, or none when maxBytes is negative, the file cannot be opened as a regular file,
// its size exceeds maxBytes, a read fails, or more than maxBytes bytes could be read (it grew). A
// file of exactly maxBytes bytes is returned whole.
std::optional<std::string> data(const std::filesystem::path& path, int64_t maxBytes);
// The same read, saying why it gave nothing.
Outcome read(const std::filesystem::path& path, int64_t maxBytes);

// At most the first maxBytes bytes as strict UTF-8 text; when the file is longer, the text (less a
// character the limit split) followed by "\n", the marker and "\n". None when maxBytes is out of
// range, the file cannot be opened or read, or the kept bytes are not valid UTF-8.
std::optional<std::string> utf8Prefix(const std::filesystem::path& path, int64_t maxBytes,
                                      std::string_view truncationMarker);

}  // namespace BoundedFileReader

// The bytes as strict UTF-8, dropping up to three bytes at the end when that is what makes them valid
// (a character that a byte limit split); none when no such cut is valid.
std::optional<std::string> strictUTF8DroppingSplitCharacter(std::string_view bytes);

// Bytes a byte limit may have cut: strict UTF-8 less a split last character when that is valid, else
// the bytes with every invalid sequence replaced by U+FFFD, cut to whole characters within maxBytes.
std::string lenientUTF8WithinLimit(std::string_view bytes, size_t maxBytes);

}  // namespace ferrovel
