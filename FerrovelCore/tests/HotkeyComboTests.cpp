#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "FerrovelCore/Input/GestureGate.h"
#include "FerrovelCore/Input/HotkeyCombo.h"
#include "FerrovelCore/Support/UnicodeText.h"

using namespace ferrovel;
using Modifiers = HotkeyCombo::Modifiers;

TEST(HotkeyCombo, DefaultsAndTheirTextForm) {
    EXPECT_EQ(HotkeyCombo::defaultReturnPanic().encoded(), "16|\\");
    EXPECT_EQ(HotkeyCombo::defaultJump().encoded(), "16|j");
    EXPECT_EQ(HotkeyCombo::defaultLock().encoded(), "16|l");
    for (const auto& combo : {HotkeyCombo::defaultReturnPanic(), HotkeyCombo::defaultJump(), HotkeyCombo::defaultLock()}) {
        EXPECT_EQ(HotkeyCombo::fromEncoded(combo.encoded()), combo);
    }
    const HotkeyCombo odd{Modifiers(-1), "\u00E9"};
    EXPECT_EQ(HotkeyCombo::fromEncoded(odd.encoded()), odd);
}

TEST(HotkeyCombo, ParsesOnlyWellFormedText) {
    for (const char* bad : {"", "16", "|j", "x|j", "16|", "16|jk", " 16|j", "16 |j", "+|j", "-|j", "1.5|j",
                            "9223372036854775808|j", "-9223372036854775809|j", "16|\xFF", "16|a\xCC"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(HotkeyCombo::fromEncoded(bad).has_value());
    }
    EXPECT_EQ(HotkeyCombo::fromEncoded("+16|j"), (HotkeyCombo{Modifiers::function, "j"}));
    EXPECT_EQ(HotkeyCombo::fromEncoded("-1|j")->modifiers.rawValue, -1);
    EXPECT_EQ(HotkeyCombo::fromEncoded("9223372036854775807|j")->modifiers.rawValue, INT64_MAX);
    EXPECT_EQ(HotkeyCombo::fromEncoded("-9223372036854775808|j")->modifiers.rawValue, INT64_MIN);
    // Unnamed bits are kept; a bar may itself be the key.
    EXPECT_EQ(HotkeyCombo::fromEncoded("96|k")->modifiers.rawValue, 96);
    EXPECT_EQ(HotkeyCombo::fromEncoded("8||"), (HotkeyCombo{Modifiers::shift, "|"}));
}

TEST(HotkeyCombo, KeyIsOneCharacterEvenWhenSeveralScalars) {
    struct Case {
        const char* what;
        const char* key;
        bool single;
    };
    const Case cases[] = {
        {"e with combining acute", "e\u0301", true},
        {"flag of two regional indicators", "\U0001F1E9\U0001F1EA", true},
        {"three regional indicators", "\U0001F1E9\U0001F1EA\U0001F1EB", false},
        {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467", true},
        {"thumbs up with skin tone", "\U0001F44D\U0001F3FD", true},
        {"heart with variation selector", "\u2764\uFE0F", true},
        {"hangul syllable from jamo", "\u1100\u1161\u11A8", true},
        {"precomposed hangul then a trailing jamo", "\uAC00\u11A8", true},
        {"devanagari ka with vowel sign", "\u0915\u093F", true},
        {"devanagari ka with the spacing mark visarga", "\u0915\u0903", true},
        {"thai ko kai with the spacing mark sara am", "\u0E01\u0E33", true},
        {"arabic number sign prepended to a digit", "\u0600\u0661", true},
        {"khmer ka with the spacing vowel sign aa", "\u1780\u17B6", true},
        {"devanagari conjunct ka virama ssa", "\u0915\u094D\u0937", true},
        {"carriage return and line feed", "\r\n", true},
        {"line feed and carriage return", "\n\r", false},
        {"letter then ZWJ then letter", "a\u200Db", false},
        {"two letters", "ab", false},
        {"tab", "\t", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnicodeText::isSingleCharacter(c.key), c.single);
        EXPECT_EQ(HotkeyCombo::fromEncoded(std::string("1|") + c.key).has_value(), c.single);
    }
}

TEST(HotkeyCombo, Glyphs) {
    using Glyphs = std::vector<std::string>;
    EXPECT_EQ((HotkeyCombo{{Modifiers::command, Modifiers::shift}, "k"}.displayGlyphs()), (Glyphs{"⇧", "⌘", "K"}));
    EXPECT_EQ((HotkeyCombo{Modifiers::control, "\t"}.displayGlyphs()), (Glyphs{"⌃", "⇥"}));
    EXPECT_EQ(HotkeyCombo::defaultJump().displayString(), "🌐J");
    const HotkeyCombo all{Modifiers(31), "\r"};
    EXPECT_EQ(all.displayGlyphs(), (Glyphs{"🌐", "⌃", "⌥", "⇧", "⌘", "↩"}));
    EXPECT_EQ(all.displayString(), "🌐⌃⌥⇧⌘↩");
    struct Case {
        const char* key;
        const char* glyph;
    };
    const Case keys[] = {{" ", "␣"}, {"\x1B", "⎋"}, {"\x7F", "⌫"}, {"\\", "\\"}, {"1", "1"},
                         {"é", "É"}, {"ß", "SS"}, {"ж", "Ж"}, {"ω", "Ω"}, {"ł", "Ł"}, {"e\u0301", "E\u0301"},
                         {"\u01C6", "\u01C4"}, {"\u0149", "\u02BCN"}, {"\u10D0", "\u1C90"}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ((HotkeyCombo{Modifiers(), c.key}.displayString()), c.glyph);
    }
    // Bits no member names show nothing.
    EXPECT_EQ((HotkeyCombo{Modifiers(64), "a"}.displayGlyphs()), (Glyphs{"A"}));
}

TEST(HotkeyCombo, ModifierSetAlgebra) {
    Modifiers m{Modifiers::command, Modifiers::option};
    EXPECT_EQ(m.rawValue, 3);
    EXPECT_TRUE(m.contains(Modifiers::command));
    EXPECT_FALSE(m.contains(Modifiers::shift));
    m.insert(Modifiers::shift);
    m.remove(Modifiers::command);
    EXPECT_EQ(m, (Modifiers{Modifiers::option, Modifiers::shift}));
    EXPECT_EQ((m & Modifiers::shift), Modifiers::shift);
    EXPECT_TRUE(Modifiers().isEmpty());
}

TEST(GestureGate, KeepsOnlyTheNewestGestureMovingForward) {
    using Phase = EventCodec::GesturePhase;
    using D = GestureGate::Decision;
    GestureGate gate;
    EXPECT_FALSE(gate.activeGestureID.has_value());
    struct Step {
        Phase phase;
        uint32_t id, ordinal;
        D decision;
    };
    const Step sequence[] = {
        {Phase::began, 5, 0, D::inject},   {Phase::changed, 5, 1, D::inject}, {Phase::changed, 5, 2, D::inject},
        {Phase::changed, 5, 1, D::drop},   {Phase::changed, 5, 2, D::drop},   {Phase::changed, 6, 3, D::drop},
        {Phase::none, 1, 0, D::inject},    {Phase::ended, 5, 3, D::inject},   {Phase::changed, 5, 4, D::drop},
    };
    for (const auto& s : sequence) {
        SCOPED_TRACE(s.ordinal);
        EXPECT_EQ(gate.decide(s.phase, s.id, s.ordinal), s.decision);
    }
    EXPECT_FALSE(gate.activeGestureID.has_value());
    EXPECT_EQ(gate.ordinalWatermark, 2u);  // ending keeps the watermark

    GestureGate active;
    active.decide(Phase::began, 5, 0);
    EXPECT_EQ(active.decide(Phase::began, 4, 0), D::drop);
    EXPECT_EQ(active.decide(Phase::ended, 4, 9), D::drop);
    EXPECT_EQ(active.decide(Phase::cancelled, 4, 9), D::drop);
    EXPECT_EQ(active.activeGestureID, 5u);
    EXPECT_EQ(active.decide(Phase::began, 6, 0), D::inject);
    EXPECT_EQ(active.activeGestureID, 6u);
    EXPECT_EQ(active.decide(Phase::cancelled, 6, 1), D::inject);
    EXPECT_FALSE(active.activeGestureID.has_value());

    GestureGate idle;
    EXPECT_EQ(idle.decide(Phase::ended, 3, 0), D::inject);
    EXPECT_EQ(idle, GestureGate());
}

TEST(HotkeyComboFuzz, StoredTextNeverBreaksParsingOrDisplay) {
    std::mt19937 rng(16);
    const std::string alphabet[] = {"1", "6", "|", "+", "-", "j", "\xCC\x81", "\xE2\x80\x8D", "\xF0\x9F\x87\xA9",
                                    "\xF0\x9F\x91\x8D", "\xE1\x84\x80", "\xEA\xB0\x80", "\r", "\n", "\xFF", "\xE2\x82",
                                    "\xC3\x9F", " "};
    int parsed = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        std::string text = iteration % 2 == 0 ? "16|" : "";
        const int pieces = static_cast<int>(rng() % 6);
        for (int k = 0; k < pieces; ++k) text += alphabet[rng() % std::size(alphabet)];
        const auto combo = HotkeyCombo::fromEncoded(text);
        if (!combo) continue;
        ++parsed;
        EXPECT_TRUE(UnicodeText::isSingleCharacter(combo->key));
        EXPECT_EQ(HotkeyCombo::fromEncoded(combo->encoded()), combo);
        EXPECT_FALSE(combo->displayString().empty());
    }
    EXPECT_GT(parsed, 0);
}
