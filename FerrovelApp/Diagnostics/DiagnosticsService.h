#pragma once
// The user's crash-report mode and the anonymous install ID, both kept in the defaults, and the two
// notices through which the rest of the application talks to diagnostics.

#include <cstddef>
#include <string>

#include "FerrovelDiagnostics/Coordinator/ReportMode.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/NotificationCenter.h"

namespace ferrovel {

// Posted (no object) when the report mode was stored; observers read the new mode from the defaults.
inline constexpr const char* ferrovelReportModeChanged = "app.ferrovel.reportModeChanged";

namespace DiagnosticsService {

// The longest install ID kept as stored, in user-perceived characters.
constexpr size_t maxInstallIDCharacters = 128;

// The stored mode; ask when it is absent or none of "ask", "always" and "never".
ReportMode mode(const platform::DefaultsStore& defaults);
// Stores the mode's raw text, then posts ferrovelReportModeChanged (when a centre is given).
void setMode(ReportMode mode, platform::DefaultsStore& defaults, platform::NotificationCenter* notifications);
// The stored install ID when, trimmed, it is not empty and it holds at most 128 characters (returned
// untrimmed); otherwise a new upper-case UUID, stored and returned. Any thread.
std::string installID(platform::DefaultsStore& defaults);
// Stores a new upper-case UUID as the install ID. Any thread.
void resetInstallID(platform::DefaultsStore& defaults);

}  // namespace DiagnosticsService

}  // namespace ferrovel
