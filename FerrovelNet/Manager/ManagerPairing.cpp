#include "FerrovelNet/Manager/ManagerPairing.h"

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/AdvertisedCapabilities.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

void ManagerPairing::setWithheldCapabilities(uint64_t withheld) {
    core().withheldCapabilities = withheld;
}

uint64_t ManagerPairing::withheldCapabilities() {
    return core().withheldCapabilities.load();
}

uint64_t ManagerPairing::advertisedCapabilities() {
    return AdvertisedCapabilities::minus(core().withheldCapabilities.load());
}

// A manager that keeps no login-window key withholds it.
std::optional<Bytes> ManagerPairing::loginWindowKeyAnnouncement(const std::string&) {
    return std::nullopt;
}

std::shared_ptr<UnpairTombstoneBook> ManagerPairing::unpairTombstones() {
    return core().args.unpairTombstones;
}

// Without the re-keying of the registry, a session that finished pairing cannot move to its verified
// key; it ends with notification rather than act under the provisional one.
void ManagerPairing::adoptPinVerifiedSession(const std::shared_ptr<PeerSession>& session, const std::string&,
                                             const std::string&) {
    session->stop(false, true);
}

void ManagerPairing::displaySAS(const std::string& machineID, uint32_t code, const std::string& deviceName) {
    if (auto callback = core().callbacks.onDisplaySAS.get())
        callback(machineID, code, deviceName);
}

PairingRole::PeerCallback ManagerPairing::onPeerUnpaired() {
    return core().callbacks.onPeerUnpaired.get();
}

PairingRole::PeerCallback ManagerPairing::onPairingRefusedByPeer() {
    return core().callbacks.onPairingRefusedByPeer.get();
}

}  // namespace ferrovel
