// Two Macs over loopback with live queues: Mac A's peer session drives Mac B, whose owner hands every
// effect to B's real remote control sink over an event system the test chooses. A's connections to B
// go through a TCP relay, so a test can cut the link in front of B.
#pragma once
#include <memory>
#include <string>

#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/TcpRelay.h"

namespace ferrovel::sinktest {

class TwoMacSinkRig {
public:
    sessiontest::TwoMacHarness harness{true};
    std::shared_ptr<platform::EventSystem> eventsB;
    std::shared_ptr<RemoteControlSink> sinkB;
    std::unique_ptr<testsupport::TcpRelay> relay;
    std::shared_ptr<PeerSession> dialer;   // A's session of B
    std::shared_ptr<PeerSession> inbound;  // B's session of A

    // B's sink over eventsB, with B's displays from its event system; topology null: the live one.
    explicit TwoMacSinkRig(std::shared_ptr<platform::EventSystem> events,
                           std::shared_ptr<DisplayTopologyProviding> topology = nullptr)
        : eventsB(std::move(events)) {
        RemoteControlSink::Parts parts;
        parts.queues = harness.queues;
        parts.events = eventsB;
        parts.power = platform::PowerManager::make();
        parts.defaults = std::make_shared<platform::InMemoryDefaultsStore>();
        parts.selfMachineID = harness.b.machineID;
        parts.topology = std::move(topology);
        sinkB = RemoteControlSink::make(std::move(parts));
        harness.b.owner->setSink(sinkB);
    }
    ~TwoMacSinkRig() {
        // B's capture stops while the queues still run: B's session holds B's sink past their shutdown.
        if (sinkB && sinkB->capture())
            sinkB->capture()->stop();
        harness.shutDown();
        relay.reset();
        sinkB.reset();
    }

    // A dials B through the relay; true once both sessions are input-ready with their motion keys.
    bool connect() {
        harness.listen(harness.b);
        relay = std::make_unique<testsupport::TcpRelay>(harness.b.port());
        dialer = PeerSession::make(
            harness.b.machineID,
            PeerSession::Origin::outbound(platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port())),
            DeviceRole::host, nullptr, harness.a.owner);
        harness.a.owner->registerSession(dialer);
        dialer->start();
        return harness.pumpUntil(
            [&] {
                inbound = harness.b.owner->session(harness.a.machineID);
                auto ready = [](const std::shared_ptr<PeerSession>& session) {
                    auto core = sessiontest::TwoMacHarness::snapshot(session);
                    return core.inputReady() && core.sealer.has_value();
                };
                return inbound && ready(dialer) && ready(inbound);
            },
            std::chrono::seconds(20));
    }

    // A takes control of B entering at the point, as A's edge crossing does.
    void cross(Point entry) {
        dialer->applyControlInput(ControlInput::edgeCross(entry), false, ControlFeedOrigin::ordinary());
    }
    void send(const platform::InputEvent& event) {
        dialer->sendOutgoingInput(EventCodec::encode(event), false);
    }
    // A's motion sums of the current epoch, in 1/256 point.
    std::pair<int64_t, int64_t> sums() {
        auto core = sessiontest::TwoMacHarness::snapshot(dialer);
        return {core.cumulativeDX, core.cumulativeDY};
    }
};

}  // namespace ferrovel::sinktest
