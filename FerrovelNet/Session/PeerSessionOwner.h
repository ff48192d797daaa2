#pragma once
// The members of the peer session manager that a session calls. The manager implements it; tests use
// a recording owner. Sessions hold their owner weakly and read its callbacks at the moment they call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FerrovelCore/Wire/NetworkLinkContext.h"
#include "FerrovelNet/Manager/PeerStatus.h"
#include "FerrovelNet/Session/SessionConfig.h"

namespace ferrovel {

class PeerSession;

class PeerSessionOwner {
public:
    virtual ~PeerSessionOwner() = default;

    // The outermost lock of the system: ready handling, loss routing, status publication, control
    // dispatch, retirement and stopping run inside it. Never taken while a session lock is held.
    virtual std::recursive_mutex& lifeCycleLock() = 0;
    // Whether the registry holds this very session object, under any machine ID.
    virtual bool registryHolds(const PeerSession& session) = 0;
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
    // cycle), and the current dial reached control-ready.
    virtual void noteDialStarted(const std::string& peerMachineID) = 0;
    virtual void noteControlReady(const std::string& peerMachineID) = 0;

    // This Mac's capability flags as sent in `capabilities`.
    virtual uint64_t advertisedCapabilities() = 0;

    // ---- dispatch, control ownership, loss and teardown ----
    // ---- end dispatch, control ownership, loss and teardown ----

    // ---- pairing, capabilities, login-window key, unpair, power and presence ----
    // ---- end pairing, capabilities, login-window key, unpair, power and presence ----

    // ---- motion path, input and the tick ----
    // Whether another session now stands for this peer, so this one may go quietly.
    virtual bool isSuperseded(const PeerSession& session, const std::string& peerMachineID) = 0;
    // What the heartbeat tells the peer about this Mac, and the network it is on.
    virtual bool localDisplayAsleep() = 0;
    virtual bool inputSharingPaused() = 0;
    virtual NetworkLinkContext localNetworkContext() = 0;
    // ---- end motion path, input and the tick ----

    // ---- arrangement ----
    // ---- end arrangement ----

    // ---- clipboard and drag ----
    // ---- end clipboard and drag ----

    // ---- bulk and drive channels ----
    // ---- end bulk and drive channels ----
};

}  // namespace ferrovel
