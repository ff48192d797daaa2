#include "FerrovelSecurityTransport/Handshake/HandshakeLog.h"

#include <cstdio>
#include <mutex>

namespace ferrovel {
namespace {
std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}
SecurityLogSink& sinkSlot() {
    static SecurityLogSink sink;
    return sink;
}
const char* levelName(SecurityLogLevel level) {
    switch (level) {
        case SecurityLogLevel::debug: return "debug";
        case SecurityLogLevel::info: return "info";
        case SecurityLogLevel::standard: return "default";
        case SecurityLogLevel::error: return "error";
    }
    return "default";
}
constexpr const char* category = "security-handshake";
}  // namespace

void handshakeLog(SecurityLogLevel level, const std::string& message) {
    SecurityLogSink sink;
    {
        std::lock_guard guard(sinkLock());
        sink = sinkSlot();
    }
    if (sink) {
        sink(level, category, message);
        return;
    }
    std::fprintf(stderr, "app.ferrovel [%s] %s: %s\n", category, levelName(level), message.c_str());
}

SecurityLogSink setHandshakeLogSink(SecurityLogSink sink) {
    std::lock_guard guard(sinkLock());
    auto old = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return old;
}

}  // namespace ferrovel
