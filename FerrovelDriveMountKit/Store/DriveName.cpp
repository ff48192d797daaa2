/*
 * Tests entry names against the store's rule and turns outside text into a name that meets it.
 * validate refuses a bad name by throwing, while component drops unwanted scalars, trims the ends,
 * encodes the rest again and gives the fallback when the result still breaks the rule. The
 * fallback is returned as given, untested, so the caller must pass one that validate accepts.
 */
#include "FerrovelDriveMountKit/Store/DriveName.h"

#include <vector>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {

namespace {

// Encodes one scalar as one to four UTF-8 bytes, chosen by its size: U+00E9 takes the second
// branch and becomes C3 A9.
void appendComponentScalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

void DriveName::validate(std::string_view name) {
    const bool bad = name.empty() || name == "." || name == ".." ||
                     name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
                     name.size() > maxUTF8Bytes;
    if (bad)
        throw DriveStoreError(DriveStoreError::Kind::invalidName);
}

std::string DriveName::component(std::string_view text, std::string_view fallback) {
    const auto scalars = UnicodeText::scalars(text);
    if (!scalars)
        return std::string(fallback);
    std::vector<char32_t> kept;
    for (char32_t c : *scalars) {
        if (c == U'/' || c == U':')
            continue;
        const std::string category = UnicodeText::generalCategory(c);
        // NUL is a Cc scalar, so this also removes the one byte, besides '/', that validate
        // forbids anywhere in a name.
        if (category == "Cc" || category == "Cf")
            continue;
        kept.push_back(c);
    }
    auto trimmed = [](char32_t c) { return c == U'\t' || UnicodeText::generalCategory(c) == "Zs"; };
    size_t begin = 0, end = kept.size();
    while (begin < end && trimmed(kept[begin]))
        ++begin;
    while (end > begin && trimmed(kept[end - 1]))
        --end;
    std::string result;
    for (size_t i = begin; i < end; ++i)
        appendComponentScalar(result, kept[i]);
    // The limit counts encoded bytes, not scalars: 128 two-byte letters make 256 bytes, so the
    // fallback is used rather than a shortened name.
    if (result.empty() || result == "." || result == ".." || result.size() > maxUTF8Bytes)
        return std::string(fallback);
    return result;
}

}  // namespace ferrovel
