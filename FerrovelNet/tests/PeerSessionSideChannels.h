#pragma once
// The bulk and drive channel tests' share of the two-Mac harness: a pinned link brought to the
// session phase on both Macs, and the side channels closed before the harness lets the network go.
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Bulk/BulkReceiver.h"
#include "FerrovelNet/tests/PeerSessionHarness.h"
#include "platform/tests/TestFiles.h"

namespace ferrovel::sessiontest {

struct SideChannelLink {
    std::shared_ptr<PeerSession> dialer;   // Mac A's session of Mac B (origin outbound)
    std::shared_ptr<PeerSession> inbound;  // Mac B's session of Mac A
};

// Both Macs receive into folders of their own below `folder`.
inline void giveBulkRoots(TwoMacHarness& harness, const std::filesystem::path& folder) {
    harness.a.owner->setBulkRoots(folder / "a-received", folder / "a-pulls");
    harness.b.owner->setBulkRoots(folder / "b-received", folder / "b-pulls");
}

// A dials B; both sessions reach control-ready with one session ID and have taken in the peer's
// own capabilities message. Both then know the peer's capabilities as `capabilities` would have
// told them.
inline SideChannelLink establishLink(TwoMacHarness& harness, uint64_t peerCapabilities) {
    harness.listen(harness.b);
    SideChannelLink link;
    link.dialer = harness.dial(harness.a, harness.b);
    bool up = harness.pumpUntil([&] {
        link.inbound = harness.b.owner->session(harness.a.machineID);
        if (!link.inbound)
            return false;
        auto a = TwoMacHarness::snapshot(link.dialer);
        auto b = TwoMacHarness::snapshot(link.inbound);
        return a.controlChannelReady() && b.sessionControlEstablished() && a.sessionID != 0 &&
               a.sessionID == b.sessionID && a.peerKeyRole == PeerKeyRole::main &&
               a.capabilitiesReconciledThisEstablishment && b.capabilitiesReconciledThisEstablishment;
    });
    if (!up)
        return {};
    for (auto& session : {link.dialer, link.inbound})
        session->withLock([&](PeerSession::Core& core) { core.peerCapabilities = peerCapabilities; });
    return link;
}

// Stops both sessions' periodic tick. The side channels' tests run their own timers across tens of
// seconds of virtual time in which no heartbeat crosses the real loopback, so a live tick would
// declare the control link dead and reset the side channels with it.
inline void freezeTicks(const SideChannelLink& link) {
    for (const auto& session : {link.dialer, link.inbound}) {
        auto timer = session->withLock([](PeerSession::Core& core) { return core.timer; });
        if (timer)
            timer->cancel();
    }
}

inline std::shared_ptr<BulkChannel> bulkOf(const std::shared_ptr<PeerSession>& session) {
    return session->withLock([](PeerSession::Core& core) { return core.bulk.channel; });
}
inline std::shared_ptr<DriveChannel> driveOf(const std::shared_ptr<PeerSession>& session) {
    return session->withLock([](PeerSession::Core& core) { return core.drive.channel; });
}

// Cancels every session's bulk and drive connection and waits until each has closed, so none is
// released on the network's own thread when the harness shuts down.
inline void closeSideChannels(TwoMacHarness& harness) {
    std::vector<std::shared_ptr<platform::Connection>> connections;
    for (Mac* mac : {&harness.a, &harness.b}) {
        if (!mac->owner)
            continue;
        for (auto& session : mac->owner->sessions()) {
            auto [bulk, bulkConn, drive, driveConn] = session->withLock([](PeerSession::Core& core) {
                return std::tuple{core.bulk.channel, core.bulk.connection, core.drive.channel,
                                  core.drive.connection};
            });
            if (bulk)
                bulk->cancel();
            if (drive)
                drive->cancel();
            for (auto& c : {bulkConn, driveConn})
                if (c) {
                    c->cancel();
                    connections.push_back(c);
                }
        }
    }
    harness.pumpUntil([&] {
        for (auto& c : connections)
            if (!TwoMacHarness::closed(c))
                return false;
        return true;
    });
}

}  // namespace ferrovel::sessiontest
