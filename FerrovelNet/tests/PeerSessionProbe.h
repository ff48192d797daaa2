#pragma once
// For tests of the session's handlers: a session of Mac B for Mac A whose control channel is a real
// loopback TLS connection that the test holds the far end of, so every message the session sends is
// seen; a sink that records what the session asked of this Mac; and lookups in captured log lines.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "FerrovelSecurityTransport/Trust/PinVerification.h"
#include "FerrovelNet/tests/PeerSessionRecordingSink.h"

namespace ferrovel::sessiontest {


// True when a captured line at `level` contains `text`.
inline bool loggedAt(const platform::LogCapture& log, platform::LogLevel level, std::string_view text) {
    std::string marker = std::string(" ") + std::string(platform::logLevelName(level)) + " [";
    for (auto& line : log.lines())
        if (line.find(marker) != std::string::npos && line.find(text) != std::string::npos)
            return true;
    return false;
}

// Mac A's end of a control connection into Mac B's listener; B adopts it into its session for A.
class ControlProbe {
public:
    explicit ControlProbe(TwoMacHarness& harness) : ControlProbe(harness, 0x5e55, true) {}
    // A connection of the given session ID; `listen` starts Mac B's listener first (once per test).
    ControlProbe(TwoMacHarness& harness, uint64_t sessionID, bool listen) : harness_(harness) {
        if (listen)
            harness.listen(harness.b);
        auto tls = testsupport::pinnedTlsOptions(harness.a.identity, harness.b.identity.fingerprint,
                                                 *harness.queues);
        channel_ = ControlChannel::make(*harness.network,
                                        platform::NetworkEndpoint::hostPort("127.0.0.1", harness.b.port()),
                                        tls, *harness.queues);
        channel_->start([this](const ControlMessage& message) {
            std::lock_guard lock(mutex_);
            received_.push_back(message);
        });
        channel_->sendPurpose(SessionPurpose::control, sessionID);
    }
    ~ControlProbe() {
        channel_->cancel();
        harness_.pumpUntil([&] { return TwoMacHarness::closed(channel_->connection()); });
    }

    // Mac B's session for Mac A once its control channel is established, else null.
    std::shared_ptr<PeerSession> establishedSession() {
        bool ok = harness_.pumpUntil([&] {
            auto session = harness_.b.owner->session(harness_.a.machineID);
            return session && TwoMacHarness::snapshot(session).sessionControlEstablished() &&
                   count<control::Hello>();
        });
        return ok ? harness_.b.owner->session(harness_.a.machineID) : nullptr;
    }

    // How many messages of that kind arrived so far.
    template <typename Kind>
    int count() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& message : received_)
            n += std::holds_alternative<Kind>(message.payload);
        return n;
    }
    // Sends as Mac A would on this connection.
    void send(const ControlMessage& message) { channel_->send(message); }
    std::vector<ControlMessage> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Lets every send of the session reach the probe: a marker message sent last must arrive.
    void drain(const std::shared_ptr<PeerSession>& session) {
        auto control = TwoMacHarness::snapshot(session).control;
        int before = count<control::Heartbeat>();
        control->send(ControlMessage(control::Heartbeat{0xd1a1}));
        harness_.pumpUntil([&] { return count<control::Heartbeat>() > before; });
    }

private:
    TwoMacHarness& harness_;
    std::shared_ptr<ControlChannel> channel_;
    std::mutex mutex_;
    std::vector<ControlMessage> received_;
};

}  // namespace ferrovel::sessiontest
