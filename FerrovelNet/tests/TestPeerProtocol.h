#pragma once
// What ferrovel_test_peer and the tests that drive it agree on: one JSON object a line, commands in
// ("cmd") and events out ("event"), bytes as lowercase hex.
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelCore/Bytes.h"

namespace ferrovel::testpeer {

inline std::string hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// None for an odd length or a character that is no hex digit.
inline std::optional<Bytes> fromHex(const std::string& text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

// The service type the test peers advertise and browse, apart from the application's.
inline constexpr const char* serviceType = "_ferrovel-test._tcp";
inline constexpr const char* textUTI = "public.utf8-plain-text";

}  // namespace ferrovel::testpeer
