#pragma once
// Unicode text rules every module shares: normalisation, canonical equality, user-perceived
// characters (extended grapheme clusters), case mapping and scalar-order comparison. All input and
// output is UTF-8; text that is not valid UTF-8 is never repaired (repairingUTF8 aside, which exists
// to do so): the functions that transform text answer none for it, and the predicates answer false.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUTF8(ByteView bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

struct UnicodeText {
    // True when every byte is below 0x80: such text is valid UTF-8 and its own NFC and NFD form, so
    // callers can skip normalising it.
    static bool isASCII(std::string_view text);

    // Bytes read as UTF-8 with every ill-formed sequence replaced by U+FFFD: for text that comes
    // from outside as plain bytes (a tool's output, a kernel table) and is only shown or compared.
    static std::string repairingUTF8(std::string_view bytes);

    // The NFC form of the text; none when it is not valid UTF-8.
    static std::optional<std::string> nfc(std::string_view text);
    // The NFD form of the text; none when it is not valid UTF-8.
    static std::optional<std::string> nfd(std::string_view text);
    // True when the text is valid UTF-8 and already in NFC.
    static bool isNFC(std::string_view text);

    // True when both are valid UTF-8 and have the same NFC form ("é" precomposed equals "e" + U+0301).
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    // The extended grapheme clusters of the text, in order; empty for invalid UTF-8.
    static std::vector<std::string> characters(std::string_view text);
    // How many extended grapheme clusters the text holds; 0 for invalid UTF-8.
    static size_t characterCount(std::string_view text);
    // The first n user-perceived characters (whole clusters, never a split one). Invalid UTF-8 gives
    // its longest valid prefix cut to n clusters, so a trace never shows broken bytes.
    static std::string prefix(std::string_view text, size_t n);
    // The last n user-perceived characters (whole clusters, never a split one); empty for invalid UTF-8.
    static std::string suffix(std::string_view text, size_t n);
    // True when the text is valid UTF-8 and is exactly one extended grapheme cluster.
    static bool isSingleCharacter(std::string_view text);

    // Full upper-casing with the root locale ("ß" becomes "SS"); none for invalid UTF-8.
    static std::optional<std::string> uppercased(std::string_view text);
    // Full lower-casing with the root locale; none for invalid UTF-8.
    static std::optional<std::string> lowercased(std::string_view text);

    // Orders two valid UTF-8 strings by Unicode scalar value (which UTF-8 byte order equals):
    // negative, zero or positive.
    static int compareScalars(std::string_view a, std::string_view b);

    // Sorts the texts the way a file browser lists names: letters without regard to case, accents
    // counted, runs of digits by numeric value ("file2" before "file10"), in the given ICU locale.
    // Texts that collate equal keep their byte order, so the result never depends on the input
    // order. Ill-formed UTF-8 collates as if each bad sequence were U+FFFD.
    static void sortInFileBrowserOrder(std::vector<std::string>& texts, const std::string& localeName);
    // The same in the process's current locale.
    static void sortInFileBrowserOrder(std::vector<std::string>& texts);

    // The scalars of a valid UTF-8 text; none when it is not valid.
    static std::optional<std::vector<char32_t>> scalars(std::string_view text);

    // The Unicode general category of a scalar, as its two-letter alias ("Lu", "Mn", "Cc", "Zs", ...).
    static std::string generalCategory(char32_t scalar);
    // True for White_Space scalars (the Unicode property, not only ASCII).
    static bool isWhiteSpace(char32_t scalar);
    // The text with leading and trailing White_Space scalars removed. Bytes that are not valid UTF-8
    // are never removed or repaired: they end the trim at their side.
    static std::string trimmingWhiteSpace(std::string_view text);

    // The items joined as a list the way the locale writes one ("A, B, and C" in English); localeName
    // is an ICU locale ID ("en", "de_CH"). None when an item is not valid UTF-8 or ICU has no list
    // patterns for it.
    static std::optional<std::string> formattedList(const std::vector<std::string>& items,
                                                    const std::string& localeName);
    // The same in the process's current locale (ICU's default, from the environment).
    static std::optional<std::string> formattedList(const std::vector<std::string>& items);

    // What the locale calls a language given by its code ("de", "pt-BR", "zh_Hans"): "German",
    // "Portuguese (Brazil)" in English. None when the code is empty, not valid UTF-8 or names a
    // language the locale has no name for.
    static std::optional<std::string> languageName(const std::string& code, const std::string& localeName);
    // The same in the process's current locale.
    static std::optional<std::string> languageName(const std::string& code);
};

}  // namespace ferrovel
