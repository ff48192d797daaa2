/*
 * Records a keyboard shortcut from live key presses. start() claims the shared slot and puts a key
 * monitor on the application; handleKeyEvent() turns a press into a candidate, and handleKeyDown()
 * either refuses it and keeps listening, or stores it, emits edited() and stops. The combination
 * is kept as encoded text and decoded when needed, with the default standing in for text that does
 * not decode. Since the displayed values also depend on the default, the taken list and the
 * recording state, a change to one of these emits comboChanged() too.
 */
#include "FerrovelApp/Settings/HotkeyWords.h"
#include "FerrovelApp/SettingsWindow/HotkeyRecorderModel.h"

#include <QCoreApplication>
#include <QUuid>

#include <algorithm>
#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/PointerSharing/HotkeyKeyCodeTable.h"
#include "FerrovelApp/Settings/HotkeyKeyEvent.h"
#include "FerrovelApp/SettingsWindow/KeyDownMonitor.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

constexpr const char* recorderContext = "HotkeyRecorder";

QString fromUtf8(const std::string& text) {
    // The length is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString RecordingField::message(std::optional<Rejection> rejection) {
    if (!rejection)
        return localized(recorderContext, "Press keys…");
    switch (*rejection) {
        case Rejection::needsModifier:
            return localized(recorderContext, "Needs a modifier");
        case Rejection::unusableKey:
            return localized(recorderContext, "Try another key");
        case Rejection::inUse:
            return localized(recorderContext, "Already in use");
    }
    // The switch has no default label, so a compiler can point out a reason added without a text.
    // This line answers for a value outside the named ones.
    return localized(recorderContext, "Press keys…");
}

bool RecordingField::isSymbolGlyph(std::string_view glyph) {
    const auto scalars = UnicodeText::scalars(glyph);
    // Text that cannot be split into scalars counts as a symbol.
    if (!scalars)
        return true;
    // One scalar that is not a letter, mark or number is enough. "F5" is a letter and a digit, so
    // false; "⌘" is a symbol, so true, and so is "⇧A".
    return std::any_of(scalars->begin(), scalars->end(), [](char32_t scalar) {
        const std::string category = UnicodeText::generalCategory(scalar);
        return category.empty() || (category[0] != 'L' && category[0] != 'M' && category[0] != 'N');
    });
}

// The random ID tells this recorder's claim on a shared slot from another recorder's.
HotkeyRecorderModel::HotkeyRecorderModel(QObject* parent)
    : QObject(parent), recorderID_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

HotkeyRecorderModel::~HotkeyRecorderModel() {
    // Nothing is told of a recorder going away: it only gives back the key presses and the slot.
    monitor_.reset();
    if (slot_)
        slot_->release(recorderID_);
}

// The text is kept as given even if it does not decode. edited() is not emitted here, only in
// store(), so a value set from outside is not reported back as a user's edit.
void HotkeyRecorderModel::setComboEncoded(const QString& encoded) {
    if (encoded == comboEncoded_)
        return;
    comboEncoded_ = encoded;
    Q_EMIT comboEncodedChanged();
    Q_EMIT comboChanged();
}

QString HotkeyRecorderModel::defaultComboEncoded() const {
    return fromUtf8(defaultCombo_.encoded());
}

void HotkeyRecorderModel::setDefaultCombo(const QString& encoded) {
    // Text that does not decode is ignored and the earlier default stays.
    if (const auto combo = HotkeyCombo::fromEncoded(encoded.toStdString()))
        setDefaultCombo(*combo);
}

void HotkeyRecorderModel::setDefaultCombo(const HotkeyCombo& combo) {
    if (combo == defaultCombo_)
        return;
    defaultCombo_ = combo;
    Q_EMIT defaultComboChanged();
    // The shown combination may be the default itself, and whether a reset is offered depends on
    // it as well.
    Q_EMIT comboChanged();
}

