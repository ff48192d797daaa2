// UnicodeText against independent answers: Python's unicodedata for normalisation (NFCCases.txt, made
// by make-nfc-cases.py beside this file) and ICU's break iterator run directly over UTF-16 for
// clusters, so the UTF-8 walk, its ASCII shortcut and the offset bookkeeping are all checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

struct NormalisationCase {
    int line = 0;
    std::string text, nfc, nfd;
};

std::string fromHex(std::string_view hex) {
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

std::vector<NormalisationCase> loadCases() {
    std::ifstream file(std::filesystem::path(FERROVEL_SOURCE_DIR) / "FerrovelCore" / "tests" /
                       "NFCCases.txt");
    std::vector<NormalisationCase> cases;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t first = line.find(';');
        const size_t second = line.find(';', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            ADD_FAILURE() << "malformed case on line " << number;
            continue;
        }
        cases.push_back({number, fromHex(std::string_view(line).substr(0, first)),
                         fromHex(std::string_view(line).substr(first + 1, second - first - 1)),
                         fromHex(std::string_view(line).substr(second + 1))});
    }
    return cases;
}

const std::vector<NormalisationCase>& cases() {
    static const std::vector<NormalisationCase> loaded = loadCases();
    return loaded;
}

// ICU's own segmentation of the text, run over UTF-16 and mapped back to UTF-8 pieces.
std::vector<std::string> icuClusters(const std::string& text) {
    static std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        EXPECT_TRUE(U_SUCCESS(status));
        return it;
    }();
    const icu::UnicodeString utf16 = icu::UnicodeString::fromUTF8(text);
    std::vector<size_t> utf8Offset(static_cast<size_t>(utf16.length()) + 1, 0);
    size_t bytes = 0;
    for (int32_t i = 0; i < utf16.length();) {
        const UChar32 c = utf16.char32At(i);
        const int32_t units = U16_LENGTH(c);
        utf8Offset[static_cast<size_t>(i)] = bytes;
        bytes += static_cast<size_t>(U8_LENGTH(c));
        i += units;
    }
    utf8Offset[static_cast<size_t>(utf16.length())] = bytes;
    iterator->setText(utf16);
    std::vector<std::string> out;
    size_t start = 0;
    iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        const size_t cut = utf8Offset[static_cast<size_t>(end)];
        out.push_back(text.substr(start, cut - start));
        start = cut;
    }
    return out;
}

void expectClustersAgree(const std::string& text) {
    const std::vector<std::string> expected = icuClusters(text);
    ASSERT_EQ(UnicodeText::characters(text), expected);
    EXPECT_EQ(UnicodeText::characterCount(text), expected.size());
    EXPECT_EQ(UnicodeText::isSingleCharacter(text), expected.size() == 1);
    std::string prefix;
    for (size_t n = 1; n <= expected.size() + 1; ++n) {
        if (n <= expected.size())
            prefix += expected[n - 1];
        ASSERT_EQ(UnicodeText::prefix(text, n), prefix) << "n = " << n;
    }
}

TEST(UnicodeTextOracle, NormalisationAgreesWithPythonUnicodedata) {
    ASSERT_EQ(cases().size(), 10000u) << "regenerate NFCCases.txt with make-nfc-cases.py";
    for (const auto& c : cases()) {
        SCOPED_TRACE("NFCCases.txt line " + std::to_string(c.line));
        ASSERT_EQ(UnicodeText::nfc(c.text), c.nfc);
        ASSERT_EQ(UnicodeText::nfd(c.text), c.nfd);
        EXPECT_EQ(UnicodeText::isNFC(c.text), c.text == c.nfc);
        EXPECT_EQ(UnicodeText::nfc(c.nfd), c.nfc);
        EXPECT_TRUE(UnicodeText::canonicallyEqual(c.text, c.nfd));
        EXPECT_TRUE(UnicodeText::canonicallyEqual(c.nfc, c.text));
    }
}

TEST(UnicodeTextOracle, ClustersAgreeWithICUsBreakIteratorOnTheNormalisationTexts) {
    for (const auto& c : cases()) {
        SCOPED_TRACE("NFCCases.txt line " + std::to_string(c.line));
        expectClustersAgree(c.text);
        expectClustersAgree(c.nfd);
    }
}

