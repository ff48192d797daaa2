#pragma once
// The manager's sessions by key (a machine ID, or a provisional key while an unknown Mac pairs). Every
// member takes the registry lock for one map operation and nothing else; no other lock is taken under
// it. Sessions taken out are handed back, so they are released after the lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ferrovel {

class PeerSession;

class SessionRegistry {
public:
    std::shared_ptr<PeerSession> session(const std::string& key) const;
    // Stores the session under the key; the session it displaced, if any.
    std::shared_ptr<PeerSession> store(const std::string& key, std::shared_ptr<PeerSession> session);
    // The key maps to this very session object.
    bool maps(const std::string& key, const PeerSession& session) const;
    // Any key maps to this very session object.
    bool holds(const PeerSession& session) const;
    // The machine ID maps to the session, or failing that any key does.
    bool isRegistered(const PeerSession& session, const std::string& machineID) const;
    // The machine ID maps to a different session.
    bool isSuperseded(const PeerSession& session, const std::string& machineID) const;
    // Removes the entry of the machine ID when it maps to the session, else the first entry that does;
    // the key removed, if any.
    std::optional<std::string> removeSession(const PeerSession& session, const std::string& machineID);
    std::shared_ptr<PeerSession> remove(const std::string& key);
    // Every registered session, each once, in the registry's iteration order.
    std::vector<std::shared_ptr<PeerSession>> sessions() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<PeerSession>> byKey_;
};

}  // namespace ferrovel
