#pragma once
#include <string>

#include "FerrovelSecurityTransport/Log/SecurityLog.h"

namespace ferrovel {

// One line of the "app.ferrovel" log, category "security-handshake".
void handshakeLog(SecurityLogLevel level, const std::string& message);
// Replaces where these lines go (stderr by default); an empty sink restores stderr. Gives the old sink.
SecurityLogSink setHandshakeLogSink(SecurityLogSink sink);

}  // namespace ferrovel
