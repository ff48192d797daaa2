#pragma once
// The arrangement store is read and written outside the session's lock: a step names under the lock what
// it would read for the machines it leaves, the session reads that after letting go and runs the step
// again with it; what a step persists waits in the session's state and is written after the lock.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Arrangement/WireDisplay.h"

namespace ferrovel {

class ArrangementStore;

// What a step may read of the store for one peer: the profile of one topology, the offsets, the origins.
struct StoreReads {
    std::string peerID;
    std::optional<std::string> topologyID;
    bool offsets = false;
    bool origins = false;
    bool empty() const { return !topologyID && !offsets && !origins; }
};

// What was read for one peer; a part not read is not known to be absent.
struct StoredArrangement {
    std::string peerID;
    std::optional<std::string> topologyID;  // the topology whose profile was read
    std::optional<ArrangementProfile> profile;
    bool offsetsRead = false;
    std::optional<std::vector<WireArrangementOffset>> offsets;
    bool originsRead = false;
    std::optional<std::vector<WireDisplayVirtualOrigin>> origins;

    bool covers(const StoreReads& reads) const;
    // The stored profile of this topology of the peer; none when absent or not read.
    const std::optional<ArrangementProfile>& profileOf(const std::string& peer,
                                                       const std::string& topology) const;
    const std::optional<std::vector<WireArrangementOffset>>& offsetsOf(const std::string& peer) const;
    const std::optional<std::vector<WireDisplayVirtualOrigin>>& originsOf(const std::string& peer) const;
};

// What the steps persisted and the store has not been given yet: the latest of each part.
struct StoreWrites {
    std::string peerID;
    std::map<std::string, ArrangementProfile> profiles;  // by topology
    std::optional<std::vector<WireArrangementOffset>> offsets;
    std::optional<std::vector<WireDisplayVirtualOrigin>> origins;
    bool empty() const { return profiles.empty() && !offsets && !origins; }
};

// Reads what `reads` names into `into`; a read for another peer starts it afresh.
void readArrangementStore(ArrangementStore& store, const StoreReads& reads, StoredArrangement& into);
// Profiles first, then the origins, then the offsets.
void writeArrangementStore(ArrangementStore& store, const StoreWrites& writes);

}  // namespace ferrovel
