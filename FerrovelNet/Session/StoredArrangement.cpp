/*
 * Keeps a copy of one peer's stored arrangement and moves data between it and the store.
 * readArrangementStore fills the parts a request names and skips those already held; covers tells
 * whether the copy can answer a request. The lookups answer none both for an absent part and for
 * one not read, so only covers tells the two apart.
 */
#include "FerrovelNet/Session/StoredArrangement.h"

#include "FerrovelNet/Mesh/ArrangementStore.h"

namespace ferrovel {

namespace {
template <typename T>
const std::optional<T>& none() {
    // The lookups return references, so the empty answer needs static storage; a local would
    // dangle.
    static const std::optional<T> absent;
    return absent;
}
}  // namespace

bool StoredArrangement::covers(const StoreReads& reads) const {
    // A request for nothing is met even when the copy belongs to another peer, so this comes
    // before the peer check.
    if (reads.empty())
        return true;
    if (reads.peerID != peerID)
        return false;
    return (!reads.topologyID || reads.topologyID == topologyID) && (!reads.offsets || offsetsRead) &&
           (!reads.origins || originsRead);
}

const std::optional<ArrangementProfile>& StoredArrangement::profileOf(const std::string& peer,
                                                                      const std::string& topology) const {
    if (peer != peerID || topologyID != topology)
        return none<ArrangementProfile>();
    return profile;
}

const std::optional<std::vector<WireArrangementOffset>>& StoredArrangement::offsetsOf(
    const std::string& peer) const {
    if (peer != peerID || !offsetsRead)
        return none<std::vector<WireArrangementOffset>>();
    return offsets;
}

const std::optional<std::vector<WireDisplayVirtualOrigin>>& StoredArrangement::originsOf(
    const std::string& peer) const {
    if (peer != peerID || !originsRead)
        return none<std::vector<WireDisplayVirtualOrigin>>();
    return origins;
}

void readArrangementStore(ArrangementStore& store, const StoreReads& reads, StoredArrangement& into) {
    if (into.peerID != reads.peerID) {
        // Clears the read flags too; otherwise the old peer's offsets and origins would pass as
        // this peer's.
        into = StoredArrangement{};
        into.peerID = reads.peerID;
    }
    if (reads.topologyID && into.topologyID != reads.topologyID) {
        into.topologyID = reads.topologyID;
        into.profile = store.loadProfile(ArrangementProfileKey{reads.peerID, *reads.topologyID});
    }
    if (reads.offsets && !into.offsetsRead) {
        // Marked read even when the store has none, so an absent value is not loaded again.
        into.offsetsRead = true;
        into.offsets = store.loadOffsets(reads.peerID);
    }
    if (reads.origins && !into.originsRead) {
        into.originsRead = true;
        into.origins = store.loadVirtualOrigins(reads.peerID);
    }
}

void writeArrangementStore(ArrangementStore& store, const StoreWrites& writes) {
    for (const auto& [topology, profile] : writes.profiles)
        store.storeProfile(profile, ArrangementProfileKey{writes.peerID, topology});
    if (writes.origins)
        store.storeVirtualOrigins(*writes.origins, writes.peerID);
    if (writes.offsets)
        store.storeOffsets(*writes.offsets, writes.peerID);
}

}  // namespace ferrovel
