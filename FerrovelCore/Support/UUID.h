#pragma once
// A 128-bit universally unique identifier: random ones are version 4, text is the canonical
// upper-case 8-4-4-4-12 form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

    // A fresh random version 4 identifier from the system's secure random source.
    static UUID random();
    // Parses the 36-character hyphenated form, either case; none for anything else.
    static std::optional<UUID> parse(std::string_view text);
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::UUID> {
    size_t operator()(const ferrovel::UUID& id) const noexcept {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
