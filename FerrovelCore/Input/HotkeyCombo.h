#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// One global keyboard shortcut: a set of modifier keys plus one character. Settings keep it as a
// short text ("16|j"); the interface shows it as a row of glyphs.
struct HotkeyCombo {
    // An option set over a signed raw value; bits no member names are kept as they are.
    struct Modifiers {
        int64_t rawValue = 0;

        constexpr Modifiers() = default;
        constexpr explicit Modifiers(int64_t raw) : rawValue(raw) {}
        constexpr Modifiers(std::initializer_list<Modifiers> members) {
            for (Modifiers m : members) rawValue |= m.rawValue;
        }

        static const Modifiers command;   // 1
        static const Modifiers option;    // 2
        static const Modifiers control;   // 4
        static const Modifiers shift;     // 8
        static const Modifiers function;  // 16

        constexpr bool contains(Modifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
        constexpr bool isEmpty() const { return rawValue == 0; }
        constexpr Modifiers operator|(Modifiers other) const { return Modifiers(rawValue | other.rawValue); }
        constexpr Modifiers operator&(Modifiers other) const { return Modifiers(rawValue & other.rawValue); }
        constexpr Modifiers operator^(Modifiers other) const { return Modifiers(rawValue ^ other.rawValue); }
        constexpr void insert(Modifiers other) { rawValue |= other.rawValue; }
        constexpr void remove(Modifiers other) { rawValue &= ~other.rawValue; }
        constexpr bool operator==(const Modifiers&) const = default;
    };

    Modifiers modifiers;
    std::string key;  // one character (an extended grapheme cluster), UTF-8
    bool operator==(const HotkeyCombo&) const = default;

    // The control hotkey that takes control back to this Mac: function + backslash.
    static HotkeyCombo defaultReturnPanic();
    // Opens the jump-to-Mac switcher: function + j.
    static HotkeyCombo defaultJump();
    // Holds the pointer on the current Mac: function + l.
    static HotkeyCombo defaultLock();

    // The decimal raw modifier value, a vertical bar, then the key.
    std::string encoded() const;
    // Parses the encoded form; none unless it is a decimal 64-bit integer, a bar and exactly one
    // character of valid UTF-8.
    static std::optional<HotkeyCombo> fromEncoded(std::string_view text);
    // The glyphs of the set modifiers in the order function, control, option, shift, command, then
    // the key's glyph (named keys have their own, others show upper-cased).
    std::vector<std::string> displayGlyphs() const;
    // The glyphs joined with no separator.
    std::string displayString() const;
};

inline constexpr HotkeyCombo::Modifiers HotkeyCombo::Modifiers::command{1};
inline constexpr HotkeyCombo::Modifiers HotkeyCombo::Modifiers::option{2};
inline constexpr HotkeyCombo::Modifiers HotkeyCombo::Modifiers::control{4};
inline constexpr HotkeyCombo::Modifiers HotkeyCombo::Modifiers::shift{8};
inline constexpr HotkeyCombo::Modifiers HotkeyCombo::Modifiers::function{16};

}  // namespace ferrovel
