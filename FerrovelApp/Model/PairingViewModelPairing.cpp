// The pairing on screen: the session manager's short code becomes the one pending pairing, whose words
// the user compares with the other Mac's. Pair confirms only the pairing the user saw; Deny declines it
// so the other Mac can take back a pin it already wrote. A second Mac asking while words are shown is
// turned away rather than left waiting.
#include <fmt/format.h>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Pairing/PairingFailureNotice.h"
#include "FerrovelApp/Pairing/LivePairingSection.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelSecurityTransport/Pairing/PairingCrypto.h"

namespace ferrovel {

namespace {

constexpr const char* connectTrace = "connect";

std::string peerOrNone(const std::optional<PendingPairing>& pairing) {
    return pairing ? pairing->peerMachineID : std::string("none");
}

}  // namespace

void PairingViewModel::installPairingCallbacks(PeerSessionManager& manager) {
    ManagerCallbacks& callbacks = manager.callbacks();
    // On a session's queue: the words are shown on the main queue.
    callbacks.onDisplaySAS.set(mainActorTask<std::string, uint32_t, std::string, std::string>(
        [](PairingViewModel& model, const std::string& peer, uint32_t sas, const std::string& name,
           const std::string& verified) { model.handleDisplaySAS(peer, sas, name, verified); }));
    // A pairing whose session ended (the other Mac declined, the link dropped) leaves the screen.
    callbacks.onPeerStatusCleared.set(mainActorTask<std::string>(
        [](PairingViewModel& model, const std::string& peer) { model.peerStatusCleared(peer); }));
    // A pairing that failed says why, naming the Mac as the user knows it: the words on screen for
    // it, the discovered Mac dialled under that service name, else the Mac of the name it announced.
    const std::weak_ptr<PairingViewModel> weak = weak_from_this();
    pairingFailures_ = std::make_shared<PairingFailureNotice>(
        mainQueue_,
        [weak](const std::string& key, const std::string& deviceName) -> std::string {
            const auto model = weak.lock();
            if (!model)
                return deviceName;
            const std::optional<PendingPairing>& shown = model->published_.pendingPairing;
            if (shown && shown->peerMachineID == key)
                return shown->deviceName;
            for (const DiscoveredPeer& found : model->published_.discoveredPeers)
                if (found.machineIDHash == key)
                    return liveDiscoveredRow(found).name;
            return deviceName.empty() ? deviceName : model->macName(key, deviceName);
        },
        [weak](std::optional<std::string> line) {
            if (const auto model = weak.lock())
                model->setPairingFailureMessage(std::move(line));
        });
    pairingFailures_->install(callbacks);
}

void PairingViewModel::handleDisplaySAS(const std::string& peerMachineID, uint32_t sas,
                                        const std::string& deviceName, const std::string& verifiedMachineID) {
    const std::optional<PendingPairing>& shown = published_.pendingPairing;
    if (shown && shown->peerMachineID != peerMachineID) {
        DebugTrace::log(connectTrace, [&] {
            return "SAS from peer=" + peerMachineID + " refused \u2014 " + shown->peerMachineID +
                   " is already on screen and only one pairing may be compared at a time; disconnecting "
                   "so it is not wedged at .pairing";
        });
        if (sessionManager_)
            sessionManager_->disconnect(peerMachineID);
        return;
    }
    // A Mac this one dialled to pair is filed under the service instance name it was found by (a Mac
    // that dials in gets a provisional key, never such a name): the words are compared where the user
    // chose it, and no request window opens here.
    bool askedFromHere = false;
    for (const DiscoveredPeer& found : published_.discoveredPeers)
        askedFromHere = askedFromHere || found.machineIDHash == peerMachineID;
    // Either way the user knows the other Mac by the name it advertises, found through the machine ID
    // it proved; on a desk of same-named computers that is the only name that tells them apart. The
    // device name it announced stands in when it is not seen advertising.
    const std::string shownName =
        verifiedMachineID.empty() ? deviceName : macName(verifiedMachineID, deviceName);
    if (pairingFailures_)
        pairingFailures_->clear();
    setPendingPairing(PendingPairing{peerMachineID, PairingSAS::words(sas), shownName, askedFromHere});
}

void PairingViewModel::acceptPendingPairing() {
    confirmPendingPairing(published_.pendingPairing);
}

void PairingViewModel::confirmPendingPairing(std::optional<PendingPairing> tapped) {
    mainQueue_->async([weak = weak_from_this(), tapped = std::move(tapped)] {
        const auto model = weak.lock();
        if (!model)
            return;
        const std::optional<PendingPairing> current = model->published_.pendingPairing;
        if (!tapped || !current || *tapped != *current) {
            DebugTrace::log(connectTrace, [&] {
                return fmt::format(
                    "pairing confirmation refused \u2014 the pairing on screen changed between the tap and "
                    "now (tapped peer={}, on screen peer={}); nobody has compared the current words",
                    peerOrNone(tapped), peerOrNone(current));
            });
            return;
        }
        if (model->sessionManager_)
            model->sessionManager_->confirmPairing(tapped->peerMachineID);
        model->setPendingPairing(std::nullopt);
        model->autoDialPairedPeers();
    });
}

void PairingViewModel::abandonPendingPairing() {
    const std::optional<PendingPairing> shown = published_.pendingPairing;
    if (!shown)
        return;
    // A plain disconnect would leave the other Mac holding a pin of this one if its user already
    // pressed Pair; declining tells it to take the pin back off.
    if (sessionManager_)
        sessionManager_->refusePairing(shown->peerMachineID, PairingRefusalReason::userDeclined);
    setPendingPairing(std::nullopt);
}

void PairingViewModel::peerStatusCleared(const std::string& peerMachineID) {
    if (published_.pendingPairing && published_.pendingPairing->peerMachineID == peerMachineID)
        setPendingPairing(std::nullopt);
    if (published_.peerStatuses.count(peerMachineID)) {
        PeerStatusMap statuses = published_.peerStatuses;
        statuses.erase(peerMachineID);
        setPeerStatuses(std::move(statuses));
    }
    // The wake policy and the wake coordinator forget the Mac here once they are part of the model.
}

}  // namespace ferrovel
