/*
 * Holds the rules behind the pane's hotkeys and sliders: which combo a row has, which combos the
 * other rows take, and how stored numbers map to names and captions. In QML, install puts two
 * callbacks on the engine and componentComplete later picks them up and binds the hotkey rows to
 * the installed defaults; the other constructor binds a given store at once. A stored hotkey
 * change then flows through hotkeyStored, which notifies the view, runs the applier and asks again
 * which combos are held elsewhere.
 */
#include "FerrovelApp/SettingsWindow/ControlEdgesPaneModel.h"

#include <QQmlEngine>

#include <cmath>
#include <utility>

#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/Design/SettingBinding.h"
#include "FerrovelApp/Settings/SettingsKey.h"

// QVariant needs these declarations to carry the shared pointers as engine properties.
Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::ControlEdgesPaneModel::EdgeSettingsApplier>)
Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::ControlEdgesPaneModel::HeldElsewhereReader>)

namespace ferrovel {
namespace {

// Written by install and read by componentComplete: both must use the same names, or the callbacks
// are not found.
constexpr const char* applierProperty = "_ferrovelEdgeSettingsApplier";
constexpr const char* heldElsewhereProperty = "_ferrovelHotkeyHeldElsewhere";

const char* keyOf(ShortcutRow row) {
    switch (row) {
        case ShortcutRow::returnControl:
            return SettingsKey::controlHotkey;
        case ShortcutRow::jump:
            return SettingsKey::jumpHotkey;
        case ShortcutRow::lock:
            return SettingsKey::lockHotkey;
    }
    return SettingsKey::controlHotkey;
}

QString encodedText(const HotkeyCombo& combo) {
    return QString::fromStdString(combo.encoded());
}

}  // namespace

std::string_view rawValue(EdgeSensitivity sensitivity) {
    switch (sensitivity) {
        case EdgeSensitivity::light:
            return "light";
        case EdgeSensitivity::medium:
            return "medium";
        case EdgeSensitivity::firm:
            return "firm";
    }
    return "medium";
}

// The match is exact, so "Light" with a capital finds nothing.
std::optional<EdgeSensitivity> EdgeSensitivityFromRaw(std::string_view raw) {
    for (const EdgeSensitivity sensitivity : allEdgeSensitivities)
        if (rawValue(sensitivity) == raw)
            return sensitivity;
    return std::nullopt;
}

// sensitivityFor picks the nearest of these numbers, so each one maps back to its own level.
double threshold(EdgeSensitivity sensitivity) {
    switch (sensitivity) {
        case EdgeSensitivity::light:
            return 0.0;
        case EdgeSensitivity::medium:
            return 0.12;
        case EdgeSensitivity::firm:
            return 0.25;
    }
    return 0.12;
}

// Picks the nearest level; the strict comparisons give a tie to the lighter one. 0.2 lies 0.2 from
// light, 0.08 from medium and 0.05 from firm, so it is firm; 0.06 lies midway between light and
// medium and is light. The distance to light is the plain absolute value because its threshold is
// 0, and NaN fails both comparisons and ends as light.
EdgeSensitivity sensitivityFor(double storedThreshold) {
    const double t = storedThreshold;
    const double fromLight = std::abs(t);
    const double fromMedium = std::abs(threshold(EdgeSensitivity::medium) - t);
    const double fromFirm = std::abs(threshold(EdgeSensitivity::firm) - t);
    if (fromFirm < fromLight && fromFirm < fromMedium)
        return EdgeSensitivity::firm;
    if (fromMedium < fromLight)
        return EdgeSensitivity::medium;
    return EdgeSensitivity::light;
}

std::string percentText(double factor) {
    // The bound keeps factor * 100 within 1e17, which fits a long long; llround has no defined
    // result for NaN, infinity or numbers beyond that range.
    if (!std::isfinite(factor) || std::abs(factor) > 1e15)
        return "0";  // nothing a slider or a reader would take
    // std::llround rounds halves away from zero.
    return std::to_string(std::llround(factor * 100));
}

// Rounds to the nearest 0.05: 0.33 is 6.6 steps, becomes 7 steps, then 35 / 100 = 0.35. Dividing a
// whole number by 100 last gives the double closest to the decimal, where 7 * 0.05 would carry a
// small binary error.
double snappedSensitivity(double value) {
    const double steps = std::round(value / 0.05);
    return std::round(steps * 5) / 100;
}

ControlEdgesPaneModel::ControlEdgesPaneModel(QObject* parent) : QObject(parent) {}

ControlEdgesPaneModel::ControlEdgesPaneModel(platform::DefaultsStore& defaults,
                                             std::function<void()> applyEdgeSettings, QObject* parent)
    : QObject(parent), applyEdgeSettings_(std::move(applyEdgeSettings)) {
    bind(&defaults);
}

ControlEdgesPaneModel::~ControlEdgesPaneModel() = default;

// Must run before a model of this engine completes, since componentComplete looks the callbacks up
// once. The shared pointers let several models use one callback and keep it alive.
void ControlEdgesPaneModel::install(QQmlEngine& engine, EdgeSettingsApplier applier,
                                    HeldElsewhereReader heldElsewhere) {
    engine.setProperty(applierProperty,
                       QVariant::fromValue(std::make_shared<EdgeSettingsApplier>(std::move(applier))));
    engine.setProperty(heldElsewhereProperty,
                       QVariant::fromValue(std::make_shared<HeldElsewhereReader>(std::move(heldElsewhere))));
}

void ControlEdgesPaneModel::setHeldElsewhereReader(std::function<bool(const HotkeyCombo&)> reader) {
    heldElsewhereReader_ = std::move(reader);
    refreshHeldElsewhere();
}

void ControlEdgesPaneModel::refreshHeldElsewhere() {
    // Rows index this array by their enum value, so the values must stay within 0 to 2. Without a
    // reader all three count as not held.
    std::array<bool, 3> held{};
    if (heldElsewhereReader_)
        for (const ShortcutRow row : allShortcutRows)
            held[static_cast<size_t>(row)] = heldElsewhereReader_(comboFor(row));
    if (held == heldElsewhere_)
        return;
    heldElsewhere_ = held;
    Q_EMIT heldElsewhereChanged();
}

void ControlEdgesPaneModel::componentComplete() {
    QQmlEngine* engine = qmlEngine(this);
    // Without an engine nothing is bound, and comboFor answers with the default combos.
    if (!engine)
        return;
    const auto applier = engine->property(applierProperty).value<std::shared_ptr<EdgeSettingsApplier>>();
    // Both the pointer and the function inside it are tested, since install also accepts an empty
    // function.
    if (applier && *applier) {
        // pairing_ is read when the applier runs, so a pairing set later is the one passed on.
        applyEdgeSettings_ = [this, applier] { (*applier)(pairing_); };
    } else {
        log_.notice(
            "no edge settings applier is installed: a hotkey change applies when the model next reads");
    }
    const auto heldElsewhere = engine->property(heldElsewhereProperty).value<std::shared_ptr<HeldElsewhereReader>>();
    if (heldElsewhere && *heldElsewhere)
        heldElsewhereReader_ = [this, heldElsewhere](const HotkeyCombo& combo) {
            return (*heldElsewhere)(pairing_, combo);
        };
    if (platform::DefaultsStore* defaults = DesignModule::installedDefaults(*engine))
        bind(defaults);
    else
        log_.error("no defaults are installed: the pane shows the defaults");
    // Comes after bind because the combos it asks about are read from the bindings.
    refreshHeldElsewhere();
}

void ControlEdgesPaneModel::bind(platform::DefaultsStore* defaults) {
    defaults_ = defaults;
    for (const ShortcutRow row : allShortcutRows) {
        auto binding = std::make_unique<SettingBinding>();
        binding->setKey(keyOf(row));
        binding->setFallback(encodedText(defaultCombo(row)));
        binding->setStore(defaults);
        // Connected after the first read: the values the pane opens with change nothing.
        connect(binding.get(), &SettingBinding::valueChanged, this, &ControlEdgesPaneModel::hotkeyStored);
        // Replaces any earlier binding of this row, which destroys it along with its connection.
        hotkeys_[static_cast<size_t>(row)] = std::move(binding);
    }
    Q_EMIT hotkeysChanged();
}

// The held-elsewhere check comes last, so the reader is asked about the newly stored combos after
// the applier has returned.
void ControlEdgesPaneModel::hotkeyStored() {
    Q_EMIT hotkeysChanged();
    if (applyEdgeSettings_)
        applyEdgeSettings_();
    refreshHeldElsewhere();
}

void ControlEdgesPaneModel::setPairing(QObject* pairing) {
    if (pairing == pairing_)
        return;
    pairing_ = pairing;
    Q_EMIT pairingChanged();
    // The installed reader answers for a given pairing, so the flags may differ now even though no
    // combo changed.
    refreshHeldElsewhere();
}

HotkeyCombo ControlEdgesPaneModel::defaultCombo(ShortcutRow row) {
    switch (row) {
        case ShortcutRow::returnControl:
            return HotkeyCombo::defaultReturnPanic();
        case ShortcutRow::jump:
            return HotkeyCombo::defaultJump();
        case ShortcutRow::lock:
            return HotkeyCombo::defaultLock();
    }
    return HotkeyCombo::defaultReturnPanic();
}

// Falls back to the row's default when the row is unbound, its value is not text or the text does
// not decode, so callers always get a combo.
HotkeyCombo ControlEdgesPaneModel::comboFor(ShortcutRow row) const {
    const auto& binding = hotkeys_[static_cast<size_t>(row)];
    if (binding && binding->value().typeId() == QMetaType::QString) {
        if (auto combo = HotkeyCombo::fromEncoded(binding->value().toString().toStdString()))
            return *combo;
    }
    return defaultCombo(row);
}

// Leaves out the row's own combo, so recording the same one again is no conflict. The other rows
// count with their defaults when nothing usable is stored.
std::vector<HotkeyCombo> ControlEdgesPaneModel::takenCombos(ShortcutRow row) const {
    std::vector<HotkeyCombo> taken;
    for (const ShortcutRow other : allShortcutRows)
        if (other != row)
            taken.push_back(comboFor(other));
    return taken;
}

QStringList ControlEdgesPaneModel::encodedTaken(ShortcutRow row) const {
    QStringList encoded;
    for (const HotkeyCombo& combo : takenCombos(row))
        encoded << encodedText(combo);
    return encoded;
}

QString ControlEdgesPaneModel::defaultReturn() const {
    return encodedText(HotkeyCombo::defaultReturnPanic());
}

QString ControlEdgesPaneModel::defaultJump() const {
    return encodedText(HotkeyCombo::defaultJump());
}

QString ControlEdgesPaneModel::defaultLock() const {
    return encodedText(HotkeyCombo::defaultLock());
}

QString ControlEdgesPaneModel::sensitivityShown(const QVariant& storedThreshold) const {
    bool ok = false;
    const double stored = storedThreshold.toDouble(&ok);
    // A value that does not convert to a number shows as medium, while a convertible one shows its
    // nearest level: 0.2 reads "firm" though firm itself stores 0.25.
    const std::string_view raw = rawValue(sensitivityFor(ok ? stored : threshold(EdgeSensitivity::medium)));
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

double ControlEdgesPaneModel::thresholdFor(const QString& sensitivity) const {
    const auto known = EdgeSensitivityFromRaw(sensitivity.toStdString());
    // An unknown name gives medium's 0.12.
    return threshold(known.value_or(EdgeSensitivity::medium));
}

QString ControlEdgesPaneModel::trackpadCaption(double factor) const {
    return tr("How fast the cursor moves from the trackpad. Lower it if it feels too fast. %1%.")
        .arg(QString::fromStdString(percentText(factor)));
}

QString ControlEdgesPaneModel::scrollCaption(double factor) const {
    return tr("How far the remote Mac scrolls. Applies on the Mac being controlled. %1%.")
        .arg(QString::fromStdString(percentText(factor)));
}

}  // namespace ferrovel
