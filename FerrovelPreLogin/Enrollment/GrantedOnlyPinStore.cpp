#include "FerrovelPreLogin/Enrollment/GrantedOnlyPinStore.h"

namespace ferrovel {

namespace {

std::map<std::string, PinnedPeer> firstPerMachine(const std::vector<PinnedPeer>& granted) {
    std::map<std::string, PinnedPeer> out;
    for (const auto& peer : granted)
        out.emplace(peer.machineID, peer);  // keeps an entry already there
    return out;
}

}  // namespace

GrantedOnlyPinStore::GrantedOnlyPinStore(const std::vector<PinnedPeer>& granted)
    : granted_(firstPerMachine(granted)), pins_(granted_) {}

std::vector<PinnedPeer> GrantedOnlyPinStore::load() {
    std::lock_guard guard(lock_);
    std::vector<PinnedPeer> out;
    out.reserve(pins_.size());
    for (const auto& [machineID, peer] : pins_)
        out.push_back(peer);
    return out;
}

std::optional<PinnedPeer> GrantedOnlyPinStore::pinnedPeer(const std::string& machineID) {
    std::lock_guard guard(lock_);
    const auto it = pins_.find(machineID);
    if (it == pins_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> GrantedOnlyPinStore::machineID(const TLSFingerprint& fingerprint) {
    std::lock_guard guard(lock_);
    for (const auto& [machineID, peer] : pins_) {
        if (peer.fingerprint == fingerprint)
            return machineID;
    }
    return std::nullopt;
}

std::optional<PinnedPeer> GrantedOnlyPinStore::admissible(const PinnedPeer& peer) const {
    const auto it = granted_.find(peer.machineID);
    if (it == granted_.end() || it->second.fingerprint != peer.fingerprint)
        return std::nullopt;
    return it->second;
}

void GrantedOnlyPinStore::add(const PinnedPeer& peer) {
    (void)addPersisting(peer);
}

bool GrantedOnlyPinStore::addPersisting(const PinnedPeer& peer) {
    auto entry = admissible(peer);
    if (!entry)
        return false;
    std::lock_guard guard(lock_);
    pins_.insert_or_assign(entry->machineID, *entry);
    return true;
}

PinRemoval GrantedOnlyPinStore::remove(const std::string& machineID) {
    std::lock_guard guard(lock_);
    pins_.erase(machineID);
    return PinRemoval::removed;
}

}  // namespace ferrovel
