#include "FerrovelCore/Input/HotkeyCombo.h"

#include <algorithm>
#include <charconv>

#include "FerrovelCore/Codec/BinaryReader.h"

namespace ferrovel {

namespace {

// ---- UTF-8 ----

// Decodes valid UTF-8 (the caller has checked it) into scalars.
std::vector<char32_t> scalarsOf(std::string_view text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<size_t>(length);
    }
    return out;
}

void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ---- Grapheme cluster boundaries ----
//
// The boundary rules of extended grapheme clusters over the character classes that keys typed on
// a keyboard can produce: combining marks of the Latin, Greek, Cyrillic, Hebrew, Arabic, Indic and
// Thai scripts, Hangul jamo and syllables, emoji with modifiers, variation selectors, tags and
// joiner sequences, and flag pairs.

enum class Break : uint8_t { other, cr, lf, control, extend, zwj, regional, prepend, l, v, t, lv, lvt, pictographic };

struct Range {
    char32_t first, last;
};

constexpr Range extendRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFF9E, 0xFF9F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

constexpr Range pictographicRanges[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122},
    {0x2139, 0x2139}, {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x231A, 0x231B}, {0x2328, 0x2328},
    {0x23CF, 0x23CF}, {0x23E9, 0x23F3}, {0x23F8, 0x23FA}, {0x24C2, 0x24C2}, {0x25AA, 0x25AB},
    {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FE}, {0x2600, 0x27BF}, {0x2934, 0x2935},
    {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x3030, 0x3030},
    {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1F1E5}, {0x1F200, 0x1F3FA},
    {0x1F400, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};

bool inRanges(char32_t cp, const Range* begin, const Range* end) {
    const Range* it = std::upper_bound(begin, end, cp, [](char32_t c, const Range& r) { return c < r.first; });
    return it != begin && cp <= (it - 1)->last;
}

// Dependent vowel signs, viramas, nuktas and other marks of the nine Indic script blocks share one
// layout relative to the start of each block.
bool isIndicMark(char32_t cp) {
    if (cp < 0x0900 || cp > 0x0DFF) return false;
    const char32_t offset = (cp - 0x0900) % 0x80;
    return offset <= 0x03 || (offset >= 0x3A && offset <= 0x4F && offset != 0x3D) ||
           (offset >= 0x51 && offset <= 0x57) || offset == 0x62 || offset == 0x63;
}

Break breakClassOf(char32_t cp) {
    if (cp == '\r') return Break::cr;
    if (cp == '\n') return Break::lf;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x200B || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
        (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE001F)) {
        return Break::control;
    }
    if (cp == 0x200D) return Break::zwj;
    if (inRanges(cp, std::begin(extendRanges), std::end(extendRanges)) || isIndicMark(cp)) return Break::extend;
    if (cp >= 0x1F1E6 && cp <= 0x1F1FF) return Break::regional;
    if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x06DD || cp == 0x070F || cp == 0x08E2) return Break::prepend;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0xA960 && cp <= 0xA97C)) return Break::l;
    if ((cp >= 0x1160 && cp <= 0x11A7) || (cp >= 0xD7B0 && cp <= 0xD7C6)) return Break::v;
    if ((cp >= 0x11A8 && cp <= 0x11FF) || (cp >= 0xD7CB && cp <= 0xD7FB)) return Break::t;
    if (cp >= 0xAC00 && cp <= 0xD7A3) return (cp - 0xAC00) % 28 == 0 ? Break::lv : Break::lvt;
    if (inRanges(cp, std::begin(pictographicRanges), std::end(pictographicRanges))) return Break::pictographic;
    return Break::other;
}

