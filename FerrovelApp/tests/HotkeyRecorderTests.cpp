/*
 * Drives hotkey recorder models without any window and checks what a key press does to the stored
 * combination, the recording state, the refusal and the texts shown. Rows ties two recorders to
 * one shared slot, and Press turns a table entry into either a key event or a ready-made
 * combination. Both of these reach the recorder by direct call; only the last test sends events
 * through the application, to see which of them still arrive at their target. A recorder has to be
 * started before presses count, and starting one ends the recording of another on the same slot.
 */
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QObject>
#include <QSignalSpy>

#include <optional>
#include <string>

#include "FerrovelApp/SettingsWindow/ActiveRecorderSlot.h"
#include "FerrovelApp/SettingsWindow/HotkeyRecorderModel.h"
#include "FerrovelCore/Input/HotkeyCombo.h"

namespace ferrovel {
namespace {

using M = HotkeyCombo::Modifiers;
using Rejection = RecordingField::Rejection;

// The model takes and returns the stored combination as an encoded QString, so expected values go
// through the same encoding rather than being spelled out.
QString encoded(const HotkeyCombo& combo) {
    return QString::fromStdString(combo.encoded());
}

// The Return, Jump and Lock rows of the pane, each recorder given the others' combinations.
struct Rows {
    // Declared before the recorders, so it is destroyed after them: they are given its address,
    // and one that is destroyed while recording still gives the slot back.
    ActiveRecorderSlot slot;
    HotkeyRecorderModel jump;
    HotkeyRecorderModel back;

    Rows() {
        for (HotkeyRecorderModel* row : {&jump, &back})
            row->setSlot(&slot);
        jump.setDefaultCombo(HotkeyCombo::defaultJump());
        jump.setComboEncoded(encoded(HotkeyCombo::defaultJump()));
        // The Lock combination appears here just as a taken one, since that row has no recorder in
        // this struct. Nothing in the struct updates the other row's list when one row stores a
        // new combination.
        jump.setTakenCombos(std::vector{HotkeyCombo::defaultReturnPanic(), HotkeyCombo::defaultLock()});
        back.setDefaultCombo(HotkeyCombo::defaultReturnPanic());
        back.setComboEncoded(encoded(HotkeyCombo::defaultReturnPanic()));
        back.setTakenCombos(std::vector{HotkeyCombo::defaultJump(), HotkeyCombo::defaultLock()});
    }
};

// A key press, either as the application receives it or as a combination a Mac keyboard makes with
// the globe key (which no keyboard reports here).
struct Press {
    int code = 0;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    QString text;
    // When this is set, the three fields above are ignored.
    std::optional<HotkeyCombo> withGlobe;

    static Press key(int code, Qt::KeyboardModifiers modifiers, const QString& text) {
        return Press{code, modifiers, text, std::nullopt};
    }
    static Press globe(const HotkeyCombo& combo) { return Press{0, Qt::NoModifier, QString(), combo}; }

