#pragma once
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/Defaults.h"

class QTranslator;

// The application's interface language: the translations it ships and the per-application override
// the General pane stores, read once at launch.
namespace ferrovel::InterfaceLanguage {

// Where the translations are compiled in, one "ferrovel_<code>.qm" each.
inline constexpr const char* translationsFolder = ":/i18n";

// The codes of the translations in a folder, ascending.
std::vector<std::string> shippedLocalizations(const QString& folder);
// The language the override asks for: the first text stored under "AppleLanguages"; none when the
// override is absent, empty or not a list of texts.
std::optional<std::string> overrideLanguage(const platform::DefaultsStore& defaults);
// Loads into `translator` the override's translation when it ships, else the best one for the
// system's languages. Returns whether one was loaded; the caller installs it.
bool load(QTranslator& translator, const platform::DefaultsStore& defaults, const QString& folder);

}  // namespace ferrovel::InterfaceLanguage
