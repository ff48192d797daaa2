/*
 * Two table-driven tests pin how a broadcast name is cleaned and compared. The first feeds raw
 * strings to sanitizeBroadcastName and checks the exact bytes that come out; the second checks
 * that broadcastNameDiffers and normalizedBroadcastName add trimming and canonical comparison to
 * that cleaning. The tables share no state, so a case can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "FerrovelApp/Settings/BroadcastName.h"

using namespace ferrovel;

namespace {

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

}  // namespace

TEST(BroadcastName, SanitizingDropsControlsAndCutsWholeCharactersAt252Bytes) {
    const std::string e = "\u00E9";                                           // two bytes
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one character
    const std::string flag = "\U0001F1E8\U0001F1ED";                          // 8 bytes, one character
    struct Case {
        const char* what;
        std::string input;
        std::string expected;
    };
    // Controls go before the length is measured: 252 letters plus two line feeds are 254 bytes in,
    // yet no letter is lost. The cut then backs up to a whole visible character, not just a whole
    // code point. With 246 letters and a flag, the flag's first half would fit at byte 250, but
    // both halves go; with 251 letters and an accented e, the bare e would fit at byte 252, but it
    // goes with its accent.
    const Case cases[] = {
        {"tab, line feed and carriage return join the words", "Studio\tMac\nPro\rMax", "StudioMacProMax"},
        {"a trailing DEL", "Studio\x7F", "Studio"},
        {"other C0 controls and NUL", std::string("A\x01\x1F", 3) + std::string(1, '\0') + "B", "AB"},
        {"C1 controls stay", "A\u0085B", "A\u0085B"},
        {"only controls", "\t\n\r\x7F", ""},
        {"empty", "", ""},
        {"surrounding spaces stay", "  Studio  ", "  Studio  "},
        {"300 ASCII letters", std::string(300, 'a'), std::string(252, 'a')},
        {"126 two-byte letters fit exactly", repeated(e, 126), repeated(e, 126)},
        {"127 two-byte letters lose the last", repeated(e, 127), repeated(e, 126)},
        {"a controls-only excess is no excess", std::string(252, 'a') + "\n\n", std::string(252, 'a')},
        // 250 bytes, then a four-byte emoji whose end would be byte 254.
        {"byte 252 inside a four-byte emoji", std::string(250, 'a') + "\U0001F600", std::string(250, 'a')},
        {"byte 252 inside a joined emoji sequence", std::string(240, 'a') + family, std::string(240, 'a')},
        {"a sequence ending at byte 252 stays", std::string(234, 'a') + family + "b",
         std::string(234, 'a') + family},
        {"a flag is never split", std::string(246, 'a') + flag, std::string(246, 'a')},
        {"a combining mark stays with its letter", std::string(251, 'a') + "e\u0301", std::string(251, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sanitizeBroadcastName(c.input), c.expected);
        // The table spells out 252, so this ties the constant to it: a smaller constant fails on
        // the cases that come out at full length.
        EXPECT_LE(sanitizeBroadcastName(c.input).size(), broadcastNameMaxBytes);
    }
}

TEST(BroadcastName, NormalisationTrimsAroundSanitizingAndComparesCanonically) {
    struct Case {
        const char* what;
        std::string a, b;
        bool differ;
    };
    // Trimming has to follow sanitizing, since cleaning can uncover a space. 251 letters, a space
    // and a b are 253 bytes; the cut drops the b, and the space now at the end must go too.
    const Case cases[] = {
        {"surrounding spaces", "  Studio ", "Studio", false},
        {"a trailing newline", "Studio\n", "Studio", false},
        {"letter case", "studio", "Studio", true},
        {"precomposed and combining accents", "Caf\u00E9", "Cafe\u0301", false},
        {"a removed control exposes a space", "Studio \x7F", "Studio", false},
        {"a cut tail exposes a space", std::string(251, 'a') + " b", std::string(251, 'a'), false},
        {"different names", "Studio", "Office", true},
        {"both empty after cleaning", "\t", " ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(broadcastNameDiffers(c.a, c.b), c.differ);
        // The swapped call checks that the answer does not depend on which name comes first.
        EXPECT_EQ(broadcastNameDiffers(c.b, c.a), c.differ);
    }
    EXPECT_EQ(normalizedBroadcastName(" \tStudio \x01 "), "Studio");
    // Bytes that are not UTF-8 become replacement characters rather than reaching a discovery record.
    EXPECT_EQ(sanitizeBroadcastName("A\xFF"
                                    "B"),
              "A\uFFFD"
              "B");
}
