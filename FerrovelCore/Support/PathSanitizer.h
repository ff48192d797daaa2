#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// Byte-level tests of names a peer sends. They look only at the UTF-8 bytes, never at characters,
// and never fail.
struct PathComponentBytes {
    static constexpr uint8_t separator = 0x2F;

    // Exactly "." or exactly "..".
    static bool isTraversalToken(std::string_view name);
    static bool containsSeparator(std::string_view name);
    static bool containsNUL(std::string_view name);
    // The first byte is a slash (false for the empty string).
    static bool isAbsolute(std::string_view path);
    // Not empty, no slash, no NUL and not a traversal token: a name that cannot leave its folder.
    static bool isSingleComponent(std::string_view name);
    // The pieces between slashes, in order, without the empty pieces that leading, trailing or
    // repeated slashes leave.
    static std::vector<std::string> components(std::string_view path);
};

// Why a relative path from a peer is refused. No further detail: the name is dropped whole.
class PathSanitizeError : public std::exception {
public:
    enum class Kind : uint8_t {
        traversal,
        absolute,
        empty,
        tooLong,
        tooManyComponents,
        tooDeep,
        nullByte,
        invalidUTF8,
    };

    explicit PathSanitizeError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The case name, e.g. "traversal".
    const char* what() const noexcept override;
    bool operator==(const PathSanitizeError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

struct PathSanitizer {
    // The longest single name a file system here accepts, in bytes.
    static constexpr size_t maxComponentBytes = 255;

    // The clean components of a relative path a peer names, checked before it touches the file
    // system; the first failing check decides:
    //  - more than maxBytes UTF-8 bytes: tooLong (exactly maxBytes passes);
    //  - a zero byte: nullByte; bytes that are not well-formed UTF-8 (overlong forms included):
    //    invalidUTF8;
    //  - split at slashes, empty pieces and "." dropped; any "..": traversal; a piece longer than
    //    maxComponentBytes: tooLong;
    //  - nothing left: empty; a leading slash: absolute;
    //  - more pieces than maxComponents: tooManyComponents, else more than maxDepth: tooDeep.
    // Throws PathSanitizeError; never returns a partly cleaned name.
    static std::vector<std::string> sanitizedRelative(std::string_view path, int64_t maxBytes,
                                                      int64_t maxComponents, int64_t maxDepth);
};

}  // namespace ferrovel
