#pragma once
// The user's answer to a pairing: Pair pressed, or this Mac declining. A declined pairing tells the
// peer when the pairing link still stands, so a peer whose user already pressed Pair takes its pin
// back off, and the session ends.
#include <cstdint>
#include <string>

#include "FerrovelNet/Manager/ManagerLifeCycle.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Why this Mac declines a pairing.
enum class PairingRefusalReason : uint8_t {
    userDeclined,
    // New Macs may not pair while the login window shows.
    notAllowedAtLoginWindow,
};

// The reason as the log line names it.
const char* pairingRefusalReasonDescription(PairingRefusalReason reason);

class ManagerPairingConfirmation : public virtual ManagerLifeCycle {
public:
    // The user pressed Pair: the exchange's confirmation steps run (send the confirm, pin the peer,
    // re-key). A press after the pairing state was dropped does nothing.
    void confirmPairing(const std::string& peerMachineID);
    // This Mac declines: the peer is told on the pairing link when there is one, then the session
    // retires once the rejection was handed to the network; at once otherwise.
    void refusePairing(const std::string& peerMachineID, PairingRefusalReason reason);

private:
    platform::Logger answerLog_{"app.ferrovel", "session"};
};

}  // namespace ferrovel
