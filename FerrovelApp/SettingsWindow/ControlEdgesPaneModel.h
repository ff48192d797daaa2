#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelCore/Input/HotkeyCombo.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Log/Logger.h"

class QQmlEngine;

namespace ferrovel {

class SettingBinding;

// The three hotkey rows of the Control & Edges pane, in their order. (The first cannot be spelt
// return in C++.)
enum class ShortcutRow : uint8_t { returnControl, jump, lock };

inline constexpr std::array<ShortcutRow, 3> allShortcutRows = {ShortcutRow::returnControl, ShortcutRow::jump,
                                                               ShortcutRow::lock};

// How firmly a push against a screen edge must press before the pointer crosses: one stored dwell
// threshold each, in seconds.
enum class EdgeSensitivity : uint8_t { light, medium, firm };

inline constexpr std::array<EdgeSensitivity, 3> allEdgeSensitivities = {
    EdgeSensitivity::light, EdgeSensitivity::medium, EdgeSensitivity::firm};

// "light", "medium" or "firm".
std::string_view rawValue(EdgeSensitivity sensitivity);
std::optional<EdgeSensitivity> EdgeSensitivityFromRaw(std::string_view raw);
// The threshold a choice stores: 0.0, 0.12 or 0.25 seconds.
double threshold(EdgeSensitivity sensitivity);
// The choice a stored threshold shows: the one whose threshold is strictly nearest, the lighter of
// two at the same distance (so below 0 shows light and above 0.25 firm).
EdgeSensitivity sensitivityFor(double storedThreshold);

// A sensitivity factor as the whole percentage its caption shows: factor × 100, halves away from zero.
std::string percentText(double factor);
// What a sensitivity slider stores for a value: the nearest step of 0.05, to two decimals.
double snappedSensitivity(double value);

// The Control & Edges pane's rules: the combinations each hotkey row may not take, the edge
// sensitivity shown for a stored threshold, the slider captions, and the edge settings applied again
// after every change of a stored hotkey (never for the values the pane opened with). A model made by
// QML takes the defaults installed on its engine and reaches the central app model (`pairing`)
// through the applier installed with install(). GUI thread only.
class ControlEdgesPaneModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY pairingChanged)
    // Each row's taken combinations in compact form, for its recorder.
    Q_PROPERTY(QStringList takenByReturn READ takenByReturn NOTIFY hotkeysChanged)
    Q_PROPERTY(QStringList takenByJump READ takenByJump NOTIFY hotkeysChanged)
    Q_PROPERTY(QStringList takenByLock READ takenByLock NOTIFY hotkeysChanged)
    // The rows' defaults in compact form.
    Q_PROPERTY(QString defaultReturn READ defaultReturn CONSTANT)
    Q_PROPERTY(QString defaultJump READ defaultJump CONSTANT)
    Q_PROPERTY(QString defaultLock READ defaultLock CONSTANT)
    // Whether another program keeps a row's combination for itself, as the desktop answered.
    Q_PROPERTY(bool returnHeldElsewhere READ returnHeldElsewhere NOTIFY heldElsewhereChanged)
    Q_PROPERTY(bool jumpHeldElsewhere READ jumpHeldElsewhere NOTIFY heldElsewhereChanged)
    Q_PROPERTY(bool lockHeldElsewhere READ lockHeldElsewhere NOTIFY heldElsewhereChanged)

public:
    // Asks the central app model to apply the edge settings (hotkeys among them) again.
    using EdgeSettingsApplier = std::function<void(QObject* pairing)>;
    // Asks the central app model whether another program keeps a combination for itself.
    using HeldElsewhereReader = std::function<bool(QObject* pairing, const HotkeyCombo& combo)>;

    explicit ControlEdgesPaneModel(QObject* parent = nullptr);
    // A model over these defaults, calling `applyEdgeSettings` after each hotkey change.
    ControlEdgesPaneModel(platform::DefaultsStore& defaults, std::function<void()> applyEdgeSettings,
                          QObject* parent = nullptr);
    ~ControlEdgesPaneModel() override;

    static void install(QQmlEngine& engine, EdgeSettingsApplier applier, HeldElsewhereReader heldElsewhere);
    // For a model made in C++: how it learns which combinations another program keeps; read again
    // now and after each hotkey change.
    void setHeldElsewhereReader(std::function<bool(const HotkeyCombo&)> reader);

    void classBegin() override {}
    void componentComplete() override;

    QObject* pairing() const { return pairing_; }
    void setPairing(QObject* pairing);

    // The other two rows' combinations, in the order Return, Jump, Lock; a stored text that does not
    // decode counts as that row's default.
    std::vector<HotkeyCombo> takenCombos(ShortcutRow row) const;
    // The combination a row uses: its stored text decoded, else its default.
    HotkeyCombo comboFor(ShortcutRow row) const;
    static HotkeyCombo defaultCombo(ShortcutRow row);

    QStringList takenByReturn() const { return encodedTaken(ShortcutRow::returnControl); }
    QStringList takenByJump() const { return encodedTaken(ShortcutRow::jump); }
    QStringList takenByLock() const { return encodedTaken(ShortcutRow::lock); }
    QString defaultReturn() const;
    QString defaultJump() const;
    QString defaultLock() const;
    bool returnHeldElsewhere() const { return heldElsewhere_[0]; }
    bool jumpHeldElsewhere() const { return heldElsewhere_[1]; }
    bool lockHeldElsewhere() const { return heldElsewhere_[2]; }

    // The sensitivity picker's segment for a stored threshold, and the threshold a segment stores.
    Q_INVOKABLE QString sensitivityShown(const QVariant& storedThreshold) const;
    Q_INVOKABLE double thresholdFor(const QString& sensitivity) const;
    // The two sliders' captions for a factor, and the value a slider stores.
    Q_INVOKABLE QString trackpadCaption(double factor) const;
    Q_INVOKABLE QString scrollCaption(double factor) const;
    Q_INVOKABLE double snapped(double value) const { return snappedSensitivity(value); }

signals:
    void pairingChanged();
    void hotkeysChanged();
    void heldElsewhereChanged();

private:
    void bind(platform::DefaultsStore* defaults);
    void hotkeyStored();
    QStringList encodedTaken(ShortcutRow row) const;
    void refreshHeldElsewhere();

    platform::DefaultsStore* defaults_ = nullptr;
    std::function<void()> applyEdgeSettings_;
    std::function<bool(const HotkeyCombo&)> heldElsewhereReader_;
    std::array<bool, 3> heldElsewhere_{};
    QPointer<QObject> pairing_;
    std::array<std::unique_ptr<SettingBinding>, 3> hotkeys_;
    platform::Logger log_{"app.ferrovel.app", "control-settings"};
};

}  // namespace ferrovel
