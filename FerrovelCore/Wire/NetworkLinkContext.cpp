#include "FerrovelCore/Wire/NetworkLinkContext.h"

#include <string_view>

namespace ferrovel {

namespace {

// Length of the white-space or line-break character that starts at `at`, or 0. Covers the Unicode
// White_Space set, so a name padded with non-breaking or ideographic spaces compares like its core.
size_t whitespaceLengthAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(at);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (c == 0xC2 && at + 1 < text.size() && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0))
        return 2;
    if (at + 2 >= text.size())
        return 0;
    const unsigned char c1 = byte(at + 1), c2 = byte(at + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80)
        return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
        return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F)
        return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80)
        return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
size_t whitespaceLengthBefore(std::string_view text, size_t end) {
    for (size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespaceLengthAt(text, end - length) == length)
            return length;
    }
    return 0;
}

}  // namespace

std::optional<NetworkLinkKind> NetworkLinkKindFromRaw(uint8_t raw) {
    if (raw <= 3)
        return static_cast<NetworkLinkKind>(raw);
    return std::nullopt;
}

std::optional<std::string> NetworkLinkContext::comparableSSID() const {
    if (kind != NetworkLinkKind::wifi || !ssid)
        return std::nullopt;
    const std::string_view text = *ssid;
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        const size_t n = whitespaceLengthAt(text, begin);
        if (n == 0)
            break;
        begin += n;
    }
    while (end > begin) {
        const size_t n = whitespaceLengthBefore(text.substr(0, end), end);
        if (n == 0)
            break;
        end -= n;
    }
    if (begin == end)
        return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

bool NetworkLinkContext::wifiNetworksDiffer(const NetworkLinkContext& local, const NetworkLinkContext& peer) {
    const std::optional<std::string> mine = local.comparableSSID();
    if (!mine)
        return false;
    const std::optional<std::string> theirs = peer.comparableSSID();
    if (!theirs)
        return false;
    return *mine != *theirs;
}

}  // namespace ferrovel
