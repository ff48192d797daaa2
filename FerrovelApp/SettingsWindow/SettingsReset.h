#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QQmlEngine;

namespace ferrovel {

// The Settings window's "Reset to Defaults" as its view calls it: the pane's keys removed from the
// defaults the engine was given, with General's appearance applied to the engine's look and its
// notice posted where the composition root installed.
class SettingsReset : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    using Post = std::function<void(const std::string& notification)>;

    explicit SettingsReset(QObject* parent = nullptr);

    static void install(QQmlEngine& engine, Post post);

    // Whether the pane, by its name ("general" ...), has stored settings to reset.
    Q_INVOKABLE bool hasKeys(const QString& tab) const;
    Q_INVOKABLE void reset(const QString& tab);
};

}  // namespace ferrovel
