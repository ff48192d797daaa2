#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

#include <string_view>

#include "FerrovelApp/SettingsWindow/SettingsTabKind.h"

namespace ferrovel {

// The Settings window: its identifier and title.
struct SettingsWindowID {
    static constexpr std::string_view id = "settings";
    static constexpr std::string_view title = "Settings";
};

// The tabs as views read them: {name, title, symbol} in sidebar order.
class SettingsTabs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE QVariantList all() const;
};

}  // namespace ferrovel