QStringList HotkeyRecorderModel::takenCombosEncoded() const {
    QStringList encoded;
    for (const HotkeyCombo& combo : takenCombos_)
        encoded.append(fromUtf8(combo.encoded()));
    return encoded;
}

void HotkeyRecorderModel::setTakenCombos(const QStringList& encoded) {
    std::vector<HotkeyCombo> combos;
    for (const QString& text : encoded) {
        // Entries that do not decode are left out, so they block no combination.
        if (const auto combo = HotkeyCombo::fromEncoded(text.toStdString()))
            combos.push_back(*combo);
    }
    setTakenCombos(std::move(combos));
}

void HotkeyRecorderModel::setTakenCombos(std::vector<HotkeyCombo> combos) {
    // Order counts here: the same combinations in another order are taken as a change.
    if (combos == takenCombos_)
        return;
    takenCombos_ = std::move(combos);
    Q_EMIT takenCombosChanged();
    Q_EMIT comboChanged();
}

void HotkeyRecorderModel::setSlot(ActiveRecorderSlot* slot) {
    if (slot == slot_)
        return;
    // Recording belongs to the slot it was claimed in.
    stop();
    // Replaced only after stop(), which releases the claim through the old pointer. The new slot
    // is not claimed until the next start().
    slot_ = slot;
    Q_EMIT slotChanged();
}

HotkeyCombo HotkeyRecorderModel::currentCombo() const {
    return HotkeyCombo::fromEncoded(comboEncoded_.toStdString()).value_or(defaultCombo_);
}

QStringList HotkeyRecorderModel::glyphs() const {
    QStringList glyphs;
    for (const std::string& glyph : HotkeyWords::keys(currentCombo()))
        glyphs.append(fromUtf8(glyph));
    return glyphs;
}

bool HotkeyRecorderModel::showsReset() const {
    // Compares decoded combinations, not texts, so stored text that does not decode counts as the
    // default and offers no reset.
    return !recording_ && currentCombo() != defaultCombo_;
}

// A reset must not bring about a combination that recording would refuse as already in use.
bool HotkeyRecorderModel::resetEnabled() const {
    return !taken(defaultCombo_);
}

QString HotkeyRecorderModel::resetToolTip() const {
    return resetEnabled() ? localized(recorderContext, "Reset to default")
                          : localized(recorderContext, "Already in use");
}

QString HotkeyRecorderModel::toolTip() const {
    return recording_ ? localized(recorderContext, "Press a key combination, or Esc to cancel")
                      : localized(recorderContext, "Click to record a new shortcut");
}

QString HotkeyRecorderModel::accessibleValue() const {
    // While recording this is the plain prompt, even after a refused key.
    return recording_ ? RecordingField::message(std::nullopt) : fromUtf8(HotkeyWords::text(currentCombo()));
}

QString HotkeyRecorderModel::accessibleHint() const {
    return recording_ ? localized(recorderContext, "Activate to cancel recording")
                      : localized(recorderContext, "Activate to record a new shortcut");
}

void HotkeyRecorderModel::toggle() {
    if (recording_)
        stop();
    else
        start();
}

void HotkeyRecorderModel::start() {
    if (slot_) {
        // The slot is given this callback and may hold it after the recorder is gone; the guarded
        // pointer is null by then.
        const QPointer<HotkeyRecorderModel> self(this);
        slot_->claim(recorderID_, [self] {
            if (self)
                self->stop();
        });
    }
    // Calling start() while already recording claims the slot again and clears the refusal, but
    // does not announce a new recording.
    const bool changed = !recording_;
    recording_ = true;
    setRejection(std::nullopt);
    if (!monitor_) {
        // The application is the one object every window's key presses pass through.
        if (QCoreApplication* application = QCoreApplication::instance()) {
            // Capturing this is enough because the recorder owns the monitor and drops it in
            // stop() and in its destructor.
            monitor_ = std::make_unique<KeyDownMonitor>(
                *application, [this](const QKeyEvent& event) { handleKeyEvent(event); });
        }
    }
    if (changed) {
        Q_EMIT recordingChanged();
        Q_EMIT comboChanged();
    }
}

