#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// One setting of the defaults database as a value a control binds to. `value` is what the store
// holds for `key` (stored, else registered), else `fallback`; writing it stores it at once. A change
// made anywhere else (a pane, a reset, another Mac) reaches `value` on the GUI thread.
class SettingBinding : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY keyChanged)
    Q_PROPERTY(QVariant fallback READ fallback WRITE setFallback NOTIFY fallbackChanged)
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)

public:
    explicit SettingBinding(QObject* parent = nullptr);
    ~SettingBinding() override;

    // The store it reads and writes. A binding made by QML takes the one installed on its engine.
    void setStore(platform::DefaultsStore* store);

    QString key() const { return key_; }
    void setKey(const QString& key);
    QVariant fallback() const { return fallback_; }
    void setFallback(const QVariant& fallback);
    QVariant value() const { return value_; }
    // Stores the value; one the store cannot hold is refused (logged) and nothing changes.
    void setValue(const QVariant& value);
    // Removes the stored value, so the registered one shows through again.
    Q_INVOKABLE void reset();

    // Takes the engine's store as soon as it is made, so what binds to `value` first reads the
    // stored value, not the fallback.
    void classBegin() override;
    void componentComplete() override;

    // How a stored value reads in QML, and back; nothing for what the store cannot hold.
    static QVariant toVariant(const platform::DefaultsValue& value);
    static std::optional<platform::DefaultsValue> fromVariant(const QVariant& value);

signals:
    void keyChanged();
    void fallbackChanged();
    void valueChanged();

private:
    struct Link;
    void observe();
    void reload();

    platform::DefaultsStore* store_ = nullptr;
    QString key_;
    QVariant fallback_;
    QVariant value_;
    std::shared_ptr<Link> link_;
    platform::DefaultsObservation observation_;
};

}  // namespace ferrovel
