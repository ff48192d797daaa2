/*
 * Turns the pointer-lock button's state, one of three alternatives in a variant, into its texts
 * and into a map for the view. The singleton's methods build a state with the struct's factories
 * and flatten it at once through toVariant(), which also calls the two text methods. The map is a
 * snapshot with no link back to the state.
 */
#include "FerrovelApp/Panel/PointerLockButtonState.h"

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Panel/ChordSegments.h"

namespace ferrovel {
namespace {

constexpr const char* context = "PointerLockButtonState";

QString displayed(const std::string& chord) {
    return QString::fromStdString(ChordSegments::displayText(chord));
}

}  // namespace

QString PointerLockButtonState::helpText() const {
    if (const auto* lock = std::get_if<Lock>(&value))
        return localized(context, "Lock Pointer to This Mac (%1)", displayed(lock->chord));
    if (std::holds_alternative<Unlock>(value))
        return localized(context, "Unlock Pointer");
    // Only HeldBy is left after the two returns above; std::get would throw for anything else, so
    // a new alternative needs its own branch before this line.
    const auto& held = std::get<HeldBy>(value);
    const QString name = QString::fromStdString(held.name);
    // The name is passed twice, for %1 and %3, and the chord fills %2.
    return localized(context, "Held by %1. Press %2 on %3 to unlock.", name, displayed(held.chord), name);
}

QString PointerLockButtonState::accessibilityLabel() const {
    if (std::holds_alternative<Lock>(value))
        return localized(context, "Lock Pointer to This Mac");
    if (std::holds_alternative<Unlock>(value))
        return localized(context, "Unlock Pointer");
    return localized(context, "Unlock Pointer (held by %1)",
                     QString::fromStdString(std::get<HeldBy>(value).name));
}

QVariantMap PointerLockButtonState::toVariant() const {
    QVariantMap map;
    std::visit(
        [&](const auto& state) {
            using State = std::decay_t<decltype(state)>;
            // Stored as given, while the help text carries the form made by displayed().
            map[QStringLiteral("chord")] = QString::fromStdString(state.chord);
            // The branches must be chosen at compile time: Lock and Unlock have no name member, so
            // the last branch would not compile for them. Their maps have no name key.
            if constexpr (std::is_same_v<State, Lock>) {
                map[QStringLiteral("kind")] = QStringLiteral("lock");
            } else if constexpr (std::is_same_v<State, Unlock>) {
                map[QStringLiteral("kind")] = QStringLiteral("unlock");
            } else {
                map[QStringLiteral("kind")] = QStringLiteral("heldBy");
                map[QStringLiteral("name")] = QString::fromStdString(state.name);
            }
        },
        value);
    map[QStringLiteral("helpText")] = helpText();
    map[QStringLiteral("accessibilityLabel")] = accessibilityLabel();
    return map;
}

QVariantMap PointerLockStates::lock(const QString& chord) const {
    return PointerLockButtonState::lock(chord.toStdString()).toVariant();
}

QVariantMap PointerLockStates::unlock(const QString& chord) const {
    return PointerLockButtonState::unlock(chord.toStdString()).toVariant();
}

QVariantMap PointerLockStates::heldBy(const QString& name, const QString& chord) const {
    return PointerLockButtonState::heldBy(name.toStdString(), chord.toStdString()).toVariant();
}

}  // namespace ferrovel
