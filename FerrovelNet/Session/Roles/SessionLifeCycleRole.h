#pragma once
// What a session asks of its manager about its own life: whether it is still the registered one, the
// configuration it is made with, its status, the dial cycle, its retirement and the decisions after a
// loss.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelNet/Session/SessionConfig.h"
#include "FerrovelNet/Support/CallbackDeferringLock.h"
#include "FerrovelNet/Status/PeerStatus.h"

namespace ferrovel {

class PeerSession;

class SessionLifeCycleRole {
public:
    virtual ~SessionLifeCycleRole() = default;

    // The outermost lock of the system: ready handling, loss routing, status publication, control
    // dispatch, retirement and stopping run inside it. Never taken while a session lock is held.
    virtual CallbackDeferringLock& lifeCycleLock() = 0;
    // Whether the registry holds this very session object, under any machine ID.
    virtual bool registryHolds(const PeerSession& session) = 0;
    // Every session the registry holds, each once.
    virtual std::vector<std::shared_ptr<PeerSession>> registeredSessions() = 0;
    // The configuration a session is created with (the manager's values at this moment).
    virtual SessionConfig sessionConfig() = 0;

    // Publishes a status for a current session only.
    virtual void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                        const std::shared_ptr<PeerSession>& session) = 0;
    virtual void retireSession(const std::shared_ptr<PeerSession>& session,
                               const std::string& peerMachineID) = 0;
    // The session's channels were torn down or replaced.
    virtual void peerChannelReset(const std::string& peerMachineID) = 0;

    // Dial cycle notes: a control dial started (one more redial in the link health, a new dial-answer
    // cycle), the current dial reached control-ready, and the peer answered on its control channel in
    // the current cycle.
    virtual void noteDialStarted(const std::string& peerMachineID) = 0;
    virtual void noteControlReady(const std::string& peerMachineID) = 0;
    virtual void noteControlFrameReceived(const std::string& peerMachineID) = 0;

    // Loss and teardown.
    // Another session is registered under the machine ID.
    virtual bool isSuperseded(const PeerSession& session, const std::string& peerMachineID) = 0;
    // Age of this Mac's own sleep announcement; none when there is none (or it expired).
    virtual std::optional<double> localSleepAnnouncementAgeSeconds() = 0;
    virtual bool peerHasRecentlyDialedUs(const std::string& peerMachineID) = 0;
    // Closes the current dial cycle; true when the peer has been silent for more than 2 cycles.
    virtual bool foldDialAnswer(const std::string& peerMachineID) = 0;
    virtual bool autoDialSuppressedByOneWayPin(const std::string& peerMachineID) = 0;
    // Forgets the peer's status unless another session is registered under the machine ID.
    virtual void clearStatus(const std::string& peerMachineID,
                             const std::shared_ptr<PeerSession>& session) = 0;
    // A dial toward a discovered (not host-and-port) endpoint found no address for the peer.
    virtual void peerUnreachable(const std::string& peerMachineID) = 0;
};

}  // namespace ferrovel
