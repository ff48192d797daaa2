/*
 * Fixes the results of the UTF-8 text helpers with small hand-written cases: normalisation,
 * cutting by grapheme cluster, case and category lookup, repair, and locale-dependent lists, names
 * and sorting. Most cases sit in tables whose label is put in the trace, so a failure names its
 * row. Ill-formed UTF-8 runs through nearly all the tests, because the helpers answer it
 * differently: some return nullopt or false, others keep, cut or replace the bad bytes.
 */
#include <gtest/gtest.h>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

TEST(UnicodeText, NormalisesAndComparesCanonically) {
    const std::string composed = "Caf\xC3\xA9";
    const std::string decomposed = "Cafe\xCC\x81";
    EXPECT_EQ(UnicodeText::nfc(decomposed), composed);
    EXPECT_EQ(UnicodeText::nfd(composed), decomposed);
    EXPECT_TRUE(UnicodeText::canonicallyEqual(composed, decomposed));
    EXPECT_FALSE(UnicodeText::canonicallyEqual(composed, "Cafe"));
    EXPECT_EQ(UnicodeText::nfc("\xC0\xAE"), std::nullopt);
    // Identical bytes still compare unequal when they are not UTF-8, so this function cannot stand
    // in for a plain byte comparison.
    EXPECT_FALSE(UnicodeText::canonicallyEqual("\xFF", "\xFF"));
}

