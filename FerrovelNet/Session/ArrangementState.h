#pragma once
// The pair arrangement of one link: both Macs' displays, the offsets and origins between them, the
// topology and its router, and the revision stamps of the exchange. The session's lock guards it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementMaps.h"
#include "FerrovelCore/Arrangement/AuthoredSeam.h"
#include "FerrovelCore/Geometry/EdgeRouter.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Wire/ControlMessage.h"
#include "FerrovelNet/Session/StoredArrangement.h"

namespace ferrovel {

class ArrangementStore;
struct FirstRunSeat;

struct ArrangementState {
    // What one arrangement send carries; an identical key is not sent twice within a second.
    struct ArrangementSendKey {
        std::vector<WireDisplay> displays;
        std::optional<std::vector<WireArrangementOffset>> offsets;
        std::optional<std::vector<WireDisplayVirtualOrigin>> origins;
        uint64_t revision = 0;
        std::string editor;
        bool operator==(const ArrangementSendKey&) const = default;
    };
    struct ArrangementSend {
        ArrangementSendKey key;
        uint64_t atNanos = 0;
    };
    using FirstRunSeat = ferrovel::FirstRunSeat;
    // What the arrangement steps need of the session around the Core: this Mac, the store, how many
    // peers are pinned and the manager's first-run seating (empty without a manager). The steps never
    // call the store: they read what was read into `stored` and leave what they persist in
    // pendingStoreWrites, for the session to write after its lock.
    struct ArrangementContext {
        std::string selfMachineID;
        ArrangementStore* store = nullptr;
        StoredArrangement stored;
        size_t pinnedPeerCount = 0;
        std::function<FirstRunSeat(const std::string& peer, const std::vector<Display>& displays)>
            firstRunOffset;
        uint64_t wallClockMs = 0;
    };
    // Who drives whom, as the placement steps need it.
    struct PairControlState {
        bool drivingPeer = false;               // this Mac drives the peer
        std::optional<std::string> controller;  // the Mac driving this one, when there is one
    };
    enum class SameStampVerdict : uint8_t { agree, adopt, resync, keep };
    enum class ArrangementOutcome : uint8_t { apply, reject, rejectAndResend, conflictResync };

    static constexpr int maxPlacementDisplays = 64;
    static constexpr double maxPlacementDimension = 100000;
    static constexpr uint64_t arrangementRepeatNanos = 1'000'000'000;

    std::optional<Machine> localMachine;
    std::optional<Machine> peerMachine;
    OffsetMap arrangementOffsets;
    VirtualOriginMap virtualOrigins;
    std::optional<std::string> currentTopologyID;
    std::optional<AuthoredSeam> authoredSeam;
    std::optional<EdgeRouter> router;
    bool meshProjectionAwaitingCompletePeerReport = false;
    uint64_t arrangementRevision = 0;
    std::string arrangementEditor;
    uint64_t peerHighestRevision = 0;
    std::optional<ArrangementSend> lastArrangementSend;
    bool arrangementConflictResyncSent = false;
    bool placementPublishedSinceEstablish = false;
    // Persisted and not yet written to the store.
    StoreWrites pendingStoreWrites;

    // What a step that leaves these machines may read of the store (restoring: the establishment's
    // restore of stored offsets and origins): the profile of a topology not resolved yet, with the
    // offsets it falls back on.
    StoreReads storeReads(const std::string& peerID, const std::optional<Machine>& local,
                          const std::optional<Machine>& remote, bool restoring) const;
    // The stored profile, offsets or origins as the steps see them: what is waiting to be written, else
    // what was read.
    std::optional<ArrangementProfile> storedProfile(const ArrangementContext& context,
                                                    const std::string& peerID,
                                                    const std::string& topologyID) const;
    std::optional<std::vector<WireArrangementOffset>> storedOffsets(const ArrangementContext& context,
                                                                    const std::string& peerID) const;
    std::optional<std::vector<WireDisplayVirtualOrigin>> storedOrigins(const ArrangementContext& context,
                                                                       const std::string& peerID) const;
};

}  // namespace ferrovel
