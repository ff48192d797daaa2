#include "FerrovelCore/Input/HotkeyCombo.h"

#include <algorithm>
#include <charconv>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

// A decimal signed 64-bit integer: an optional sign and digits only.
std::optional<int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parse the magnitude unsigned so that the most negative value fits.
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t{1} << 63) return std::nullopt;
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

}  // namespace

HotkeyCombo HotkeyCombo::defaultReturnPanic() { return {Modifiers::function, "\\"}; }
HotkeyCombo HotkeyCombo::defaultJump() { return {Modifiers::function, "j"}; }
HotkeyCombo HotkeyCombo::defaultLock() { return {Modifiers::function, "l"}; }

std::string HotkeyCombo::encoded() const { return std::to_string(modifiers.rawValue) + "|" + key; }

std::optional<HotkeyCombo> HotkeyCombo::fromEncoded(std::string_view text) {
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const auto raw = parseDecimal(text.substr(0, bar));
    if (!raw) return std::nullopt;
    const std::string_view key = text.substr(bar + 1);
    if (!UnicodeText::isSingleCharacter(key)) return std::nullopt;
    return HotkeyCombo{Modifiers(*raw), std::string(key)};
}

std::vector<std::string> HotkeyCombo::displayGlyphs() const {
    std::vector<std::string> glyphs;
    if (modifiers.contains(Modifiers::function)) glyphs.emplace_back("\U0001F310");
    if (modifiers.contains(Modifiers::control)) glyphs.emplace_back("\u2303");
    if (modifiers.contains(Modifiers::option)) glyphs.emplace_back("\u2325");
    if (modifiers.contains(Modifiers::shift)) glyphs.emplace_back("\u21E7");
    if (modifiers.contains(Modifiers::command)) glyphs.emplace_back("\u2318");
    if (key == "\r") {
        glyphs.emplace_back("\u21A9");
    } else if (key == " ") {
        glyphs.emplace_back("\u2423");
    } else if (key == "\t") {
        glyphs.emplace_back("\u21E5");
    } else if (key == "\x1B") {
        glyphs.emplace_back("\u238B");
    } else if (key == "\x7F") {
        glyphs.emplace_back("\u232B");
    } else {
        glyphs.push_back(UnicodeText::uppercased(key).value_or(key));
    }
    return glyphs;
}

std::string HotkeyCombo::displayString() const {
    std::string out;
    for (const std::string& glyph : displayGlyphs()) out += glyph;
    return out;
}

}  // namespace ferrovel
