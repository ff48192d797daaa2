#pragma once
// Reaching a paired Mac: the dials that make a fresh outbound session, the push of a session back
// through its loss handling, the questions asked before a dial (one in flight, a silent session, a
// peer that just dialed this Mac, this Mac's own sleep announcement) and the dial-cycle bookkeeping
// that notices a peer which takes this Mac's pinned dial and never answers.
#include <cstdint>
#include <optional>
#include <string>

#include "FerrovelNet/Manager/ManagerLifeCycle.h"
#include "FerrovelNet/Mesh/MeshIntroductionPolicy.h"
#include "platform/Log/Logger.h"
#include "platform/Network/NetworkTypes.h"

namespace ferrovel {

// Stamps, on the uptime clock, that the pinned peer just opened a session connection to this Mac.
void stampInboundDial(ManagerCore& core, const std::string& peerMachineID);

class ManagerDialing : public virtual ManagerLifeCycle {
public:
    static constexpr uint64_t sleepAnnouncementValidityNanos = 300'000'000'000ull;
    static constexpr uint64_t controlDialWindowNanos = 8'000'000'000ull;
    static constexpr uint64_t inboundDialMemoryNanos = 10'000'000'000ull;

    // A fresh outbound session (role host) replaces the peer's session, which stops with notification;
    // an explicit dial ends this Mac's sleep announcement.
    void connect(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                 const std::optional<platform::NetworkEndpoint>& direct);
    // The same for a peer discovery found again: the backoff position is kept, a direct endpoint that
    // already failed is not tried first again, and the sleep announcement stays.
    void reconnectRediscovered(const std::string& peerMachineID, const platform::NetworkEndpoint& control,
                               const std::optional<platform::NetworkEndpoint>& direct);
    // Hands the peer's session to its loss handling as a lost control link; false without a session.
    bool reestablish(const std::string& peerMachineID);

    // The peer's session started a control dial less than 8 s ago (by the session's clock).
    bool controlDialInFlight(const std::string& peerMachineID);
    // The session registered for the peer is still in its pairing phase.
    bool pairingUnderWay(const std::string& peerMachineID);
    // The peer's established session has heard nothing for at least olderThanNanos.
    bool isSessionUnresponsive(const std::string& peerMachineID, uint64_t olderThanNanos);

    static bool sleepAnnouncementStillInForce(uint64_t ageNanos) {
        return ageNanos < sleepAnnouncementValidityNanos;
    }
    // Age of this Mac's sleep or quit announcement; an expired one is cleared (once) and gives none.
    std::optional<double> localSleepAnnouncementAgeSeconds() override;
    bool isLocalSleepAnnounced();
    // This Mac woke: its announcement no longer holds.
    void noteSystemResumed();

    // The stamp that admission writes for each pinned connection.
    void noteInboundDial(const std::string& peerMachineID);
    bool peerHasRecentlyDialedUs(const std::string& peerMachineID) override;
    bool peerIsNotAnsweringOurDials(const std::string& peerMachineID);
    bool autoDialSuppressedByOneWayPin(const std::string& peerMachineID) override;
    OneWayPinDetector::Outcome troubleOutcome(const std::string& peerMachineID);

    // The dial cycle's marks, each under the dial-answer box.
    void noteDialStarted(const std::string& peerMachineID) override;
    void noteControlReady(const std::string& peerMachineID) override;
    void noteControlFrameReceived(const std::string& peerMachineID) override;
    bool foldDialAnswer(const std::string& peerMachineID) override;

private:
    std::shared_ptr<PeerSession> makeOutbound(const std::string& peerMachineID,
                                              const platform::NetworkEndpoint& control);
    platform::Logger dialLog_{"app.ferrovel", "manager"};
};

}  // namespace ferrovel
