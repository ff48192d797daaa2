// What the session learns about the Mac at the other end beyond its messages: the features it
// supports, the login-window key it announces, and its unpair.
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "FerrovelNet/Power/WakeEndpointStore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

bool PeerSessionCore::storePeerCapabilities(uint64_t flags) {
    // A login-window session can never enable more than its allowed few, whatever the peer claims.
    if (peerKeyRole == PeerKeyRole::loginWindow)
        flags &= CapabilityFlags::loginWindowSessionAllowed;
    uint64_t old = peerCapabilities;
    bool reconciledBefore = capabilitiesReconciledThisEstablishment;
    peerCapabilities = flags;
    capabilitiesReconciledThisEstablishment = true;
    return flags != old || !reconciledBefore;
}

std::pair<std::string, uint64_t> PeerSession::peerAndCapabilities() {
    return withLock([](Core& core) { return std::pair{core.peerID, core.peerCapabilities}; });
}

std::shared_ptr<ControlChannel> PeerSession::establishedControlFor(uint64_t flag) {
    return withLock([&](Core& core) -> std::shared_ptr<ControlChannel> {
        bool established = core.phase == Phase::session && core.sessionControlEstablished();
        if (!established || !CapabilityFlags::supports(core.peerCapabilities, flag))
            return nullptr;
        return core.control;
    });
}

void PeerSession::reconcileCapabilities(const control::Capabilities& message) {
    bool sendsDue = withLock([&](Core& core) { return core.storePeerCapabilities(message.flags); });
    auto [peerID, stored] = peerAndCapabilities();
    auto manager = manager_.lock();
    dialBulkIfCapable(stored);
    dialDriveIfCapable(stored);
    if (sendsDue) {
        publishArrangementIfChanged();
        if (manager) {
            std::vector<WireWakeEndpoint> endpoints;
            if (manager->wakeFeatureEnabled())
                endpoints = manager->localWakeEndpoints();
            sendWakeEndpointsIfCapable(endpoints);
        }
        sendMeshRosterIfCapable();
        if (manager) {
            auto settings = manager->meshSettingsSnapshot();
            if (settings && !settings->entries.empty())
                sendMeshSettingsIfCapable(*settings);
        }
        sendLoginWindowKeyIfCapable();
    }
    if (manager) {
        if (auto coordinator = manager->meshCoordinator())
            coordinator->sessionConnected(peerID,
                                          CapabilityFlags::supports(stored, CapabilityFlags::meshSleepSync));
    }
}

void PeerSession::sendWakeEndpointsIfCapable(const std::vector<WireWakeEndpoint>& endpoints) {
    if (auto control = establishedControlFor(CapabilityFlags::wakeOnLAN))
        control->send(ControlMessage(control::WakeEndpoints{endpoints}));
}

void PeerSession::sendMeshRosterIfCapable() {
    auto manager = ownerRole<MeshRole>();
    if (!manager)
        return;
    // Compared and recorded in one lock section, so two concurrent senders send a member set once. The send
    // itself follows the lock, so a sender may send an older set after another sender's newer one: after
    // its send each sender looks again, and sends the current set when another recorded a set since or the
    // pins moved on. The last roster the peer hears is then the set recorded last.
    std::optional<std::set<std::string>> sent;
    for (;;) {
        auto members = manager->pinnedMachineIDs();
        auto control = withLock([&](Core& core) -> std::shared_ptr<ControlChannel> {
            if (core.phase != Phase::session ||
                !CapabilityFlags::supports(core.peerCapabilities, CapabilityFlags::meshIntroduction))
                return nullptr;
            const bool overtaken = sent && core.lastMeshRosterSent != sent;
            if (!MeshIntroductionPolicy::rosterToSend(members, core.lastMeshRosterSent) && !overtaken)
                return nullptr;
            core.lastMeshRosterSent = members;
            return core.control;
        });
        if (!control || control->isClosed())
            return;
        control->send(ControlMessage(control::MeshRoster{manager->currentMeshRoster(members)}));
        sent = std::move(members);
    }
}

void PeerSession::sendMeshSettingsIfCapable(const MeshSettingsDocument& document) {
    if (auto control = establishedControlFor(CapabilityFlags::meshSettings))
        control->send(ControlMessage(control::MeshSettings{document}));
}

void PeerSession::sendNetworkContextIfChanged(const NetworkLinkContext& context) {
    auto control = withLock([&](Core& core) -> std::shared_ptr<ControlChannel> {
        if (core.phase != Phase::session || !core.control || !core.takeNetworkContextToSend(context))
            return nullptr;
        return core.control;
    });
    if (control)
        control->send(ControlMessage(control::NetworkContext{context}));
}

void PeerSession::sendLoginWindowKeyIfCapable() {
    auto manager = ownerRole<PairingRole>();
    auto control = establishedControlFor(CapabilityFlags::loginWindowKey);
    if (!manager || !control)
        return;
    // The key is only for a peer that proved its main identity on this link.
    auto [peerID, role] = withLock([](Core& core) { return std::pair{core.peerID, core.peerKeyRole}; });
    if (role != PeerKeyRole::main)
        return;
    if (auto fingerprint = manager->loginWindowKeyAnnouncement(peerID))
        control->send(ControlMessage(control::LoginWindowKey{*fingerprint}));
}

bool PeerSession::isKeyPinnedToAnotherMac(const Bytes& key) {
    auto peerID = withLock([](Core& core) { return core.peerID; });
    TLSFingerprint fingerprint{key};
    for (auto* store : {cfg_.pinStore.get(), cfg_.loginWindowPins.get()}) {
        if (!store)
            continue;
        auto owner = store->machineID(fingerprint);
        if (owner && *owner != peerID)
            return true;
    }
    return false;
}

void PeerSession::handleLoginWindowKey(const control::LoginWindowKey& message) {
    if (!cfg_.loginWindowPins)
        return;
    auto [peerID, role] = withLock([](Core& core) { return std::pair{core.peerID, core.peerKeyRole}; });
    auto refuse = [this] {
        log_.error(
            "ignored a login-window key (wrong sender, malformed, or another Mac's key) — fail closed");
    };
    auto mainPin = cfg_.pinStore ? cfg_.pinStore->pinnedPeer(peerID) : std::nullopt;
    // The key must arrive over the peer's main identity.
    if (!mainPin || role == PeerKeyRole::loginWindow)
        return refuse();
    if (message.fingerprint.empty()) {
        cfg_.loginWindowPins->remove(peerID);
        return;
    }
    if (message.fingerprint.size() != 32 || message.fingerprint == mainPin->fingerprint.bytes ||
        isKeyPinnedToAnotherMac(message.fingerprint))
        return refuse();
    cfg_.loginWindowPins->add({peerID, TLSFingerprint{message.fingerprint}, mainPin->deviceName});
    log_.notice("pinned the login-window key of a paired Mac");
}

void PeerSession::handleUnpair(const control::Unpair&) {
    log_.notice("peer sent unpair — forgetting + tearing down (no reconnect)");
    auto peerID = withLock([](Core& core) { return core.peerID; });
    if (auto manager = manager_.lock()) {
        if (auto store = manager->wakeEndpointStore())
            store->revoke(peerID);
        if (manager->removePeerScreenEntries(peerID))
            manager->refreshMeshConfiguration();
        manager->forgetLayoutMemory(peerID);
        // Removing the peer's pin is up to the receiver; the session leaves the pin stores alone.
        if (auto onPeerUnpaired = manager->onPeerUnpaired())
            onPeerUnpaired(peerID);
    }
    retire();
}

}  // namespace ferrovel
