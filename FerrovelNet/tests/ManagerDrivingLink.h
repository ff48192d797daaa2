#pragma once
// Mac A of a ManagerHarness on manual queues dials Mac B and drives it: both sessions input-ready with
// their motion keys installed, A's control remote and B controlled by A, and, when asked, A's UDP
// motion path proven. Virtual time stands still while the handshakes run, however slowly; it moves
// past the wait for UDP, and in small steps while the probes are answered.
#include <memory>
#include <optional>

#include "FerrovelNet/tests/ManagerHarness.h"

namespace ferrovel::managertest {

struct DrivingLink {
    std::shared_ptr<PeerSession> driving;  // A's session toward B
    std::shared_ptr<PeerSession> driven;   // B's session toward A

    static PeerSession::Core snapshot(const std::shared_ptr<PeerSession>& session) {
        return session->withLock([](PeerSession::Core& core) { return core; });
    }
};

// None when a step does not happen within its bound.
inline std::optional<DrivingLink> linkAndDrive(ManagerHarness& h, bool proveUdp) {
    auto& a = h.a();
    auto& b = h.b();
    DrivingLink link;
    a.manager->connect(b.machineID, b.endpoint(), std::nullopt);
    auto readyOrWaiting = [](const std::shared_ptr<PeerSession>& session) {
        auto core = DrivingLink::snapshot(session);
        return core.inputReady() || core.inputReadyUdpWaitPending();
    };
    if (!h.pumpUntil([&] {
            link.driving = a.manager->session(b.machineID);
            link.driven = b.manager->session(a.machineID);
            return link.driving && link.driven && readyOrWaiting(link.driving) && readyOrWaiting(link.driven);
        }))
        return std::nullopt;
    h.manual->advance(PeerSession::udpWaitNanos);
    auto keyedAndReady = [](const std::shared_ptr<PeerSession>& session) {
        auto core = DrivingLink::snapshot(session);
        return core.inputReady() && core.sealer.has_value();
    };
    if (!h.pumpUntil([&] { return keyedAndReady(link.driving) && keyedAndReady(link.driven); }))
        return std::nullopt;
    a.manager->edge(b.machineID, ControlInput::edgeCross(Point{0, 0}));
    if (!h.pumpUntil([&] {
            return DrivingLink::snapshot(link.driving).controlOwnership.isRemote() &&
                   DrivingLink::snapshot(link.driven).controlledBy == a.machineID;
        }))
        return std::nullopt;
    // The claim started a fresh motion stream; its datagrams go once the path answers its probes.
    if (proveUdp && !h.pumpUntil([&] {
            h.manual->advance(5'000'000);
            return DrivingLink::snapshot(link.driving).motionUdpReady;
        }))
        return std::nullopt;
    return link;
}

}  // namespace ferrovel::managertest