// Counts the extended grapheme clusters of a scalar sequence.
size_t clusterCount(const std::vector<char32_t>& scalars) {
    if (scalars.empty()) return 0;
    size_t count = 1;
    Break previous = breakClassOf(scalars[0]);
    bool pictographicRun = previous == Break::pictographic;  // ExtPict Extend* so far
    bool joinedAfterPictographic = false;                    // ... followed by ZWJ
    size_t regionalRun = previous == Break::regional ? 1 : 0;
    for (size_t i = 1; i < scalars.size(); ++i) {
        const Break current = breakClassOf(scalars[i]);
        bool boundary = true;
        if (previous == Break::cr && current == Break::lf) {
            boundary = false;
        } else if (previous == Break::cr || previous == Break::lf || previous == Break::control) {
            boundary = true;
        } else if (current == Break::cr || current == Break::lf || current == Break::control) {
            boundary = true;
        } else if (previous == Break::l &&
                   (current == Break::l || current == Break::v || current == Break::lv || current == Break::lvt)) {
            boundary = false;
        } else if ((previous == Break::lv || previous == Break::v) && (current == Break::v || current == Break::t)) {
            boundary = false;
        } else if ((previous == Break::lvt || previous == Break::t) && current == Break::t) {
            boundary = false;
        } else if (current == Break::extend || current == Break::zwj) {
            boundary = false;
        } else if (previous == Break::prepend) {
            boundary = false;
        } else if (previous == Break::zwj && current == Break::pictographic && joinedAfterPictographic) {
            boundary = false;
        } else if (previous == Break::regional && current == Break::regional && regionalRun % 2 == 1) {
            boundary = false;
        }
        if (boundary) ++count;

        // Track the emoji joiner sequence and the run of regional indicators.
        if (current == Break::pictographic) {
            pictographicRun = true;
            joinedAfterPictographic = false;
        } else if (current == Break::extend && pictographicRun && !joinedAfterPictographic) {
            // stays in the run
        } else if (current == Break::zwj && pictographicRun && !joinedAfterPictographic) {
            joinedAfterPictographic = true;
        } else {
            pictographicRun = false;
            joinedAfterPictographic = false;
        }
        regionalRun = current == Break::regional ? regionalRun + 1 : 0;
        previous = current;
    }
    return count;
}

// ---- Upper-casing for display ----

// Simple upper-case mappings of the Latin, Greek, Cyrillic and Armenian letters, plus the full
// mapping of sharp s, which becomes two letters.
void appendUpper(std::string& out, char32_t cp) {
    char32_t up = cp;
    if (cp >= 'a' && cp <= 'z') {
        up = cp - 0x20;
    } else if (cp == 0xDF) {
        out += "SS";
        return;
    } else if ((cp >= 0xE0 && cp <= 0xFE) && cp != 0xF7) {
        up = cp - 0x20;
    } else if (cp == 0xFF) {
        up = 0x178;
    } else if (cp == 0xB5) {
        up = 0x39C;
    } else if ((cp >= 0x100 && cp <= 0x12F) || (cp >= 0x132 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) {
        if (cp % 2 == 1) up = cp - 1;
    } else if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
        if (cp % 2 == 0) up = cp - 1;
    } else if (cp == 0x131) {
        up = 'I';
    } else if (cp == 0x17F) {
        up = 'S';
    } else if ((cp >= 0x3B1 && cp <= 0x3C1) || (cp >= 0x3C3 && cp <= 0x3CB)) {
        up = cp - 0x20;
    } else if (cp == 0x3C2) {
        up = 0x3A3;
    } else if (cp == 0x3AC) {
        up = 0x386;
    } else if (cp >= 0x3AD && cp <= 0x3AF) {
        up = cp - 0x25;
    } else if (cp == 0x3CC) {
        up = 0x38C;
    } else if (cp == 0x3CD || cp == 0x3CE) {
        up = cp - 0x3F;
    } else if (cp >= 0x430 && cp <= 0x44F) {
        up = cp - 0x20;
    } else if (cp >= 0x450 && cp <= 0x45F) {
        up = cp - 0x50;
    } else if (cp >= 0x460 && cp <= 0x4FF && cp != 0x482 && !(cp >= 0x483 && cp <= 0x489)) {
        // Cyrillic pairs: upper even, lower odd (with the palochka and the marks left alone).
        if (cp >= 0x4C1 && cp <= 0x4CE) {
            if (cp % 2 == 0) up = cp - 1;
        } else if (cp == 0x4CF) {
            up = 0x4C0;
        } else if (cp % 2 == 1) {
            up = cp - 1;
        }
    } else if (cp >= 0x561 && cp <= 0x586) {
        up = cp - 0x30;
    } else if (cp >= 0xFF41 && cp <= 0xFF5A) {
        up = cp - 0x20;
    }
    appendUTF8(out, up);
}

std::string upperCased(std::string_view text) {
    if (!isValidUTF8(text)) return std::string(text);
    std::string out;
    for (char32_t cp : scalarsOf(text)) appendUpper(out, cp);
    return out;
}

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

bool isSingleGraphemeCluster(std::string_view text) {
    if (text.empty() || !isValidUTF8(text)) return false;
    return clusterCount(scalarsOf(text)) == 1;
}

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
    if (!isSingleGraphemeCluster(key)) return std::nullopt;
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
        glyphs.push_back(upperCased(key));
    }
    return glyphs;
}

std::string HotkeyCombo::displayString() const {
    std::string out;
    for (const std::string& glyph : displayGlyphs()) out += glyph;
    return out;
}

}  // namespace ferrovel
