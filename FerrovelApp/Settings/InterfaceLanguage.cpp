#include "FerrovelApp/Settings/InterfaceLanguage.h"

#include <QDir>
#include <QLocale>
#include <QTranslator>

#include <algorithm>

#include "FerrovelApp/SettingsWindow/SettingsResetPlan.h"

namespace ferrovel::InterfaceLanguage {
namespace {

const QString prefix = QStringLiteral("ferrovel_");
const QString suffix = QStringLiteral(".qm");

}  // namespace

std::vector<std::string> shippedLocalizations(const QString& folder) {
    std::vector<std::string> codes;
    for (const QString& name : QDir(folder).entryList({prefix + "*" + suffix}, QDir::Files)) {
        const QString code = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!code.isEmpty())
            codes.push_back(code.toStdString());
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::optional<std::string> overrideLanguage(const platform::DefaultsStore& defaults) {
    const auto languages = defaults.arrayForKey(SettingsResetPlan::interfaceLanguageOverride);
    if (!languages || languages->empty())
        return std::nullopt;
    const std::string* first = languages->front().asString();
    if (!first || first->empty())
        return std::nullopt;
    return *first;
}

bool load(QTranslator& translator, const platform::DefaultsStore& defaults, const QString& folder) {
    if (const auto language = overrideLanguage(defaults)) {
        const QString code = QString::fromStdString(*language);
        const auto shipped = shippedLocalizations(folder);
        if (std::find(shipped.begin(), shipped.end(), *language) != shipped.end() &&
            translator.load(prefix + code + suffix, folder))
            return true;
    }
    return translator.load(QLocale::system(), QStringLiteral("ferrovel"), QStringLiteral("_"), folder);
}

}  // namespace ferrovel::InterfaceLanguage