TEST(UnicodeText, TellsASCIIFromTextThatNeedsNormalising) {
    struct Case {
        const char* what;
        std::string text;
        bool ascii;
    };
    // The lengths aim at a check that reads eight bytes at a time. Sixteen bytes leave no tail,
    // the next row puts the accent in the tail, and seven digits before \x80 put the high bit in
    // the eighth byte of the first word.
    const Case cases[] = {
        {"empty", "", true},
        {"short name", "a.txt", true},
        {"DEL, the highest ASCII byte", "name\x7F", true},
        {"sixteen bytes, two whole words", "0123456789abcdef", true},
        {"non-ASCII in the tail after the words", "0123456789abcdef\xC3\xA9", false},
        {"non-ASCII in the first word", "caf\xC3\xA9.txt", false},
        {"non-ASCII in the last byte of a word", std::string("0123456") + "\x80" + "9", false},
        {"a lone continuation byte", "\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnicodeText::isASCII(c.text), c.ascii);
    }
}

TEST(UnicodeText, CountsAndCutsWholeClusters) {
    struct Case { const char* what; std::string text; size_t count; size_t n; std::string prefix; };
    // count covers the whole text, while n is the number of clusters to keep. For "e", U+0301,
    // "x", "y" that is 3 clusters, and a prefix of 1 takes three bytes.
    const Case cases[] = {
        {"ascii", "abcdef", 6, 4, "abcd"},
        {"combining mark stays with its base", "e\xCC\x81xy", 3, 1, "e\xCC\x81"},
        {"spacing mark U+0903 joins", "\xE0\xA4\x95\xE0\xA4\x83z", 2, 1, "\xE0\xA4\x95\xE0\xA4\x83"},
        {"flag is one character", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!", 2, 1, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
        {"CR LF is one", "\r\nx", 2, 1, "\r\n"},
        {"n beyond the end", "ab", 2, 9, "ab"},
        {"empty", "", 0, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnicodeText::characterCount(c.text), c.count);
        EXPECT_EQ(UnicodeText::prefix(c.text, c.n), c.prefix);
        EXPECT_EQ(UnicodeText::characters(c.text).size(), c.count);
    }
    // Five characters are asked for, but the cut stops before the first bad byte. The literal is
    // split because "\xFFcd" would be read as one long hex escape.
    EXPECT_EQ(UnicodeText::prefix("ab\xFF" "cd", 5), "ab");
    EXPECT_TRUE(UnicodeText::isSingleCharacter("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"));
    EXPECT_FALSE(UnicodeText::isSingleCharacter("ab"));
    EXPECT_FALSE(UnicodeText::isSingleCharacter(""));
}

TEST(UnicodeText, SuffixKeepsTheLastWholeClusters) {
    struct Case { const char* what; std::string text; size_t n; std::string suffix; };
    // Flags pair up from the start of a run, so the last cluster of four regional indicators is
    // the second pair. Ill-formed text gives an empty suffix, whereas prefix keeps the valid
    // beginning.
    const Case cases[] = {
        {"ascii", "abcdef", 2, "ef"},
        {"combining mark stays with its base", "xye\xCC\x81", 1, "e\xCC\x81"},
        {"flags pair from the start of the run", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1,
         "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},
        {"CR LF is one", "a\r\n", 1, "\r\n"},
        {"n beyond the end", "ab", 9, "ab"},
        {"zero", "ab", 0, ""},
        {"not UTF-8", "ab\xFF", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnicodeText::suffix(c.text, c.n), c.suffix);
    }
}

TEST(UnicodeText, CasesCategoriesAndWhiteSpace) {
    // Uppercasing can change the number of letters: one sharp s becomes SS, so the result cannot
    // be written over the input letter by letter.
    EXPECT_EQ(UnicodeText::uppercased("stra\xC3\x9F" "e"), "STRASSE");
    // A sigma standing alone takes the ordinary small form, not the one used at the end of a word.
    EXPECT_EQ(UnicodeText::lowercased("\xCE\xA3"), "\xCF\x83");
    EXPECT_EQ(UnicodeText::generalCategory(U'A'), "Lu");
    EXPECT_EQ(UnicodeText::generalCategory(0x0301), "Mn");
    EXPECT_EQ(UnicodeText::generalCategory(0x0000), "Cc");
    EXPECT_EQ(UnicodeText::generalCategory(0x00A0), "Zs");
    EXPECT_EQ(UnicodeText::trimmingWhiteSpace("\xE3\x80\x80 a b\t\n"), "a b");
    EXPECT_EQ(UnicodeText::trimmingWhiteSpace("  "), "");
    // Trimming works around ill-formed bytes and leaves them in place. The cut-off \xE3\x80 must
    // not pass for the ideographic space \xE3\x80\x80 trimmed two lines above.
    EXPECT_EQ(UnicodeText::trimmingWhiteSpace(" \xFF a\xE3\x80 "), "\xFF a\xE3\x80");
    EXPECT_EQ(UnicodeText::trimmingWhiteSpace("\xC2\xA0\xC2"), "\xC2");
    // U+FF41 comes before U+1F600 by scalar value. Comparing UTF-16 units would reverse them,
    // since the second starts with the surrogate 0xD83D.
    EXPECT_LT(UnicodeText::compareScalars("\xEF\xBD\x81", "\xF0\x9F\x98\x80"), 0);
}

TEST(UnicodeText, RepairsIllFormedUTF8WithReplacementCharacters) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    // A cut-off but so far valid start such as \xE2\x82 becomes one replacement. In \xED\xA0\x80
    // the second byte can never follow the first, so each of the three bytes gets its own.
    const Case cases[] = {
        {"ASCII stays", "plain text", "plain text"},
        {"valid UTF-8 stays", "caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
        {"a stray continuation byte", "a\x80z", "a\xef\xbf\xbdz"},
        {"a truncated sequence at the end", "ab\xe2\x82", "ab\xef\xbf\xbd"},
        {"an overlong form, one replacement per byte", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a surrogate", "\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnicodeText::repairingUTF8(c.bytes), c.expected);
    }
}

TEST(UnicodeText, JoinsListsAsTheLocaleWritesThem) {
    EXPECT_EQ(UnicodeText::formattedList({}, "en"), "");
    EXPECT_EQ(UnicodeText::formattedList({"A"}, "en"), "A");
    EXPECT_EQ(UnicodeText::formattedList({"A", "B"}, "en"), "A and B");
    EXPECT_EQ(UnicodeText::formattedList({"A", "B", "C"}, "en"), "A, B, and C");
    EXPECT_EQ(UnicodeText::formattedList({"A", "B", "C"}, "de"), "A, B und C");
    // One ill-formed item makes the whole list nullopt; it is neither dropped nor repaired.
    EXPECT_EQ(UnicodeText::formattedList({"A", "\xFF"}, "en"), std::nullopt);
}

TEST(UnicodeText, NamesLanguagesInTheLocalesOwnWords) {
    const struct {
        const char* code;
        const char* locale;
        std::optional<std::string> expected;
    } cases[] = {
        {"de", "en", "German"},
        {"de", "fr", "allemand"},
        {"pt-BR", "en", "Portuguese (Brazil)"},
        {"zh_Hans", "en", "Chinese (Simplified)"},
        {"qq", "en", std::nullopt},  // no such language: the caller shows the code
        {"", "en", std::nullopt},
        {"\xFF", "en", std::nullopt},
    };
    // Hyphen and underscore both separate the parts of a code, as pt-BR and zh_Hans show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(UnicodeText::languageName(c.code, c.locale), c.expected);
    }
}

}  // namespace
}  // namespace ferrovel

namespace ferrovel {
namespace {

TEST(UnicodeText, SortsNamesAsAFileBrowserLists) {
    std::vector<std::string> names = {"file10", "File1", "file2", "b", "A", "a", "\xC3\xA9t\xC3\xA9", "ete",
                                      "z", "\xFF", "file02"};
    UnicodeText::sortInFileBrowserOrder(names, "en");
    // Case is ignored ("A" and "a" collate equal and keep byte order), accents count, digit runs
    // compare by value ("file02" equals "file2" in value and sorts first by bytes).
    const std::vector<std::string> expected = {"A", "a", "b", "ete", "\xC3\xA9t\xC3\xA9", "File1",
                                               "file02", "file2", "file10", "z", "\xFF"};
    EXPECT_EQ(names, expected);
    // The order never depends on the order given.
    std::vector<std::string> reversed(expected.rbegin(), expected.rend());
    // Reversing also swaps the pairs that collate equal, "A" with "a" and "file02" with "file2". A
    // stable sort without the byte comparison would leave them swapped.
    UnicodeText::sortInFileBrowserOrder(reversed, "en");
    EXPECT_EQ(reversed, expected);
}

}  // namespace
}  // namespace ferrovel
