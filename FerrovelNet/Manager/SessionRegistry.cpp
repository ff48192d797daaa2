/*
 * Finds, replaces and removes shared sessions in one hash map under one mutex. Sessions are
 * matched by object address, so two distinct objects never count as the same session, whatever
 * their keys. Each call locks on its own, so an answer can be out of date by the time the caller
 * acts on it, and a sequence of calls is not atomic.
 */
#include "FerrovelNet/Manager/SessionRegistry.h"

#include <algorithm>

#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

std::shared_ptr<PeerSession> SessionRegistry::session(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = byKey_.find(key);
    return found == byKey_.end() ? nullptr : found->second;
}

std::shared_ptr<PeerSession> SessionRegistry::store(const std::string& key,
                                                    std::shared_ptr<PeerSession> session) {
    std::lock_guard lock(mutex_);
    auto& slot = byKey_[key];
    // For a new key operator[] has just made an empty slot, so the swap hands back null; otherwise
    // the caller receives the displaced session.
    std::swap(slot, session);
    return session;
}

bool SessionRegistry::maps(const std::string& key, const PeerSession& session) const {
    std::lock_guard lock(mutex_);
    auto found = byKey_.find(key);
    return found != byKey_.end() && found->second.get() == &session;
}

bool SessionRegistry::holds(const PeerSession& session) const {
    std::lock_guard lock(mutex_);
    return std::any_of(byKey_.begin(), byKey_.end(),
                       [&](const auto& entry) { return entry.second.get() == &session; });
}

bool SessionRegistry::isRegistered(const PeerSession& session, const std::string& machineID) const {
    std::lock_guard lock(mutex_);
    auto found = byKey_.find(machineID);
    if (found != byKey_.end() && found->second.get() == &session)
        return true;
    return std::any_of(byKey_.begin(), byKey_.end(),
                       [&](const auto& entry) { return entry.second.get() == &session; });
}

bool SessionRegistry::isSuperseded(const PeerSession& session, const std::string& machineID) const {
    std::lock_guard lock(mutex_);
    auto found = byKey_.find(machineID);
    // An ID with no entry gives false, so this is not the opposite of maps: after a removal both
    // answer false.
    return found != byKey_.end() && found->second.get() != &session;
}

std::optional<std::string> SessionRegistry::removeSession(const PeerSession& session,
                                                          const std::string& machineID) {
    // Declared outside the inner block so that this reference is dropped once the mutex is free;
    // were it the last one, the session's destructor would otherwise run under the lock.
    std::shared_ptr<PeerSession> removed;
    std::optional<std::string> key;
    {
        std::lock_guard lock(mutex_);
        auto found = byKey_.find(machineID);
        if (found == byKey_.end() || found->second.get() != &session)
            found = std::find_if(byKey_.begin(), byKey_.end(),
                                 [&](const auto& entry) { return entry.second.get() == &session; });
        if (found != byKey_.end()) {
            key = found->first;
            removed = std::move(found->second);
            byKey_.erase(found);
        }
    }
    return key;
}

std::shared_ptr<PeerSession> SessionRegistry::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = byKey_.find(key);
    if (found == byKey_.end())
        return nullptr;
    auto session = std::move(found->second);
    byKey_.erase(found);
    return session;
}

std::vector<std::shared_ptr<PeerSession>> SessionRegistry::sessions() const {
    std::vector<std::shared_ptr<PeerSession>> all;
    std::lock_guard lock(mutex_);
    // One session may stand under several keys; with A and B both mapping to s, s is listed once.
    for (const auto& [key, session] : byKey_)
        if (std::find(all.begin(), all.end(), session) == all.end())
            all.push_back(session);
    return all;
}

}  // namespace ferrovel
