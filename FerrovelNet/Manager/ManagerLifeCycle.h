#pragma once
// The registry side of the manager: which session is registered under a key, registering, retiring and
// the checks a session makes on its own registration, and the status a key shows.
#include <memory>
#include <string>

#include "FerrovelNet/Manager/ManagerPart.h"
#include "FerrovelNet/Session/Roles/SessionLifeCycleRole.h"

namespace ferrovel {

class ManagerLifeCycle : public virtual SessionLifeCycleRole, protected virtual ManagerPart {
public:
    // The session registered under the key; takes the registry lock alone.
    std::shared_ptr<PeerSession> session(const std::string& key);
    // Runs perform on the session registered under the key; nothing when there is none.
    template <typename Perform>
    void withSession(const std::string& key, Perform&& perform) {
        if (auto found = session(key))
            perform(found);
    }
    // Registers a session the caller just made and starts it while it is still the one registered.
    // The caller holds the life-cycle lock and has removed and stopped what the key held.
    void registerSession(const std::string& key, const std::shared_ptr<PeerSession>& session);
    bool isRegistered(const PeerSession& session, const std::string& peerMachineID);
    // Takes the key's session out of the registry (the caller stops it).
    std::shared_ptr<PeerSession> removeSession(const std::string& key);
    // Stores the key's status; the link notes it and onStatusChange hears of a change.
    void applyStatus(PeerStatus status, const std::string& key);
    // Notes the key's link up or down; true when its record changed.
    bool noteLink(const std::string& key, bool established, const std::string& reason);
    // Forgets the key's status, readiness, display state and network context (its link health stays)
    // and tells onPeerStatusCleared.
    void clearStatusNow(const std::string& key);
    // The same, telling onPeerStatusCleared only when something about the key was still stored.
    void clearStatusIfKnown(const std::string& key);

    CallbackDeferringLock& lifeCycleLock() override;
    bool registryHolds(const PeerSession& session) override;
    std::vector<std::shared_ptr<PeerSession>> registeredSessions() override;
    SessionConfig sessionConfig() override;
    void sessionDidChangeStatus(PeerStatus status, const std::string& peerMachineID,
                                const std::shared_ptr<PeerSession>& session) override;
    void retireSession(const std::shared_ptr<PeerSession>& session,
                       const std::string& peerMachineID) override;
    void peerChannelReset(const std::string& peerMachineID) override;
    bool isSuperseded(const PeerSession& session, const std::string& peerMachineID) override;
    void clearStatus(const std::string& peerMachineID, const std::shared_ptr<PeerSession>& session) override;
    void peerUnreachable(const std::string& peerMachineID) override;

private:
    void forgetStatus(const std::string& key, bool announceEvenIfUnknown);
};

}  // namespace ferrovel
