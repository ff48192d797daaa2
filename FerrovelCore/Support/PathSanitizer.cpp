/*
 * Checks path text byte by byte and turns a relative path into a list of plain component names.
 * sanitizedRelative tests the whole text first, then each piece from components, then the number
 * of pieces kept, and the first rule broken decides which PathSanitizeError is thrown.
 */
#include "FerrovelCore/Support/PathSanitizer.h"

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

bool PathComponentBytes::isTraversalToken(std::string_view name) {
    return name == "." || name == "..";
}

bool PathComponentBytes::containsSeparator(std::string_view name) {
    return name.find(static_cast<char>(separator)) != std::string_view::npos;
}

bool PathComponentBytes::containsNUL(std::string_view name) {
    return name.find('\0') != std::string_view::npos;
}

bool PathComponentBytes::isAbsolute(std::string_view path) {
    return !path.empty() && static_cast<uint8_t>(path.front()) == separator;
}

bool PathComponentBytes::isSingleComponent(std::string_view name) {
    return !name.empty() && !containsSeparator(name) && !containsNUL(name) && !isTraversalToken(name);
}

// Empty pieces are dropped, so "/a//b/" and "a/b" both give "a" and "b". A leading separator
// leaves no mark in the result, so absoluteness has to be tested on the path itself.
std::vector<std::string> PathComponentBytes::components(std::string_view path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find(static_cast<char>(separator), start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (slash > start)
            pieces.emplace_back(path.substr(start, slash - start));
        // When no separator was left, this is one past the size and ends the loop.
        start = slash + 1;
    }
    return pieces;
}

const char* PathSanitizeError::what() const noexcept {
    switch (kind_) {
        case Kind::traversal:
            return "traversal";
        case Kind::absolute:
            return "absolute";
        case Kind::empty:
            return "empty";
        case Kind::tooLong:
            return "tooLong";
        case Kind::tooManyComponents:
            return "tooManyComponents";
        case Kind::tooDeep:
            return "tooDeep";
        case Kind::nullByte:
            return "nullByte";
        case Kind::invalidUTF8:
            return "invalidUTF8";
    }
    return "path refused";
}

std::vector<std::string> PathSanitizer::sanitizedRelative(std::string_view path, int64_t maxBytes,
                                                          int64_t maxComponents, int64_t maxDepth) {
    using Kind = PathSanitizeError::Kind;
    // The negative test comes first because the cast would turn -1 into a huge limit that lets
    // every path through.
    if (maxBytes < 0 || path.size() > static_cast<uint64_t>(maxBytes))
        throw PathSanitizeError(Kind::tooLong);
    if (PathComponentBytes::containsNUL(path))
        throw PathSanitizeError(Kind::nullByte);
    // Names become file names here: bytes that are not well-formed UTF-8 (an overlong "." or "/"
    // among them) would name something other than what every check below saw.
    if (!isValidUTF8(path))
        throw PathSanitizeError(Kind::invalidUTF8);

    std::vector<std::string> kept;
    for (std::string& piece : PathComponentBytes::components(path)) {
        if (piece == ".")
            continue;
        // Parent steps are refused, not resolved: "a/../b" throws although it would stay inside.
        if (piece == "..")
            throw PathSanitizeError(Kind::traversal);
        // This limit applies to one name, in bytes, but reports the same kind as the limit on the
        // whole path.
        if (piece.size() > maxComponentBytes)
            throw PathSanitizeError(Kind::tooLong);
        kept.push_back(std::move(piece));
    }
    // Tested before absoluteness, so "/" and "/." report empty and "/a" reports absolute; "/../a"
    // has already thrown traversal in the loop.
    if (kept.empty())
        throw PathSanitizeError(Kind::empty);
    if (PathComponentBytes::isAbsolute(path))
        throw PathSanitizeError(Kind::absolute);
    // Counts only kept names, so "a/./b" counts as 2. Both limits are held against this number:
    // the smaller one governs, and tooManyComponents is reported when both are exceeded.
    const auto count = static_cast<int64_t>(kept.size());
    if (count > maxComponents)
        throw PathSanitizeError(Kind::tooManyComponents);
    if (count > maxDepth)
        throw PathSanitizeError(Kind::tooDeep);
    return kept;
}

}  // namespace ferrovel
