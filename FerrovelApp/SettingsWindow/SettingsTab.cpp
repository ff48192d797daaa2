/*
 * Turns the pane table into a list of maps that QML can read, one map per pane in the table's
 * order.
 */
#include "FerrovelApp/SettingsWindow/SettingsTab.h"

#include <QVariantMap>

namespace ferrovel {

QVariantList SettingsTabs::all() const {
    QVariantList tabs;
    for (SettingsTab tab : allSettingsTabs) {
        // A string_view need not end in a null, so its length is passed along.
        const auto text = [](std::string_view value) {
            return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
        };
        tabs.append(QVariantMap{{QStringLiteral("name"), text(settingsTabName(tab))},
                                {QStringLiteral("title"), title(tab)},
                                {QStringLiteral("symbol"), text(symbol(tab))}});
    }
    return tabs;
}

}  // namespace ferrovel
