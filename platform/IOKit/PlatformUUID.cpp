#include "platform/IOKit/PlatformUUID.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace ferrovel::platform {

std::optional<std::string> readPlatformUUID(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // The identifier is 33 bytes with its newline; anything much longer is not one.
    std::string text(64, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto last = std::find_if_not(text.rbegin(), std::string::reverse_iterator(first), isSpace).base();
    std::string id(first, last);
    if (id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
        return std::nullopt;
    if (std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; }))
        return std::nullopt;
    return id;
}

}  // namespace ferrovel::platform