// May be called on an idle recorder, as setSlot() can do; the recording signals are then left out.
void HotkeyRecorderModel::stop() {
    const bool changed = recording_;
    recording_ = false;
    setRejection(std::nullopt);
    monitor_.reset();
    if (slot_)
        slot_->release(recorderID_);
    if (changed) {
        Q_EMIT recordingChanged();
        Q_EMIT comboChanged();
    }
}

void HotkeyRecorderModel::reset() {
    // Goes through store(), so listeners hear of a reset as they do of a recorded combination.
    if (resetEnabled())
        store(defaultCombo_);
}

// The checks run in order and the first that fails sets the message, with recording left on for
// another try. A plain A needs a modifier; Ctrl+A passes on to the key table, then to the taken
// list.
void HotkeyRecorderModel::handleKeyDown(const std::optional<HotkeyCombo>& candidate, bool isEscape) {
    if (!recording_)
        return;
    // A missing candidate counts as unmodified, so the lines after the next two checks can read it
    // without testing again.
    const bool unmodified = !candidate || candidate->modifiers.isEmpty();
    // Only a bare Esc cancels. With a modifier held it is judged like another key.
    if (isEscape && unmodified) {
        stop();
        return;
    }
    if (unmodified) {
        setRejection(RecordingField::Rejection::needsModifier);
        return;
    }
    if (!hotkeyKeyCodeTable().contains(candidate->key)) {
        setRejection(RecordingField::Rejection::unusableKey);
        return;
    }
    if (taken(*candidate)) {
        setRejection(RecordingField::Rejection::inUse);
        return;
    }
    // Stored before stopping, so whoever reacts to the end of recording already reads the new
    // combination.
    store(*candidate);
    stop();
}

void HotkeyRecorderModel::handleKeyEvent(const QKeyEvent& event) {
    std::optional<HotkeyCombo> candidate = hotkeyComboFromKeyEvent(event);
    // A key that types nothing here (a function key, an arrow) is still a key: with modifiers held it
    // is refused as unusable, not as lacking a modifier.
    if (!candidate && !isModifierKey(event.key()))
        candidate = HotkeyCombo{hotkeyModifiersFromKeyEvent(event), std::string()};
    // A function key pressed alone arrives with no modifiers and an empty key, so it is still
    // asked for a modifier.
    handleKeyDown(candidate, event.key() == Qt::Key_Escape);
}

void HotkeyRecorderModel::store(const HotkeyCombo& combo) {
    const QString encoded = fromUtf8(combo.encoded());
    setComboEncoded(encoded);
    // Sent even when the text is unchanged, as when the current combination is recorded again.
    Q_EMIT edited(encoded);
}

void HotkeyRecorderModel::setRejection(std::optional<RecordingField::Rejection> rejection) {
    if (rejection == rejection_)
        return;
    rejection_ = rejection;
    Q_EMIT rejectionChanged();
}

bool HotkeyRecorderModel::taken(const HotkeyCombo& combo) const {
    return std::find(takenCombos_.begin(), takenCombos_.end(), combo) != takenCombos_.end();
}

QString HotkeyRecorderLook::message(int rejection) const {
    // The number comes in as a plain int, so its range is checked before the cast; 0 or 4 gives
    // the prompt.
    if (rejection < 1 || rejection > 3)
        return RecordingField::message(std::nullopt);
    return RecordingField::message(static_cast<RecordingField::Rejection>(rejection));
}

bool HotkeyRecorderLook::isSymbolGlyph(const QString& glyph) const {
    return RecordingField::isSymbolGlyph(glyph.toStdString());
}

}  // namespace ferrovel
