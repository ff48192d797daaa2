/*
 * Keeps arrangement data in memory by copying whole values in and out, so a caller never holds a
 * reference into the store. The pairwise methods go through two templates, copyOut and copyIn, and
 * must pass the mutex that belongs to the map; the mesh document follows the same pattern with a
 * single optional. Storing replaces what was there without comparing versions, so the last writer
 * wins.
 */
#include "FerrovelNet/Mesh/ArrangementStore.h"

namespace ferrovel {

namespace {

template <typename Map, typename Key>
auto copyOut(std::mutex& lock, const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
    std::lock_guard guard(lock);
    const auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    // The returned optional is built before the guard is destroyed, so no other thread can change
    // the entry during the copy.
    return found->second;
}

template <typename Map, typename Key, typename Value>
void copyIn(std::mutex& lock, Map& map, const Key& key, const Value& value) {
    Value copy = value;  // copied before the lock is taken
    std::lock_guard guard(lock);
    // An existing entry is replaced, not merged. A stored empty vector later loads as an empty
    // vector, not as nullopt.
    map.insert_or_assign(key, std::move(copy));
}

}  // namespace

std::optional<std::vector<WireArrangementOffset>> InMemoryArrangementStore::loadOffsets(
    const std::string& pinnedMachineID) {
    return copyOut(lock_, offsets_, pinnedMachineID);
}

void InMemoryArrangementStore::storeOffsets(const std::vector<WireArrangementOffset>& offsets,
                                            const std::string& pinnedMachineID) {
    copyIn(lock_, offsets_, pinnedMachineID, offsets);
}

std::optional<std::vector<WireDisplayVirtualOrigin>> InMemoryArrangementStore::loadVirtualOrigins(
    const std::string& pinnedMachineID) {
    return copyOut(virtualOriginsLock_, virtualOrigins_, pinnedMachineID);
}

void InMemoryArrangementStore::storeVirtualOrigins(const std::vector<WireDisplayVirtualOrigin>& origins,
                                                   const std::string& pinnedMachineID) {
    copyIn(virtualOriginsLock_, virtualOrigins_, pinnedMachineID, origins);
}

std::optional<ArrangementProfile> InMemoryArrangementStore::loadProfile(const ArrangementProfileKey& key) {
    return copyOut(profileLock_, profiles_, key);
}

void InMemoryArrangementStore::storeProfile(const ArrangementProfile& profile,
                                            const ArrangementProfileKey& key) {
    copyIn(profileLock_, profiles_, key, profile);
}

std::optional<MeshArrangement> InMemoryMeshArrangementStore::load() {
    std::lock_guard guard(lock_);
    return document_;
}

void InMemoryMeshArrangementStore::store(const MeshArrangement& document) {
    MeshArrangement copy = document;
    std::lock_guard guard(lock_);
    document_ = std::move(copy);
}

}  // namespace ferrovel
