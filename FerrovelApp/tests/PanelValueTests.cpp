/*
 * Table-driven tests for three small value types: the colours of a status tone, the texts and
 * equality of the pointer lock button, and the splitting of a key chord into text runs and globe
 * keys. The chord part underlies the button part, since a globe key in a chord must read as "fn"
 * in the help text.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/Design/StatusTone.h"
#include "FerrovelApp/Panel/ChordSegments.h"
#include "FerrovelApp/Panel/PointerLockButtonState.h"

namespace ferrovel {
namespace {

// Kept as a std::string so that the cases can build chords with +, as in globe + "L".
const std::string globe(ChordSegments::globeCharacter);

TEST(StatusTone, DotAndLabelColours) {
    struct Case {
        StatusTone tone;
        BrandEntry dot;
        BrandEntry label;
    };
    const Case cases[] = {
        {StatusTone::online, BrandEntry::green, BrandEntry::greenInk},
        {StatusTone::controlling, BrandEntry::brand, BrandEntry::brandInk},
        {StatusTone::waiting, BrandEntry::amber, BrandEntry::amberInk},
        {StatusTone::paused, BrandEntry::amber, BrandEntry::amberInk},
        {StatusTone::offline, BrandEntry::ink3, BrandEntry::ink3},
        {StatusTone::unpaired, BrandEntry::brand, BrandEntry::brandInk},
    };
    // A tone added to the list without a case here stops the test before the loop. Tones may share
    // colours, as waiting and paused do.
    ASSERT_EQ(std::size(cases), std::size(allStatusTones));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tone));
        EXPECT_EQ(dotColor(c.tone), c.dot);
        EXPECT_EQ(labelColor(c.tone), c.label);
    }
}

TEST(PointerLockButtonState, TextsOfEachState) {
    struct Case {
        PointerLockButtonState state;
        QString help;
        QString label;
    };
    // The name "Studio %2" looks like a QString::arg placeholder. Filling in the name first and
    // the chord afterwards would put the chord into the name too, so the expected text keeps "%2"
    // both times.
    const Case cases[] = {
        {PointerLockButtonState::lock("⌘L"), "Lock Pointer to This Computer (⌘L)",
         "Lock Pointer to This Computer"},
        {PointerLockButtonState::lock(globe + "⌘L"), "Lock Pointer to This Computer (fn ⌘L)",
         "Lock Pointer to This Computer"},
        {PointerLockButtonState::unlock(globe + "L"), "Unlock Pointer", "Unlock Pointer"},
        {PointerLockButtonState::heldBy("Studio %2", globe + "L"),
         "Held by Studio %2. Press fn L on Studio %2 to unlock.", "Unlock Pointer (held by Studio %2)"},
        {PointerLockButtonState::heldBy("Desk", "⌃⌥L"), "Held by Desk. Press ⌃⌥L on Desk to unlock.",
         "Unlock Pointer (held by Desk)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.help.toStdString());
        EXPECT_EQ(c.state.helpText(), c.help);
        EXPECT_EQ(c.state.accessibilityLabel(), c.label);
        // The variant handed to views must carry the same help text as the C++ getter.
        EXPECT_EQ(c.state.toVariant().value("helpText").toString(), c.help);
    }
    EXPECT_EQ(PointerLockButtonState::heldBy("Desk", "L").toVariant().value("kind").toString(), "heldBy");
}

// The kind counts as well as the payload: lock and unlock with the same chord differ.
TEST(PointerLockButtonState, EqualOnlyInTheSameCaseWithEqualPayloads) {
    using S = PointerLockButtonState;
    EXPECT_EQ(S::lock("⌘L"), S::lock("⌘L"));
    EXPECT_EQ(S::heldBy("Desk", "L"), S::heldBy("Desk", "L"));
    EXPECT_NE(S::lock("⌘L"), S::unlock("⌘L"));
    EXPECT_NE(S::lock("⌘L"), S::lock("⌘K"));
    EXPECT_NE(S::heldBy("Desk", "L"), S::heldBy("Studio", "L"));
    EXPECT_NE(S::heldBy("Desk", "L"), S::heldBy("Desk", "K"));
}

// Adjacent globes give two segments with no empty run between them. In the display text each
// becomes "fn " with its space, even at the end.
TEST(ChordSegments, SplitsAtEachGlobeKey) {
    using Seg = ChordSegment;
    struct Case {
        const char* what;
        std::string chord;
        std::vector<Seg> segments;
        std::string display;
    };
    // The last expected text is written as two literals because a hex escape takes in each hex
    // digit that follows: \x81 directly before the f of "fn" would be read as \x81f.
    const Case cases[] = {
        {"empty", "", {}, ""},
        {"no globe", "⌘L", {Seg::run("⌘L")}, "⌘L"},
        {"globe alone", globe, {Seg::globe()}, "fn "},
        {"two globes", globe + globe, {Seg::globe(), Seg::globe()}, "fn fn "},
        {"globe mid-chord", "⌃" + globe + "⌘L", {Seg::run("⌃"), Seg::globe(), Seg::run("⌘L")}, "⌃fn ⌘L"},
        // A combining mark stays with its letter; a globe inside one character is not the key.
        {"clusters",
         "e\xCC\x81" + globe,
         {Seg::run("e\xCC\x81"), Seg::globe()},
         "e\xCC\x81"
         "fn "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChordSegments::segments(c.chord), c.segments);
        EXPECT_EQ(ChordSegments::displayText(c.chord), c.display);
    }
}

}  // namespace
}  // namespace ferrovel
