#include "FerrovelNet/Manager/ManagerPairingConfirmation.h"

#include <optional>
#include <utility>
#include <vector>

#include "FerrovelNet/Manager/ManagerCore.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelSecurityTransport/Handshake/SecurityHandshakeChannel.h"

namespace ferrovel {

const char* pairingRefusalReasonDescription(PairingRefusalReason reason) {
    switch (reason) {
        case PairingRefusalReason::userDeclined:
            return "the user declined";
        case PairingRefusalReason::notAllowedAtLoginWindow:
            return "new Macs cannot pair at the login window";
    }
    return "unknown reason";
}

void ManagerPairingConfirmation::confirmPairing(const std::string& peerMachineID) {
    withSession(peerMachineID, [this](const std::shared_ptr<PeerSession>& session) {
        auto actions = session->withLock([](PeerSession::Core& state) {
            return state.pairing ? state.pairing->userConfirmed() : std::vector<PairingEvent>{};
        });
        answerLog_.notice("pairing: {}", actions.empty()
                                             ? "user pressed Pair but this session holds no pairing any more "
                                               "\u2014 the click did nothing"
                                             : "user pressed Pair \u2014 sending our confirm");
        session->performPairingActions(actions);
    });
}

void ManagerPairingConfirmation::refusePairing(const std::string& peerMachineID,
                                               PairingRefusalReason reason) {
    withSession(peerMachineID, [this, reason](const std::shared_ptr<PeerSession>& session) {
        struct Read {
            std::shared_ptr<SecurityHandshakeChannel> channel;
            std::optional<std::string> ownPin;
        };
        auto read = session->withLock([](PeerSession::Core& state) {
            Read taken;
            if (state.phase != PeerSessionPhase::pairing)
                return taken;
            taken.channel = state.pairingChannel;
            // This Mac ends the pairing: the other Mac's close that follows is no failure to report.
            state.pairingOutcomeSettled = true;
            // A declined pairing never completes: a Pair press after this finds nothing to confirm,
            // a pin this Mac is writing right now is taken back off by its writer, and one it
            // already wrote is taken back off below.
            state.pairing.reset();
            // As after a reset of the link: a pin write in flight no longer counts.
            state.advancePairing(PairingStepEvent::linkReset);
            taken.ownPin = std::exchange(state.locallyPinnedMachineID, std::nullopt);
            return taken;
        });
        const std::string because = pairingRefusalReasonDescription(reason);
        if (read.ownPin) {
            if (core().trustStore.pins && core().trustStore.unpair(*read.ownPin) == PinRemoval::failed)
                answerLog_.error(
                    "pairing: could not remove the pin of {} \u2014 it may return at the next load",
                    platform::priv(*read.ownPin));
            answerLog_.notice("pairing: {}",
                              "pairing refused after this side pinned the peer \u2014 took the pin back off");
            if (auto owner = sessionOwner())
                owner->broadcastMeshRoster();
        }
        if (!read.channel) {
            answerLog_.notice("pairing: {}", "pairing refused (" + because +
                                                 ") but this session holds no pairing link \u2014 the peer "
                                                 "cannot be told");
            retireSession(session, session->withLock([](PeerSession::Core& state) { return state.peerID; }));
            return;
        }
        answerLog_.notice("pairing: {}", "pairing refused (" + because +
                                             ") \u2014 telling the peer, so it does not keep a pin this Mac "
                                             "will never match");
        std::weak_ptr<PeerSession> weak = session;
        read.channel->send(SecurityHandshakeMessage::pairSasConfirm(false), [weak] {
            if (auto refused = weak.lock())
                refused->scheduleOnControlQueue([](PeerSession& ending) { ending.retireFromManager(); });
        });
    });
}

}  // namespace ferrovel