    // A globe combination is handed over ready-made, so it tests just the decision to store or
    // refuse. The other presses also test how a key event is turned into a combination.
    void sendTo(HotkeyRecorderModel& recorder) const {
        if (withGlobe) {
            recorder.handleKeyDown(withGlobe, false);
            return;
        }
        const QKeyEvent event(QEvent::KeyPress, code, modifiers, text);
        recorder.handleKeyEvent(event);
    }
};

// Each case gets fresh rows, an optional stored combination and one press, and then the whole
// state is compared. A refused press keeps the recording going and stores nothing. A stored press
// and a plain Escape both end it, but of these two just the stored one emits edited.
TEST(HotkeyRecorder, KeyPressesAreStoredRefusedOrCancel) {
    struct Case {
        const char* what;
        bool jumpRow;
        std::optional<HotkeyCombo> stored;  // in the row before the press; none keeps its default
        Press press;
        // None for a stored press and for a cancelling one alike; storedAfter tells the two apart.
        std::optional<Rejection> rejection;
        bool stillRecording;
        std::optional<HotkeyCombo> storedAfter;  // none: unchanged
        // Compared with the accessible value and the glyphs once recording has ended. While it
        // goes on, the accessible value is the prompt instead, even after a refusal.
        QString shown;
    };
    // Command and the globe modifier both show as Super, so the text Super+J does not say which
    // one is stored. In the second case command J is replaced by globe J: the text stays the same
    // while the encoded value changes. Control Escape carries an empty text and shift command K
    // the text "K", yet they store the Escape character and a lower-case k.
    const Case cases[] = {
        {"J alone",
         true,
         {},
         Press::key(Qt::Key_J, Qt::NoModifier, "j"),
         Rejection::needsModifier,
         true,
         {},
         "Super+J"},
        {"globe J in the Jump row",
         true,
         HotkeyCombo{M::command, "j"},
         Press::globe(HotkeyCombo::defaultJump()),
         {},
         false,
         HotkeyCombo::defaultJump(),
         "Super+J"},
        {"globe J in the Return row",
         false,
         {},
         Press::globe(HotkeyCombo::defaultJump()),
         Rejection::inUse,
         true,
         {},
         "Super+\\"},
        {"command F1",
         true,
         {},
         Press::key(Qt::Key_F1, Qt::MetaModifier, ""),
         Rejection::unusableKey,
         true,
         {},
         "Super+J"},
        {"the Lock row's combination",
         true,
         {},
         Press::globe(HotkeyCombo::defaultLock()),
         Rejection::inUse,
         true,
         {},
         "Super+J"},
        {"the row's own combination again",
         true,
         HotkeyCombo{M::command | M::option, "j"},
         Press::key(Qt::Key_J, Qt::MetaModifier | Qt::AltModifier, "j"),
         {},
         false,
         HotkeyCombo{M::command | M::option, "j"},
         "Alt+Super+J"},
        {"plain Escape cancels",
         true,
         {},
         Press::key(Qt::Key_Escape, Qt::NoModifier, "\x1b"),
         {},
         false,
         {},
         "Super+J"},
        {"control Escape",
         true,
         {},
         Press::key(Qt::Key_Escape, Qt::ControlModifier, ""),
         {},
         false,
         HotkeyCombo{M::control, "\x1b"},
         "Ctrl+Esc"},
        {"shift command K",
         true,
         {},
         Press::key(Qt::Key_K, Qt::ShiftModifier | Qt::MetaModifier, "K"),
         {},
         false,
         HotkeyCombo{M::shift | M::command, "k"},
         "Shift+Super+K"},
        {"shift 1 with command",
         true,
         {},
         Press::key(Qt::Key_Exclam, Qt::ShiftModifier | Qt::MetaModifier, "!"),
         Rejection::unusableKey,
         true,
         {},
         "Super+J"},
        {"Delete alone",
         true,
         {},
         Press::key(Qt::Key_Backspace, Qt::NoModifier, "\b"),
         Rejection::needsModifier,
         true,
         {},
         "Super+J"},
        {"an arrow alone",
         true,
         {},
         Press::key(Qt::Key_Left, Qt::NoModifier, ""),
         Rejection::needsModifier,
         true,
         {},
         "Super+J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rows rows;
        HotkeyRecorderModel& row = c.jumpRow ? rows.jump : rows.back;
        if (c.stored)
            row.setComboEncoded(encoded(*c.stored));
        // Read after the optional store above, so that "unchanged" means the case's own starting
        // value and not necessarily the default.
        const QString before = row.comboEncoded();
        // Attached after the set-up, so the count covers just the recording. Pressing the stored
        // combination again counts too: the value stays the same, but edited is emitted once.
        QSignalSpy edited(&row, &HotkeyRecorderModel::edited);
        row.start();
        c.press.sendTo(row);
        EXPECT_EQ(row.rejection(), c.rejection);
        EXPECT_EQ(row.recording(), c.stillRecording);
        EXPECT_EQ(row.monitoring(), c.stillRecording);
        // The slot has to name this recorder for as long as it records and be empty once it ends,
        // whether by storing or by cancelling.
        EXPECT_EQ(rows.slot.activeID(), c.stillRecording ? row.recorderID() : QString());
        EXPECT_EQ(row.comboEncoded(), c.storedAfter ? encoded(*c.storedAfter) : before);
        EXPECT_EQ(edited.count(), c.storedAfter ? 1 : 0);
        EXPECT_EQ(row.accessibleValue(), c.stillRecording ? QString("Press keys…") : c.shown);
        if (!c.stillRecording) {
            EXPECT_EQ(row.glyphs().join("+"), c.shown);
        }
    }
}

// One recorder is taken through a run of presses, so the order matters: the checks rest on the
// refusal left by the step before.
TEST(HotkeyRecorder, ARejectionStaysUntilTheNextPressOrTheEnd) {
    Rows rows;
    rows.jump.start();
    Press::key(Qt::Key_J, Qt::NoModifier, "j").sendTo(rows.jump);
    EXPECT_EQ(rows.jump.rejection(), Rejection::needsModifier);
    // A modifier pressed on its own is no key press of a combination.
    Press::key(Qt::Key_Meta, Qt::MetaModifier, "").sendTo(rows.jump);
    EXPECT_EQ(rows.jump.rejection(), Rejection::needsModifier);
    // A new refusal replaces the old one without ending the recording, so command F1 turns
    // needsModifier into unusableKey.
    Press::key(Qt::Key_F1, Qt::MetaModifier, "").sendTo(rows.jump);
    EXPECT_EQ(rows.jump.rejection(), Rejection::unusableKey);
    EXPECT_EQ(RecordingField::message(rows.jump.rejection()), "Try another key");
    // Toggling while recording stops it and clears the refusal, so the next start begins without
    // an old message.
    rows.jump.toggle();
    EXPECT_FALSE(rows.jump.recording());
    EXPECT_EQ(rows.jump.rejection(), std::nullopt);
    rows.jump.start();
    EXPECT_EQ(rows.jump.rejection(), std::nullopt);
    // Once stopped, presses change nothing.
    rows.jump.stop();
    // Stopping a recorder that is not recording is allowed and changes nothing.
    rows.jump.stop();
    // Command K would be stored during a recording, as it has a modifier and a usable key and is
    // not taken. That it is not stored here comes from the stop alone.
    Press::key(Qt::Key_K, Qt::MetaModifier, "k").sendTo(rows.jump);
    EXPECT_EQ(rows.jump.comboEncoded(), encoded(HotkeyCombo::defaultJump()));
    EXPECT_FALSE(rows.jump.monitoring());
}

TEST(HotkeyRecorder, ResetShowsOnlyForAnotherCombinationAndNeverStoresATakenDefault) {
    Rows rows;
    HotkeyRecorderModel& jump = rows.jump;
    EXPECT_FALSE(jump.showsReset());

    // Text that cannot be decoded counts as the default, so there is nothing to reset and the
    // glyphs are the default's.
    jump.setComboEncoded("not a combination");
    EXPECT_EQ(jump.currentCombo(), HotkeyCombo::defaultJump());
    EXPECT_FALSE(jump.showsReset());
    EXPECT_EQ(jump.glyphs(), QStringList({"Super", "J"}));

    jump.setComboEncoded(encoded(HotkeyCombo{M::control, "j"}));
    EXPECT_TRUE(jump.showsReset());
    EXPECT_TRUE(jump.resetEnabled());
    EXPECT_EQ(jump.resetToolTip(), "Reset to default");
    // The reset hides during a recording even though the combination still differs from the
    // default.
    jump.start();
    EXPECT_FALSE(jump.showsReset());
    jump.stop();

    // Now the default itself is taken. The reset stays visible but disabled, and a direct call of
    // reset() has to be refused as well, leaving control J in place.
    jump.setTakenCombos(std::vector{HotkeyCombo::defaultJump()});
    EXPECT_TRUE(jump.showsReset());
    EXPECT_FALSE(jump.resetEnabled());
    EXPECT_EQ(jump.resetToolTip(), "Already in use");
    jump.reset();
    EXPECT_EQ(jump.comboEncoded(), encoded(HotkeyCombo{M::control, "j"}));

    // This overload takes encoded strings and drops those that do not decode. The new list
    // replaces the old one, so the default is free again and the reset below goes through.
    jump.setTakenCombos(QStringList{encoded(HotkeyCombo::defaultLock()), "garbage"});
    EXPECT_EQ(jump.takenCombosEncoded(), QStringList{encoded(HotkeyCombo::defaultLock())});
    QSignalSpy edited(&jump, &HotkeyRecorderModel::edited);
    jump.reset();
    EXPECT_EQ(jump.comboEncoded(), encoded(HotkeyCombo::defaultJump()));
    // Ends the test on a wrong count, because at(0) needs an entry to read.
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(edited.at(0).at(0).toString(), encoded(HotkeyCombo::defaultJump()));
    EXPECT_FALSE(jump.showsReset());
}

TEST(HotkeyRecorder, TextsFollowTheState) {
    Rows rows;
    HotkeyRecorderModel& jump = rows.jump;
    EXPECT_EQ(jump.toolTip(), "Click to record a new shortcut");
    EXPECT_EQ(jump.accessibleValue(), "Super+J");
    EXPECT_EQ(jump.accessibleHint(), "Activate to record a new shortcut");
    // The same three texts are read before and after this call, so they have to follow the
    // recording state and cannot be fixed at construction.
    jump.toggle();
    EXPECT_EQ(jump.toolTip(), "Press a key combination, or Esc to cancel");
    EXPECT_EQ(jump.accessibleValue(), "Press keys…");
    EXPECT_EQ(jump.accessibleHint(), "Activate to cancel recording");

    // No rejection is a valid input too and gives the ordinary prompt.
    const std::pair<std::optional<Rejection>, QString> prompts[] = {
        {std::nullopt, "Press keys…"},
        {Rejection::needsModifier, "Needs a modifier"},
        {Rejection::unusableKey, "Try another key"},
        {Rejection::inUse, "Already in use"},
    };
    for (const auto& [rejection, prompt] : prompts)
        EXPECT_EQ(RecordingField::message(rejection), prompt);
}

TEST(HotkeyRecorder, SymbolGlyphsAreThoseWithAScalarNoLetterNorNumber) {
    // One symbol is enough, even beside a letter: K⌘ counts, while K, 7 and é do not. The empty
    // string has no scalar to test and gives false.
    const std::pair<const char*, bool> glyphs[] = {
        {"K", false}, {"7", false}, {"é", false}, {"", false},  {"⌘", true},
        {"⌥", true},  {"🌐", true},  {"↩", true},  {"\\", true}, {"K⌘", true},
    };
    for (const auto& [glyph, symbolic] : glyphs) {
        SCOPED_TRACE(glyph);
        EXPECT_EQ(RecordingField::isSymbolGlyph(glyph), symbolic);
    }
}

TEST(HotkeyRecorder, StartingOneRecorderStopsTheOther) {
    Rows rows;
    rows.back.start();
    EXPECT_EQ(rows.slot.activeID(), rows.back.recorderID());
    // On an idle recorder toggle starts a recording, and it has to take the slot from the other
    // row just as start does.
    rows.jump.toggle();
    EXPECT_FALSE(rows.back.recording());
    EXPECT_FALSE(rows.back.monitoring());
    EXPECT_TRUE(rows.jump.recording());
    EXPECT_EQ(rows.slot.activeID(), rows.jump.recorderID());

    // Only the holder empties the slot.
    rows.slot.release(rows.back.recorderID());
    EXPECT_EQ(rows.slot.activeID(), rows.jump.recorderID());
    rows.jump.toggle();
    EXPECT_EQ(rows.slot.activeID(), QString());

    // A recorder that goes away while recording gives the slot back.
    {
        // Has neither a default nor a stored combination set: taking the slot needs neither.
        HotkeyRecorderModel passing;
        passing.setSlot(&rows.slot);
        passing.start();
        EXPECT_EQ(rows.slot.activeID(), passing.recorderID());
    }
    EXPECT_EQ(rows.slot.activeID(), QString());
    // Starting another recorder shows that the slot no longer depends on the destroyed one.
    rows.jump.start();
    EXPECT_TRUE(rows.jump.recording());
}

// Counts the key presses that reach it.
class KeyTarget : public QObject {
public:
    int presses = 0;
    int releases = 0;

protected:
    // This is the first function of the receiver to see an event, but event filters on the
    // application run earlier. A press taken by such a filter is therefore not counted.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        if (event->type() == QEvent::KeyRelease)
            ++releases;
        return QObject::event(event);
    }
};

TEST(HotkeyRecorder, WhileRecordingTheApplicationsKeyPressesGoToTheRecorderAlone) {
    Rows rows;
    KeyTarget target;
    // sendEvent delivers before it returns and does not take ownership, so the event can live on
    // the stack.
    auto send = [&](QEvent::Type type, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
        QKeyEvent event(type, key, modifiers, text);
        QCoreApplication::sendEvent(&target, &event);
    };
    send(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, "j");
    EXPECT_EQ(target.presses, 1);

    rows.jump.start();
    // The recorder takes the two presses and lets the release through. Control on its own is no
    // combination, so the refusal of J alone is still there afterwards.
    send(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, "j");
    send(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier, "");
    send(QEvent::KeyRelease, Qt::Key_J, Qt::NoModifier, "j");
    EXPECT_EQ(target.presses, 1);
    EXPECT_EQ(target.releases, 1);
    EXPECT_EQ(rows.jump.rejection(), Rejection::needsModifier);
    // The text is a control character and not the letter, yet k is stored, so the key cannot be
    // taken from the text as it stands. This press ends the recording and is still withheld from
    // the target, whose count stays at 1.
    send(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier, "\x0b");
    EXPECT_FALSE(rows.jump.recording());
    EXPECT_EQ(rows.jump.comboEncoded(), encoded(HotkeyCombo{M::control, "k"}));
    EXPECT_EQ(target.presses, 1);

    send(QEvent::KeyPress, Qt::Key_L, Qt::NoModifier, "l");
    EXPECT_EQ(target.presses, 2);
}

}  // namespace
}  // namespace ferrovel
