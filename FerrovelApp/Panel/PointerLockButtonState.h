#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <string>
#include <variant>

namespace ferrovel {

// What the pointer-lock button offers: to lock the pointer to this Mac, to unlock it, or nothing
// while another Mac holds the lock. `chord` is the lock hotkey as displayed.
struct PointerLockButtonState {
    struct Lock {
        std::string chord;
        bool operator==(const Lock&) const = default;
    };
    struct Unlock {
        std::string chord;
        bool operator==(const Unlock&) const = default;
    };
    struct HeldBy {
        std::string name;
        std::string chord;
        bool operator==(const HeldBy&) const = default;
    };
    std::variant<Lock, Unlock, HeldBy> value;
    bool operator==(const PointerLockButtonState&) const = default;

    static PointerLockButtonState lock(std::string chord) { return {Lock{std::move(chord)}}; }
    static PointerLockButtonState unlock(std::string chord) { return {Unlock{std::move(chord)}}; }
    static PointerLockButtonState heldBy(std::string name, std::string chord) {
        return {HeldBy{std::move(name), std::move(chord)}};
    }

    // The tooltip, localized.
    QString helpText() const;
    // The accessibility label, localized.
    QString accessibilityLabel() const;
    // What the button view reads: {kind: "lock", "unlock" or "heldBy", name, chord, helpText,
    // accessibilityLabel}.
    QVariantMap toVariant() const;
};

// Makes button states for views and fixtures.
class PointerLockStates : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PointerLock)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QVariantMap lock(const QString& chord) const;
    Q_INVOKABLE QVariantMap unlock(const QString& chord) const;
    Q_INVOKABLE QVariantMap heldBy(const QString& name, const QString& chord) const;
};

}  // namespace ferrovel
