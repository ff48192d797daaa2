/*
 * Pushes this Mac's state from the shared core over the registered sessions, and files what peers
 * send back about waking them. The login-window key takes two steps: the setter stores it and
 * prompts the sessions, and loginWindowKeyAnnouncement works out the bytes for one peer.
 */
#include "FerrovelNet/Manager/ManagerAnnouncements.h"

#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerAnnouncements::publishLocalWakeEndpoints() {
    std::vector<WireWakeEndpoint> endpoints;
    if (wakeFeatureEnabled())
        endpoints = localWakeEndpoints();
    // Runs for an empty list too; skipping it would leave peers with endpoints sent earlier.
    for (const auto& session : core().sessions.sessions())
        session->sendWakeEndpointsIfCapable(endpoints);
}

std::optional<StoredWakeEndpoints> ManagerAnnouncements::wakeEndpoints(const PinnedPeer& pin) {
    auto store = core().args.wakeEndpointStore;
    return store ? store->value(pin) : std::nullopt;
}

void ManagerAnnouncements::storePeerWakeEndpoints(const std::vector<WireWakeEndpoint>& endpoints,
                                                  const std::string& peerMachineID) {
    auto& c = core();
    // A missing pin store counts as no pin. The store is keyed by the pin, not the machine ID, so
    // without one there is nothing to file under.
    auto pin = c.args.pinStore ? c.args.pinStore->pinnedPeer(peerMachineID) : std::nullopt;
    if (!pin) {
        announceLog_.error("drop wakeEndpoints for peer with no pin \u2014 fail closed");
        return;
    }
    if (c.args.wakeEndpointStore)
        c.args.wakeEndpointStore->replace(*pin, endpoints);
}

void ManagerAnnouncements::refreshAdvertisedCapabilities() {
    for (const auto& session : core().sessions.sessions())
        session->readvertiseCapabilities();
}

void ManagerAnnouncements::setLoginWindowKey(std::optional<TLSFingerprint> fingerprint,
                                             std::set<std::string> allowed) {
    // Stored before the loop, so a session prompted below can't pick up the previous identity.
    core().loginWindowAnnouncement.set({std::move(fingerprint), std::move(allowed)});
    for (const auto& session : core().sessions.sessions())
        session->sendLoginWindowKeyIfCapable();
}

// With a fingerprint set and only A allowed, A gets its bytes and B gets empty bytes; with no
// fingerprint both get empty bytes.
std::optional<Bytes> ManagerAnnouncements::loginWindowKeyAnnouncement(const std::string& peerMachineID) {
    auto& c = core();
    if (c.withheldCapabilities.load() & CapabilityFlags::loginWindowKey)
        return std::nullopt;
    auto announcement = c.loginWindowAnnouncement.get();
    if (announcement.fingerprint && announcement.allowed.count(peerMachineID))
        return announcement.fingerprint->bytes;
    return Bytes{};
}

}  // namespace ferrovel
