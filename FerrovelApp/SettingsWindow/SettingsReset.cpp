#include "FerrovelApp/SettingsWindow/SettingsReset.h"

#include <QQmlEngine>
#include <QVariant>

#include <memory>

#include "FerrovelApp/Design/Appearance.h"
#include "FerrovelApp/Design/DesignModule.h"
#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"
#include "platform/Log/Logger.h"

Q_DECLARE_METATYPE(std::shared_ptr<ferrovel::SettingsReset::Post>)

namespace ferrovel {
namespace {

constexpr const char* postProperty = "_ferrovelSettingsResetPost";

std::optional<SettingsTab> tabNamed(const QString& tab) {
    return settingsTabNamed(tab.toStdString());
}

}  // namespace

SettingsReset::SettingsReset(QObject* parent) : QObject(parent) {}

void SettingsReset::install(QQmlEngine& engine, Post post) {
    engine.setProperty(postProperty, QVariant::fromValue(std::make_shared<Post>(std::move(post))));
}

bool SettingsReset::hasKeys(const QString& tab) const {
    const std::optional<SettingsTab> known = tabNamed(tab);
    return known && !SettingsResetPlan::keys(*known).empty();
}

void SettingsReset::reset(const QString& tab) {
    const std::optional<SettingsTab> known = tabNamed(tab);
    QQmlEngine* engine = qmlEngine(this);
    platform::DefaultsStore* defaults = engine ? DesignModule::installedDefaults(*engine) : nullptr;
    if (!known || !defaults) {
        platform::Logger("app.ferrovel.app", "settings")
            .error("reset of {}: {}", tab.toStdString(),
                   known ? "no defaults are installed" : "no such pane");
        return;
    }
    Appearance* appearance = DesignModule::installedAppearance(*engine);
    const auto post = engine->property(postProperty).value<std::shared_ptr<Post>>();
    SettingsResetPlan::reset(
        *known, *defaults,
        [appearance](const std::string& text) {
            if (appearance)
                appearance->applySetting(QString::fromStdString(text));
        },
        [post](const std::string& notification) {
            if (post && *post)
                (*post)(notification);
        });
}

}  // namespace ferrovel
