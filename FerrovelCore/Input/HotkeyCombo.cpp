#include "FerrovelCore/Input/HotkeyCombo.h"

#include "FerrovelCore/Support/DecimalText.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

HotkeyCombo HotkeyCombo::defaultReturnPanic() { return {Modifiers::function, "\\"}; }
HotkeyCombo HotkeyCombo::defaultJump() { return {Modifiers::function, "j"}; }
HotkeyCombo HotkeyCombo::defaultLock() { return {Modifiers::function, "l"}; }

std::string HotkeyCombo::encoded() const { return std::to_string(modifiers.rawValue) + "|" + key; }

std::optional<HotkeyCombo> HotkeyCombo::fromEncoded(std::string_view text) {
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    const auto raw = parseDecimalInteger<int64_t>(text.substr(0, bar));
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
