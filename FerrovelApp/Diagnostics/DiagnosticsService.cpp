/*
 * Keeps the report mode and the install ID in the defaults and repairs unusable values as they are
 * read. An unknown mode is only read as ask, while an unusable ID is replaced in the store. One
 * process-wide lock covers each use of the ID.
 */
#include "FerrovelApp/Diagnostics/DiagnosticsService.h"

#include <mutex>
#include <optional>

#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel::DiagnosticsService {

namespace {

// Every read or reset of the install ID, in every thread, one at a time.
std::mutex& installIDLock() {
    static std::mutex lock;
    return lock;
}

// Trimming applies to the emptiness test only; surrounding spaces count towards the limit.
bool isUsableInstallID(const std::string& stored) {
    return !UnicodeText::trimmingWhiteSpace(stored).empty() &&
           UnicodeText::characterCount(stored) <= maxInstallIDCharacters;
}

}  // namespace

ReportMode mode(const platform::DefaultsStore& defaults) {
    const std::optional<std::string> stored = defaults.stringForKey(SettingsKey::crashReportMode);
    return stored ? ReportModeFromRaw(*stored).value_or(ReportMode::ask) : ReportMode::ask;
}

void setMode(ReportMode mode, platform::DefaultsStore& defaults,
             platform::NotificationCenter* notifications) {
    // Stored before the notice is posted, since observers read the mode back from the defaults.
    defaults.set(SettingsKey::crashReportMode, platform::DefaultsValue(std::string(rawValue(mode))));
    if (notifications)
        notifications->post(ferrovelReportModeChanged);
}

std::string installID(platform::DefaultsStore& defaults) {
    // Held across the read and the write, so two first callers get the same ID instead of each
    // storing its own.
    std::lock_guard guard(installIDLock());
    if (const auto stored = defaults.stringForKey(SettingsKey::reportInstallID);
        stored && isUsableInstallID(*stored))
        return *stored;
    std::string fresh = UUID::random().uuidString();
    defaults.set(SettingsKey::reportInstallID, platform::DefaultsValue(fresh));
    return fresh;
}

void resetInstallID(platform::DefaultsStore& defaults) {
    std::lock_guard guard(installIDLock());
    defaults.set(SettingsKey::reportInstallID, platform::DefaultsValue(UUID::random().uuidString()));
}

}  // namespace ferrovel::DiagnosticsService
