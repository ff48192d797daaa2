#pragma once
#include <functional>
#include <string>

namespace ferrovel {

enum class SecurityLogLevel { debug, info, standard, error };

// One line of the "app.ferrovel.net" log: a category ("pinstore", "identity") and the message.
using SecurityLogSink = std::function<void(SecurityLogLevel, const std::string& category, const std::string& message)>;

void securityLog(SecurityLogLevel level, const char* category, const std::string& message);
// Replaces where lines go (stderr by default); an empty sink restores stderr. Gives the old sink.
SecurityLogSink setSecurityLogSink(SecurityLogSink sink);

}  // namespace ferrovel
