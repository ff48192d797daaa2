#pragma once
#include <QtQml/qqmlregistration.h>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "FerrovelApp/SettingsWindow/ActiveRecorderSlot.h"
#include "FerrovelCore/Input/HotkeyCombo.h"

namespace ferrovel {

class KeyDownMonitor;

// The recording state of a hotkey field: its prompt and how key caps are set.
struct RecordingField {
    // Why a key press while recording was refused.
    enum class Rejection : int { needsModifier = 1, unusableKey = 2, inUse = 3 };

    // The prompt the field shows: "Press keys…" while nothing was refused, else the reason.
    static QString message(std::optional<Rejection> rejection);
    // Whether a key cap's glyph is a symbol (any scalar neither a letter, a mark nor a number), which
    // caps draw in the default design; letters and digits are monospaced. Empty is no symbol.
    static bool isSymbolGlyph(std::string_view glyph);
};

// One click-to-record hotkey field: the stored combination, the row's default and the combinations
// the other rows use. Clicked (toggle), it records: the next key press the application receives is
// taken as the new combination when it is usable, refused with a reason otherwise; plain Escape
// cancels. At most one recorder of a slot records at a time. GUI thread only.
class HotkeyRecorderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The stored compact form ("16|j"); the recorder writes it when a combination is accepted or
    // reset, and says so with edited().
    Q_PROPERTY(QString comboEncoded READ comboEncoded WRITE setComboEncoded NOTIFY comboEncodedChanged)
    Q_PROPERTY(QString defaultCombo READ defaultComboEncoded WRITE setDefaultCombo NOTIFY defaultComboChanged)
    // The other rows' combinations, in compact form; texts that do not decode are ignored.
    Q_PROPERTY(QStringList takenCombos READ takenCombosEncoded WRITE setTakenCombos NOTIFY takenCombosChanged)
    Q_PROPERTY(ferrovel::ActiveRecorderSlot* slot READ slot WRITE setSlot NOTIFY slotChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
    // 0 for none, else a RecordingField::Rejection.
    Q_PROPERTY(int rejection READ rejectionCode NOTIFY rejectionChanged)
    Q_PROPERTY(bool monitoring READ monitoring NOTIFY recordingChanged)
    Q_PROPERTY(QStringList glyphs READ glyphs NOTIFY comboChanged)
    Q_PROPERTY(bool showsReset READ showsReset NOTIFY comboChanged)
    Q_PROPERTY(bool resetEnabled READ resetEnabled NOTIFY comboChanged)
    Q_PROPERTY(QString resetToolTip READ resetToolTip NOTIFY comboChanged)
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY recordingChanged)
    Q_PROPERTY(QString accessibleValue READ accessibleValue NOTIFY comboChanged)
    Q_PROPERTY(QString accessibleHint READ accessibleHint NOTIFY recordingChanged)

public:
    explicit HotkeyRecorderModel(QObject* parent = nullptr);
    ~HotkeyRecorderModel() override;

    QString comboEncoded() const { return comboEncoded_; }
    void setComboEncoded(const QString& encoded);
    HotkeyCombo defaultCombo() const { return defaultCombo_; }
    QString defaultComboEncoded() const;
    void setDefaultCombo(const QString& encoded);
    void setDefaultCombo(const HotkeyCombo& combo);
    QStringList takenCombosEncoded() const;
    void setTakenCombos(const QStringList& encoded);
    void setTakenCombos(std::vector<HotkeyCombo> combos);
    ActiveRecorderSlot* slot() const { return slot_; }
    void setSlot(ActiveRecorderSlot* slot);
    // The identifier this recorder claims the slot with.
    QString recorderID() const { return recorderID_; }

    bool recording() const { return recording_; }
    std::optional<RecordingField::Rejection> rejection() const { return rejection_; }
    int rejectionCode() const { return rejection_ ? static_cast<int>(*rejection_) : 0; }
    bool monitoring() const { return monitor_ != nullptr; }

    // The stored combination, or the default when the text does not decode.
    HotkeyCombo currentCombo() const;
    QStringList glyphs() const;
    // Whether the reset button shows: not while recording, and only when the combination is not the
    // default (a text that does not decode already shows the default).
    bool showsReset() const;
    // Reset cannot store a default another row uses.
    bool resetEnabled() const;
    QString resetToolTip() const;
    QString toolTip() const;
    QString accessibleValue() const;
    QString accessibleHint() const;

    // Stops when recording, else starts.
    Q_INVOKABLE void toggle();
    // Claims the slot (stopping another recorder), records with nothing refused and takes the
    // application's key presses.
    Q_INVOKABLE void start();
    // Ends recording, gives the key presses back and empties the slot; harmless when idle.
    Q_INVOKABLE void stop();
    // Stores the default (when no other row uses it).
    Q_INVOKABLE void reset();

    // One key press while recording: the candidate combination it makes (none for a press that
    // types nothing) and whether it is the Escape key.
    void handleKeyDown(const std::optional<HotkeyCombo>& candidate, bool isEscape);
    // A key press as the application received it.
    void handleKeyEvent(const QKeyEvent& event);

signals:
    void comboEncodedChanged();
    void defaultComboChanged();
    void takenCombosChanged();
    void slotChanged();
    void recordingChanged();
    void rejectionChanged();
    // The derived values of the combination (glyphs, reset) may have changed.
    void comboChanged();
    // The recorder stored a combination (accepted or reset).
    void edited(const QString& encoded);

private:
    void store(const HotkeyCombo& combo);
    void setRejection(std::optional<RecordingField::Rejection> rejection);
    bool taken(const HotkeyCombo& combo) const;

    QString comboEncoded_;
    HotkeyCombo defaultCombo_;
    std::vector<HotkeyCombo> takenCombos_;
    QPointer<ActiveRecorderSlot> slot_;
    bool recording_ = false;
    std::optional<RecordingField::Rejection> rejection_;
    std::unique_ptr<KeyDownMonitor> monitor_;
    QString recorderID_;
};

// What the recorder's views read that is no model's state.
class HotkeyRecorderLook : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // RecordingField::message for a rejection code of the model (0 for none).
    Q_INVOKABLE QString message(int rejection) const;
    Q_INVOKABLE bool isSymbolGlyph(const QString& glyph) const;
};

}  // namespace ferrovel