// Random texts over the scalars each cluster rule turns on, with ASCII between them so that the
// shortcut for ASCII runs meets every neighbour.
// clang-format off
const char* const pool[] = {
    "a", "Z", " ", "\r", "\n", "\t", "\x01", "\x7F",              // ASCII, CR, LF, controls
    "\xC2\x85", "\xC2\xAD",                                       // NEL, soft hyphen (controls)
    "\xCC\x81", "\xCD\x8F", "\xE2\x80\x8C",                       // extend: acute, CGJ, ZWNJ
    "\xE2\x80\x8D",                                               // ZWJ
    "\xE0\xA4\x83", "\xE0\xB8\xB3", "\xE0\xA4\xBF",               // spacing marks U+0903, U+0E33, U+093F
    "\xE0\xA4\x95", "\xE0\xA5\x8D", "\xE0\xA4\xB7",               // ka, virama, ssa
    "\xD8\x80", "\xE0\xB5\x8E",                                   // prepend U+0600, U+0D4E
    "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8",               // Hangul L, V, T
    "\xEA\xB0\x80", "\xEA\xB0\x81",                               // LV, LVT
    "\xF0\x9F\x87\xA9", "\xF0\x9F\x87\xAA",                       // regional indicators
    "\xF0\x9F\x91\x8D", "\xF0\x9F\x8F\xBD", "\xE2\x9D\xA4", "\xEF\xB8\x8F",  // emoji, modifier, VS16
    "\xC2\xA9", "\xF3\xA0\x81\xA7",                               // pictographic ©, tag
    "\xC3\xA9", "\xE4\xB8\x80",                                   // precomposed é, CJK
};
// clang-format on

TEST(UnicodeTextOracle, ClustersAgreeWithICUsBreakIteratorOnMixedTexts) {
    std::mt19937 rng(16);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string text;
        const int length = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < length; ++k)
            text += pool[rng() % std::size(pool)];
        SCOPED_TRACE(::testing::PrintToString(text));
        expectClustersAgree(text);
    }
}

// Texts far longer than the piece of text ICU is handed at a time, with clusters of hundreds of
// scalars, so that some cluster always straddles a cut.
TEST(UnicodeTextOracle, ClustersAgreeOnLongTextsAndLongClusters) {
    std::string marks = "e";
    for (int i = 0; i < 400; ++i)
        marks += "\xCC\x81";
    std::string flags;
    for (int i = 0; i < 301; ++i)
        flags += "\xF0\x9F\x87\xA9";
    std::string family;
    for (int i = 0; i < 120; ++i)
        family += "\xF0\x9F\x91\xA8\xE2\x80\x8D";
    family += "\xF0\x9F\x91\xA7";
    std::mt19937 rng(1601);
    for (int iteration = 0; iteration < 60; ++iteration) {
        std::string text;
        const size_t target = 200 + rng() % 3000;
        while (text.size() < target) {
            const unsigned pick = rng() % 100;
            if (pick == 0)
                text += marks;
            else if (pick == 1)
                text += flags;
            else if (pick == 2)
                text += family;
            else
                text += pool[rng() % std::size(pool)];
        }
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", " + std::to_string(text.size()) +
                     " bytes");
        const std::vector<std::string> expected = icuClusters(text);
        ASSERT_EQ(UnicodeText::characters(text), expected);
        EXPECT_EQ(UnicodeText::characterCount(text), expected.size());
        std::string prefix;
        for (size_t n = 1; n <= expected.size(); n += 1 + rng() % 40) {
            prefix.clear();
            for (size_t k = 0; k < n; ++k)
                prefix += expected[k];
            ASSERT_EQ(UnicodeText::prefix(text, n), prefix) << "n = " << n;
        }
    }
    for (const std::string* single : {&marks, &flags, &family}) {
        EXPECT_EQ(UnicodeText::characters(*single), icuClusters(*single));
    }
    EXPECT_TRUE(UnicodeText::isSingleCharacter(marks));
    EXPECT_TRUE(UnicodeText::isSingleCharacter(family));
    EXPECT_EQ(UnicodeText::characterCount(flags), 151u);
}

}  // namespace
}  // namespace ferrovel
