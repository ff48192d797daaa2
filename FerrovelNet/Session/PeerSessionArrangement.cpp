// The pair arrangement of one link: where the peer's displays sit beside this Mac's, kept per display
// topology in the arrangement store, exchanged with the peer by last-writer-wins stamps and installed in
// the link's edge router.
#include <cmath>
#include <mutex>
#include <utility>

#include "FerrovelCore/Arrangement/ArrangementAutoLayout.h"
#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/Arrangement/ArrangementStamp.h"
#include "FerrovelCore/Arrangement/ArrangementWire.h"
#include "FerrovelCore/Arrangement/TopologySignature.h"
#include "FerrovelCore/Wire/MeshArrangementWire.h"
#include "FerrovelCore/Wire/CapabilityFlags.h"
#include "FerrovelNet/Channels/ControlChannel.h"
#include "FerrovelNet/Mesh/ArrangementStore.h"
#include "FerrovelNet/Session/FirstRunSeat.h"
#include "FerrovelNet/Session/PeerSession.h"

namespace ferrovel {

namespace {

using Core = PeerSessionCore;

// Replaces the offsets by those the origins imply, unless they imply none.
void adoptImpliedOffsets(Core& core, const MachineMap& machines) {
    // An empty result leaves the offsets alone, so a caller that has just set empty origins still
    // keeps its last known seat for both machines.
    auto offsets = ArrangementVirtualOrigins::machineOffsets(machines, core.virtualOrigins);
    if (!offsets.empty())
        core.arrangementOffsets = std::move(offsets);
}

// Overwrites whatever seam was held, including one loaded from a profile, and clears it when
// detection finds none. Callers run it last, once machines and origins have settled.
void detectSeam(Core& core, const std::string& self, const MachineMap& machines,
                const VirtualOriginMap& origins) {
    core.authoredSeam = ArrangementLayout::detectAuthoredSeam(MachineID(self), machines, origins);
}

// The placement's own origins, or those its offsets imply when it carries none.
VirtualOriginMap originsOf(const LayoutPlacement& placement) {
    if (!placement.virtualOrigins.empty())
        return placement.virtualOrigins;
    return ArrangementVirtualOrigins::derived(placement.machines, placement.offsets);
}

// Converts wire integers to doubles and hundredths to a scale factor: 150 becomes 1.5. The
// division is by 100.0, not 100, so the fraction survives.
std::vector<Display> displaysOf(const std::vector<WireDisplay>& wire) {
    std::vector<Display> displays;
    displays.reserve(wire.size());
    for (const auto& w : wire)
        displays.push_back(Display{DisplayID(w.displayID),
                                   Rect{static_cast<double>(w.x), static_cast<double>(w.y),
                                        static_cast<double>(w.width), static_cast<double>(w.height)},
                                   w.scaleHundredths / 100.0});
    return displays;
}

// The comparison is by vector, so a report listing the same displays in another order counts as a
// change. A machine not yet stored matches nothing, not even an empty list.
bool sameDisplays(const std::optional<Machine>& stored, const std::vector<Display>& displays) {
    return stored && stored->displays == displays;
}

// No machine gives an empty list, which makes dropVanishedOrigins a no-op on the first report of a
// machine.
std::vector<DisplayID> displayIDsOf(const std::optional<Machine>& machine) {
    std::vector<DisplayID> ids;
    if (machine)
        for (const auto& d : machine->displays)
            ids.push_back(d.id);
    return ids;
}

// Drops the origins of the machine's displays that were in `before` but are not in `after`.
void dropVanishedOrigins(Core& core, const std::string& machine, const std::vector<DisplayID>& before,
                         const std::vector<Display>& after) {
    // Matches by id alone, so a display that only moved, resized or changed scale keeps its origin
    // entry; a display new in `after` gets none here.
    for (const auto& id : before) {
        bool kept = false;
        for (const auto& d : after)
            kept = kept || d.id == id;
        if (!kept)
            core.virtualOrigins.erase(DisplayRef{MachineID(machine), id});
    }
}

}  // namespace

// ---- Arrangement state: the store as the steps see it ----

StoreReads ArrangementState::storeReads(const std::string& peerID, const std::optional<Machine>& local,
                                        const std::optional<Machine>& remote, bool restoring) const {
    // Names what a step will need from the store, so the caller can fetch it before running that
    // step. The machines passed in are those the step is about to install, not necessarily those
    // held now.
    StoreReads reads;
    reads.peerID = peerID;
    if (local && remote) {
        // Mirrors the early return in resolveTopology: an unchanged topology id needs neither
        // profile nor offsets. With a new id the offsets are requested as well, because
        // resolveTopology falls back on them when no profile matches.
        auto id = TopologySignature::pairwise(*local, *remote).topologyID();
        if (id != currentTopologyID) {
            reads.topologyID = std::move(id);
            reads.offsets = true;
        }
    }
    // restoreStoredArrangement fills in only what is empty, so offsets and origins are requested
    // on the same condition. An offsets request already made for a new topology must survive,
    // hence the `or`.
    if (restoring) {
        reads.offsets = reads.offsets || arrangementOffsets.empty();
        reads.origins = virtualOrigins.empty();
    }
    return reads;
}

// Queued writes win over the context's snapshot, which may have been read before they were queued.
// Without this a step could resolve a topology from a profile that an earlier step has already
// replaced. The peer id check keeps one peer's queue from answering for another.
std::optional<ArrangementProfile> ArrangementState::storedProfile(const ArrangementContext& context,
                                                                  const std::string& peerID,
                                                                  const std::string& topologyID) const {
    if (pendingStoreWrites.peerID == peerID)
        if (auto it = pendingStoreWrites.profiles.find(topologyID); it != pendingStoreWrites.profiles.end())
            return it->second;
    return context.stored.profileOf(peerID, topologyID);
}

// Same precedence as storedProfile. The queued offsets are optional in themselves, so a batch
// without them falls through to the snapshot.
std::optional<std::vector<WireArrangementOffset>> ArrangementState::storedOffsets(
    const ArrangementContext& context, const std::string& peerID) const {
    if (pendingStoreWrites.peerID == peerID && pendingStoreWrites.offsets)
        return pendingStoreWrites.offsets;
    return context.stored.offsetsOf(peerID);
}

std::optional<std::vector<WireDisplayVirtualOrigin>> ArrangementState::storedOrigins(
    const ArrangementContext& context, const std::string& peerID) const {
    if (pendingStoreWrites.peerID == peerID && pendingStoreWrites.origins)
        return pendingStoreWrites.origins;
    return context.stored.originsOf(peerID);
}

// ---- Core: pair state ----

MachineMap PeerSessionCore::arrangementMachines(const std::string& self) const {
    // Holds whichever machines are known, so the map may have zero, one or two entries; callers
    // that need both must check for themselves.
    MachineMap machines;
    if (localMachine)
        machines[MachineID(self)] = *localMachine;
    if (peerMachine)
        machines[MachineID(peerID)] = *peerMachine;
    return machines;
}

// Builds the placement from the pair state without changing it. A missing offset gets a default in
// the result only; arrangementOffsets stays as it was.
std::optional<LayoutPlacement> PeerSessionCore::pairPlacement(const std::string& self) const {
    if (!localMachine)
        return std::nullopt;
    LayoutPlacement placement;
    placement.machines = arrangementMachines(self);
    auto selfKey = MachineID(self);
    auto peerKey = MachineID(peerID);
    auto own = arrangementOffsets.find(selfKey);
    placement.offsets[selfKey] = own != arrangementOffsets.end() ? own->second : Point{0, 0};
    // A peer with no offset is put directly right of this Mac's displays: if their union ends at x
    // = 1920, the peer lands at (1920, 0).
    if (peerMachine) {
        auto theirs = arrangementOffsets.find(peerKey);
        placement.offsets[peerKey] =
            theirs != arrangementOffsets.end() ? theirs->second : Point{localMachine->localUnion().maxX(), 0};
    }
    // May be empty. originsOf then derives the origins from the offsets filled in above.
    placement.virtualOrigins = virtualOrigins;
    return placement;
}

bool PeerSessionCore::placementValidates(const LayoutPlacement& placement,
                                         const ArrangementContext& context) {
    // The last argument is true with zero or one pinned peer and false from two on. The count is
    // also zero when the session has no pin store.
    return placement.validated(maxPlacementDisplays, maxPlacementDimension, context.pinnedPeerCount < 2);
}

// The peer's highest seen revision goes in beside our own because decideArrangement compares
// revisions first: a stamp below one the peer has already used would be rejected there. A new
// stamp also starts a new conflict, so one more resync is allowed.
void PeerSessionCore::stampLocalArrangement(const std::string& self) {
    arrangementRevision = ArrangementLWW::nextRevision(arrangementRevision, peerHighestRevision);
    arrangementEditor = self;
    arrangementConflictResyncSent = false;
}

// Picks the arrangement for a new pair of display sets. Sources are tried in order: the stored
// profile for this topology, the previous placement with the local machine swapped in, the origins
// in memory, the offsets in memory, the stored offsets, and last the first-run seat. Does nothing
// until both machines are known or while the topology id is unchanged.
void PeerSessionCore::resolveTopology(const ArrangementContext& context,
                                      const std::optional<LayoutPlacement>& previous) {
    if (!localMachine || !peerMachine)
        return;
    const auto& self = context.selfMachineID;
    auto id = TopologySignature::pairwise(*localMachine, *peerMachine).topologyID();
    if (currentTopologyID == id)
        return;
    // Set before anything else, since repairLegacyArrangement below may persist and
    // persistArrangement files the profile under this id.
    currentTopologyID = id;
    auto machines = arrangementMachines(self);
    auto profile = storedProfile(context, peerID, id);
    // A profile carries origins and a seam but no offsets, so these are worked out from its
    // origins. Its seam has to be in place before the repair, which takes it as input.
    if (profile) {
        authoredSeam = profile->authoredSeam;
        virtualOrigins = profile->virtualOrigins;
        adoptImpliedOffsets(*this, machines);
        repairLegacyArrangement(context);
        return;
    }
    // The seam in memory belonged to the old topology. Callers that need one for the new topology
    // run detectSeam afterwards.
    authoredSeam.reset();
    if (previous) {
        // The previous placement is used only if it still validates with the new local displays;
        // otherwise the in-memory and stored sources below get their turn.
        auto q = ArrangementLayout::replacingSelfMachine(*previous, MachineID(self), *localMachine);
        if (placementValidates(q, context)) {
            virtualOrigins = originsOf(q);
            adoptImpliedOffsets(*this, machines);
            return;
        }
    }
    VirtualOriginMap origins;
    if (!virtualOrigins.empty()) {
        origins = virtualOrigins;
    } else if (!arrangementOffsets.empty()) {
        origins = ArrangementVirtualOrigins::derived(machines, arrangementOffsets);
    } else {
        // Stored offsets are kept per peer rather than per topology, so they can still give a seat
        // for a display set with no profile. An empty stored list is treated like no list at all.
        auto stored = storedOffsets(context, peerID);
        if (stored && !stored->empty()) {
            arrangementOffsets = ArrangementOffsets::toMap(*stored);
            origins = ArrangementVirtualOrigins::derived(machines, arrangementOffsets);
        } else {
            // Tiling is the default when the context has no first-run callback, which happens when
            // the arrangement role was already gone as the context was built.
            FirstRunSeat seat{Point{}, true};
            if (context.firstRunOffset)
                seat = context.firstRunOffset(peerID, peerMachine->displays);
            if (seat.tile) {
                origins = ArrangementAutoLayout::tile(machines, arrangementOffsets);
            } else {
                // This Mac anchors the plane at (0, 0) and the peer takes the seat, so a seat of
                // (-2560, 0) puts the peer's origin 2560 to the left.
                arrangementOffsets = {{MachineID(self), Point{0, 0}}, {MachineID(peerID), seat.seat}};
                origins = ArrangementVirtualOrigins::derived(machines, arrangementOffsets);
            }
        }
    }
    virtualOrigins = std::move(origins);
    // Runs after the move so that offsets and origins agree whichever source was used. If the
    // origins imply no offsets, those set above remain.
    adoptImpliedOffsets(*this, machines);
}

// Rewrites offsets when ArrangementLayout returns a repaired set, then derives the origins from
// it. Needs both machines. It is called on restore, on loading a profile and before each install,
// so a call with nothing to repair has to leave the stamp alone.
void PeerSessionCore::repairLegacyArrangement(const ArrangementContext& context) {
    if (!localMachine || !peerMachine)
        return;
    const auto& self = context.selfMachineID;
    auto machines = arrangementMachines(self);
    // The repair takes the seam into account, so one is looked for first if none is held. With
    // empty origins there is nothing to detect from and the repair runs without a seam.
    if (!authoredSeam && !virtualOrigins.empty())
        detectSeam(*this, self, machines, virtualOrigins);
    auto repaired =
        ArrangementLayout::repairLegacyOffsets(MachineID(self), machines, arrangementOffsets, authoredSeam);
    if (!repaired)
        return;
    // Compared before the assignment below overwrites the old offsets. Only a real change earns a
    // new stamp; otherwise the revision would climb on every call and keep beating the peer's
    // edits.
    bool changed = *repaired != arrangementOffsets;
    arrangementOffsets = *repaired;
    virtualOrigins = ArrangementVirtualOrigins::derived(machines, *repaired);
    if (changed)
        stampLocalArrangement(self);
    // Persisted even if the offsets came out equal, because the origins were derived anew and may
    // differ from the stored ones.
    persistArrangement(context);
}

// Only queues the writes; flushArrangementWrites carries them to the store later, outside the core
// lock. Without a resolved topology there is no key to file the profile under, so nothing is
// queued.
void PeerSessionCore::persistArrangement(const ArrangementContext& context) {
    if (!currentTopologyID || !context.store)
        return;
    ArrangementProfile profile{*currentTopologyID, virtualOrigins, authoredSeam,
                               ProfileInstant::fromUnixMs(context.wallClockMs)};
    // A batch belongs to one peer id. If the core's peer id has changed, the batch is started
    // afresh rather than mixing two peers' data.
    if (pendingStoreWrites.peerID != peerID) {
        pendingStoreWrites = StoreWrites{};
        pendingStoreWrites.peerID = peerID;
    }
    // Persisting twice for one topology before a flush keeps the later profile, while profiles
    // queued for other topologies stay. Offsets and origins have one slot per batch, so there the
    // last call wins.
    pendingStoreWrites.profiles.insert_or_assign(*currentTopologyID, std::move(profile));
    pendingStoreWrites.origins = ArrangementVirtualOrigins::toWire(virtualOrigins);
    pendingStoreWrites.offsets = ArrangementOffsets::toWire(arrangementOffsets);
}

// Fills in only what memory lacks, so state that survived from an earlier link is not replaced by
// older stored data. The repair and the topology resolution then work on the combined result.
void PeerSessionCore::restoreStoredArrangement(const ArrangementContext& context,
                                               const std::string& pinnedMachineID) {
    if (arrangementOffsets.empty()) {
        auto stored = storedOffsets(context, pinnedMachineID);
        if (stored && !stored->empty())
            arrangementOffsets = ArrangementOffsets::toMap(*stored);
    }
    if (virtualOrigins.empty()) {
        auto stored = storedOrigins(context, pinnedMachineID);
        if (stored && !stored->empty())
            virtualOrigins = ArrangementVirtualOrigins::toMap(*stored);
    }
    repairLegacyArrangement(context);
    resolveTopology(context, std::nullopt);
    // An empty editor means this arrangement has no stamp yet. It gets one here, so that the
    // exchange with the peer has a revision and an editor to compare.
    if (!arrangementOffsets.empty() && arrangementEditor.empty()) {
        stampLocalArrangement(context.selfMachineID);
        persistArrangement(context);
    }
}

// Fallback for a new topology whose arrangement does not validate against the current displays. It
// retries from the placement held before the change, and if that fails too it leaves the state as
// it was.
void PeerSessionCore::reseatAfterTopologyChange(const ArrangementContext& context,
                                                const std::optional<LayoutPlacement>& previous) {
    const auto& self = context.selfMachineID;
    auto current = pairPlacement(self);
    if (current && placementValidates(*current, context))
        return;
    if (!localMachine || !previous)
        return;
    // With a seam the display-topology variant is used, which is given that seam; without one the
    // local machine is simply swapped in.
    auto q = authoredSeam
                 ? ArrangementLayout::replacingDisplayTopology(*previous, MachineID(self), *localMachine,
                                                               authoredSeam)
                 : ArrangementLayout::replacingSelfMachine(*previous, MachineID(self), *localMachine);
    if (!placementValidates(q, context))
        return;
    virtualOrigins = originsOf(q);
    adoptImpliedOffsets(*this, arrangementMachines(self));
}

// Installs a new set of local displays and returns false if they equal the ones held. On a change
// it reseats the pair, detects the seam again and queues the result, but leaves sending and
// installing to the caller.
bool PeerSessionCore::replaceLocalMachine(const ArrangementContext& context,
                                          const std::vector<Display>& displays) {
    const auto& self = context.selfMachineID;
    // Both are taken before localMachine is overwritten, since the reseating and the pruning of
    // origins need the old state.
    auto previous = pairPlacement(self);
    auto oldIDs = displayIDsOf(localMachine);
    bool equal = sameDisplays(localMachine, displays);
    localMachine = Machine{MachineID(self), displays};
    if (equal)
        return false;
    dropVanishedOrigins(*this, self, oldIDs, displays);
    auto topologyBefore = currentTopologyID;
    resolveTopology(context, previous);
    // The displays changed but the topology id did not, so resolveTopology returned early and the
    // placement must be adjusted here. This branch is also taken when no peer machine is known, as
    // the id is not touched then either.
    if (currentTopologyID == topologyBefore) {
        if (auto p = pairPlacement(self)) {
            if (!authoredSeam) {
                // Without a seam the offsets lead and the origins are derived from them. With a
                // seam, the other branch takes both from the new placement as they are. A result
                // that does not validate is dropped in either case.
                auto q = ArrangementLayout::replacingSelfMachine(*p, MachineID(self), *localMachine);
                if (placementValidates(q, context)) {
                    virtualOrigins = ArrangementVirtualOrigins::derived(q.machines, q.offsets);
                    arrangementOffsets = q.offsets;
                }
            } else {
                auto q = ArrangementLayout::replacingDisplayTopology(*p, MachineID(self), *localMachine,
                                                                     authoredSeam);
                if (placementValidates(q, context)) {
                    virtualOrigins = q.virtualOrigins;
                    arrangementOffsets = q.offsets;
                }
            }
        }
    } else {
        reseatAfterTopologyChange(context, previous);
    }
    auto machines = arrangementMachines(self);
    // After pruning, the origins can be empty while offsets remain, so the seam is then detected
    // from derived origins.
    detectSeam(*this, self, machines,
               virtualOrigins.empty() ? ArrangementVirtualOrigins::derived(machines, arrangementOffsets)
                                      : virtualOrigins);
    persistArrangement(context);
    return true;
}

// Makes the given origins the pair's arrangement and returns the resulting offsets and origins in
// wire form, for the caller to write to the store. The stamp is not touched; callers that need one
// set revision and editor themselves.
std::pair<std::vector<WireArrangementOffset>, std::vector<WireDisplayVirtualOrigin>>
PeerSessionCore::adoptVirtualOrigins(const ArrangementContext& context,
                                     const std::vector<WireDisplayVirtualOrigin>& origins) {
    const auto& self = context.selfMachineID;
    virtualOrigins = ArrangementVirtualOrigins::toMap(origins);
    // Merged machine by machine, not replaced: while the peer's displays are unknown, an origin
    // set that implies no offset for it leaves its old offset standing.
    for (const auto& [machine, offset] :
         ArrangementVirtualOrigins::machineOffsets(arrangementMachines(self), virtualOrigins))
        arrangementOffsets[machine] = offset;
    // Normally returns at once because the topology is unchanged. If the id was not resolved yet,
    // a stored profile can replace the origins just adopted, so the seam and the returned values
    // are computed after this call.
    resolveTopology(context, std::nullopt);
    if (auto p = pairPlacement(self))
        detectSeam(*this, self, p->machines, originsOf(*p));
    return {ArrangementOffsets::toWire(arrangementOffsets),
            ArrangementVirtualOrigins::toWire(virtualOrigins)};
}

// Stores the peer's reported displays and returns whether the placement should be installed again.
// It does not queue store writes itself; only a repair within resolveTopology does.
bool PeerSessionCore::applyPeerDisplays(const ArrangementContext& context,
                                        const std::vector<WireDisplay>& wire, PairControlState control) {
    const auto& self = context.selfMachineID;
    auto displays = displaysOf(wire);
    auto oldIDs = displayIDsOf(peerMachine);
    bool equal = sameDisplays(peerMachine, displays);
    peerMachine = Machine{MachineID(peerID), displays};
    if (equal) {
        // Read before the flag is set. An identical report asks for an install only as the first
        // one since the link was established, and only if neither side controls the other. So
        // after a reconnect the first repeat returns true and the second returns false.
        bool alreadyPublished = control.controller.has_value() || placementPublishedSinceEstablish;
        placementPublishedSinceEstablish = true;
        return !alreadyPublished && !control.drivingPeer;
    }
    placementPublishedSinceEstablish = true;
    dropVanishedOrigins(*this, peerID, oldIDs, displays);
    // No previous placement is passed: that path swaps in the local machine, and here it is the
    // peer's displays that changed.
    resolveTopology(context, std::nullopt);
    auto machines = arrangementMachines(self);
    // With a seam and a placement that no longer validates, the layout is rebuilt around the seam.
    // If that fails as well, the state stays and installPairPlacement will keep the router's prior
    // placement.
    if (localMachine && authoredSeam) {
        auto p = pairPlacement(self);
        if (p && !placementValidates(*p, context)) {
            auto q =
                ArrangementLayout::replacingDisplayTopology(*p, MachineID(self), *localMachine, authoredSeam);
            if (placementValidates(q, context)) {
                virtualOrigins = originsOf(q);
                adoptImpliedOffsets(*this, machines);
                detectSeam(*this, self, machines, virtualOrigins);
                return true;
            }
        }
    }
    detectSeam(*this, self, machines,
               virtualOrigins.empty() ? ArrangementVirtualOrigins::derived(machines, arrangementOffsets)
                                      : virtualOrigins);
    return true;
}

// ---- Core: exchange ----

std::optional<PeerSessionCore::ArrangementSendKey> PeerSessionCore::nextArrangementSend(uint64_t nowNanos) {
    // All three must hold before anything is sent: the session is up, the peer advertises
    // arrangement, and the local displays are known.
    if (phase != PeerSessionPhase::session ||
        !CapabilityFlags::supports(peerCapabilities, CapabilityFlags::arrangement) || !localMachine)
        return std::nullopt;
    ArrangementSendKey key;
    key.displays = wireDisplays(*localMachine);
    // A mesh-capable peer is sent displays and stamp only, without pair offsets or origins. Other
    // peers get offsets, plus origins if they advertise per-display arrangement.
    if (!CapabilityFlags::supports(peerCapabilities, CapabilityFlags::meshArrangement)) {
        if (!arrangementOffsets.empty())
            key.offsets = ArrangementOffsets::toWire(arrangementOffsets);
        if (CapabilityFlags::supports(peerCapabilities, CapabilityFlags::perDisplayArrangement) &&
            !virtualOrigins.empty())
            key.origins = ArrangementVirtualOrigins::toWire(virtualOrigins);
    }
    key.revision = arrangementRevision;
    key.editor = arrangementEditor;
    // Holds back an identical key until the repeat interval has passed. A change in displays,
    // offsets, origins or stamp makes a different key and goes out at once.
    if (lastArrangementSend && lastArrangementSend->key == key &&
        nowNanos - lastArrangementSend->atNanos < arrangementRepeatNanos)
        return std::nullopt;
    // Recorded under the lock before the messages leave, so two threads publishing together do not
    // both send the same key.
    lastArrangementSend = ArrangementSend{key, nowNanos};
    return key;
}

// Settles the case where both sides hold the same revision and editor but different offsets. Both
// ends run the same rule with the ids swapped, so they reach opposite verdicts: with ids "a" and
// "b", "a" resyncs and "b" adopts.
PeerSessionCore::SameStampVerdict PeerSessionCore::resolveSameStampConflict(const OffsetMap& incoming,
                                                                            const std::string& self) {
    if (incoming.empty())
        return SameStampVerdict::agree;
    auto differs = [&](const std::string& machine) -> std::optional<bool> {
        auto in = incoming.find(MachineID(machine));
        auto mine = arrangementOffsets.find(MachineID(machine));
        // A machine missing on either side cannot be compared and later counts as no difference.
        if (in == incoming.end() || mine == arrangementOffsets.end())
            return std::nullopt;
        // Half a unit of slack on each axis absorbs rounding: 100.0 against 100.4 agrees, 100
        // against 101 is a conflict.
        return std::fabs(in->second.x - mine->second.x) > 0.5 ||
               std::fabs(in->second.y - mine->second.y) > 0.5;
    };
    bool conflict = differs(self).value_or(false) || differs(peerID).value_or(false);
    if (!conflict)
        return SameStampVerdict::agree;
    if (self == peerID)
        return SameStampVerdict::keep;
    if (!(self < peerID))
        return SameStampVerdict::adopt;
    // One resync per conflict, or two peers that keep disagreeing would trigger resends without
    // end. The flag is cleared by a new local stamp, by a link reset, or when the resend was held
    // back.
    if (!arrangementConflictResyncSent) {
        arrangementConflictResyncSent = true;
        return SameStampVerdict::resync;
    }
    return SameStampVerdict::keep;
}

// Last writer wins: revision first, then editor, then the offsets themselves. Holding revision 5,
// an incoming 6 is applied, a 4 is rejected and answered with our own state, and a 5 goes on to
// the tie-breaks.
PeerSessionCore::ArrangementOutcome PeerSessionCore::decideArrangement(uint64_t revision,
                                                                       const std::string& editor,
                                                                       const OffsetMap& incomingOffsets,
                                                                       const std::string& self) {
    // Raised even if the message is rejected, so that the next local stamp takes it into account.
    peerHighestRevision = std::max(peerHighestRevision, revision);
    if (revision > arrangementRevision)
        return ArrangementOutcome::apply;
    if (revision < arrangementRevision)
        return ArrangementOutcome::rejectAndResend;
    // At equal revisions the greater editor string wins, so "b" replaces "a". The losing message
    // needs no resend, since the peer reaches the same winner once it sees our stamp.
    if (editor != arrangementEditor)
        return arrangementEditor < editor ? ArrangementOutcome::apply : ArrangementOutcome::reject;
    switch (resolveSameStampConflict(incomingOffsets, self)) {
        case SameStampVerdict::adopt:
            return ArrangementOutcome::apply;
        case SameStampVerdict::resync:
            return ArrangementOutcome::conflictResync;
        case SameStampVerdict::agree:
        case SameStampVerdict::keep:
            break;
    }
    return ArrangementOutcome::reject;
}

void PeerSessionCore::resetLinkArrangement() {
    // Without this, the first send on a new link could be held back as a repeat of one made on the
    // old link.
    lastArrangementSend.reset();
    arrangementConflictResyncSent = false;
}

// ---- Session ----

PeerSessionCore::ArrangementContext PeerSession::arrangementContext() {
    // Gathers what the core steps need from outside the core. The store is read here, before the
    // step takes the core lock, so disk work does not happen under it.
    PeerSessionCore::ArrangementContext context;
    context.selfMachineID = cfg_.selfMachineID;
    context.store = cfg_.arrangementStore.get();
    context.pinnedPeerCount = cfg_.pinStore ? cfg_.pinStore->load().size() : 0;
    context.wallClockMs = cfg_.queues->clock()->wallClockMs();
    // The callback holds a weak reference so that a context does not keep the role alive. If the
    // role goes away in the meantime, the answer is to tile.
    std::weak_ptr<ArrangementRole> weak = ownerRole<ArrangementRole>();
    if (!weak.expired())
        context.firstRunOffset = [weak](const std::string& peer, const std::vector<Display>& displays) {
            if (auto manager = weak.lock())
                return manager->firstRunOffset(peer, displays);
            return PeerSessionCore::FirstRunSeat{Point{}, true};
        };
    // Based on the machines held now. Steps that bring in other machines go through
    // withStoredArrangement, which fetches whatever is still lacking.
    auto reads = withLock(
        [](Core& core) { return core.storeReads(core.peerID, core.localMachine, core.peerMachine, false); });
    readStoreInto(context, reads);
    return context;
}

void PeerSession::readStoreInto(PeerSessionCore::ArrangementContext& context, const StoreReads& reads) {
    if (!context.store || reads.empty())
        return;
    // Shared with flushArrangementWrites, so a read waits for a batch that has left the core but
    // not yet reached the store, and cannot miss it.
    std::lock_guard order(arrangementStoreOrder_);
    readArrangementStore(*context.store, reads, context.stored);
}

// Runs `step` under the core lock once the context covers what `reads` asks for, then flushes the
// queued writes. `step` must return a value, because an empty optional is what signals that it has
// not run.
template <typename Reads, typename Step>
auto PeerSession::withStoredArrangement(PeerSessionCore::ArrangementContext& context, Reads reads,
                                        Step step) {
    using Result = decltype(step(std::declval<Core&>()));
    // Another step may move the machines between a read and the retry; after a few rounds the step runs
    // with what was read.
    constexpr int maxRounds = 4;
    for (int round = 1;; ++round) {
        StoreReads missing;
        auto result = withLock([&](Core& core) -> std::optional<Result> {
            // Asked again in each round, under the same lock hold as the step, so the answer
            // matches the state the step will see.
            auto needed = reads(core);
            // Rounds one to three may stop here to fetch data; round four runs the step
            // regardless. Without a store the step runs in the first round.
            if (context.store && round < maxRounds && !context.stored.covers(needed)) {
                missing = std::move(needed);
                return std::nullopt;
            }
            return step(core);
        });
        if (result) {
            flushArrangementWrites();
            return std::move(*result);
        }
        readStoreInto(context, missing);
    }
}

// Takes the store order lock first and the core lock inside it, so it must not be called from
// within withLock. Holding the order lock until the write is done makes batches reach the store in
// the order they were taken.
void PeerSession::flushArrangementWrites() {
    auto* store = cfg_.arrangementStore.get();
    if (!store)
        return;
    std::lock_guard order(arrangementStoreOrder_);
    // Taking the batch and leaving an empty one is a single step under the core lock, so writes
    // queued meanwhile go into the next batch.
    auto writes = withLock([](Core& core) { return std::exchange(core.pendingStoreWrites, StoreWrites{}); });
    if (!writes.empty())
        writeArrangementStore(*store, writes);
}

PeerSessionCore::PairControlState PeerSession::pairControlState(const Core& core) const {
    return {core.controlOwnership.isRemote(), core.controlledBy};
}

// Works from a snapshot taken under the lock and ends control in both directions. Both branches
// can run in one call.
void PeerSession::releaseControlForPlacement(const PeerSessionCore::PairControlState& control) {
    if (!control.drivingPeer && !control.controller)
        return;
    log_.notice("peer left the pair placement while remote control is held — releasing it");
    if (control.drivingPeer)
        applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
    if (control.controller)
        revokeController(*control.controller, true);
}

void PeerSession::establishArrangement() {
    std::vector<Display> local;
    if (auto manager = ownerRole<ArrangementRole>())
        local = manager->localDisplays();
    auto context = arrangementContext();
    std::optional<Machine> localNow;
    // With no displays reported, the core keeps the local machine it already has.
    if (!local.empty())
        localNow = Machine{MachineID(cfg_.selfMachineID), local};
    withStoredArrangement(
        context,
        [&](const Core& core) {
            return core.storeReads(core.peerID, localNow ? localNow : core.localMachine, core.peerMachine,
                                   true);
        },
        [&](Core& core) {
            // Cleared so that the first peer display report on this link triggers an install even
            // if the displays are the same as before.
            core.placementPublishedSinceEstablish = false;
            core.meshProjectionAwaitingCompletePeerReport = false;
            if (localNow)
                core.localMachine = localNow;
            core.restoreStoredArrangement(context, core.peerID);
            return true;
        });
    publishArrangementIfChanged();
}

// Returns false if nothing was due, which handling of a conflict uses to allow another try. The
// key is chosen under the lock and the messages are sent after it is released.
bool PeerSession::publishArrangementIfChanged() {
    uint64_t nowNanos = now();
    auto [key, control] = withLock([&](Core& core) {
        return std::pair{core.nextArrangementSend(nowNanos), core.control};
    });
    if (!key)
        return false;
    // The displays go before the arrangement, because the receiver derives origins from the
    // machines it knows when the offsets arrive.
    if (control)
        control->send(ControlMessage(control::DisplaySet{key->displays}));
    sendScreenIdentitySetIfCapable();
    if (control) {
        // Only one form is sent, and per-display origins take precedence over machine offsets when
        // the key has both.
        if (key->origins)
            control->send(
                ControlMessage(control::DisplayArrangement{*key->origins, key->revision, key->editor}));
        else if (key->offsets)
            control->send(ControlMessage(control::Arrangement{*key->offsets, key->revision, key->editor}));
    }
    return true;
}

// Sends the displays without consulting the repeat rule or recording a send, so a later
// publishArrangementIfChanged still decides by its own last key.
void PeerSession::sendDisplaySetIfCapable() {
    auto [displays, control] = withLock([](Core& core) {
        std::optional<std::vector<WireDisplay>> wire;
        if (core.phase == Phase::session &&
            CapabilityFlags::supports(core.peerCapabilities, CapabilityFlags::arrangement) &&
            core.localMachine)
            wire = wireDisplays(*core.localMachine);
        return std::pair{std::move(wire), core.control};
    });
    if (!displays)
        return;
    if (control)
        control->send(ControlMessage(control::DisplaySet{*displays}));
    sendScreenIdentitySetIfCapable();
}

void PeerSession::sendScreenIdentitySetIfCapable() {
    auto manager = ownerRole<ArrangementRole>();
    if (!manager)
        return;
    // The identities are moved into the message inside the callback, which is why they are checked
    // for emptiness first.
    auto identities = manager->localScreenIdentities();
    if (identities.empty())
        return;
    sendControlIfPeerAdvertises(CapabilityFlags::meshArrangement, [&] {
        return ControlMessage(control::ScreenIdentitySet{std::move(identities)});
    });
}

bool PeerSession::isMeshCapable() {
    return withLock([](Core& core) {
        return core.phase == Phase::session &&
               CapabilityFlags::supports(core.peerCapabilities, CapabilityFlags::meshArrangement);
    });
}

bool PeerSession::sendMeshDocumentIfCapable(const MeshArrangement& document) {
    return sendControlIfPeerAdvertises(CapabilityFlags::meshArrangement,
                                       [&] { return MeshArrangementWire::toWire(document); });
}

// Gives peers without mesh support the arrangement as plain pair origins under the mesh stamp.
// Returns false without sending for a mesh-capable peer or an empty list.
bool PeerSession::sendPairFormIfNotMesh(const std::vector<WireDisplayVirtualOrigin>& origins,
                                        const MeshStamp& stamp) {
    if (origins.empty() || isMeshCapable())
        return false;
    return sendControl(ControlMessage(control::DisplayArrangement{origins, stamp.revision, stamp.editor}));
}

// Pushes the core's arrangement into the router. State is computed and the router updated under
// the lock; flushing, releasing control and notifying the role happen after it, from the copied
// result.
void PeerSession::installPairPlacement() {
    auto context = arrangementContext();
    struct Installed {
        std::optional<LayoutPlacement> placement;
        bool valid = false;
        bool releasePeer = false;
        PeerSessionCore::PairControlState control;
        std::string peerID;
    };
    auto result = withLock([&](Core& core) {
        Installed out;
        out.peerID = core.peerID;
        core.repairLegacyArrangement(context);
        out.placement = core.pairPlacement(context.selfMachineID);
        if (!out.placement)
            return out;
        out.valid = PeerSessionCore::placementValidates(*out.placement, context);
        // Leaves before the router is touched, so an invalid arrangement keeps the last valid
        // placement in use.
        if (!out.valid)
            return out;
        out.control = pairControlState(core);
        std::optional<Revalidation> revalidation;
        // The first valid placement creates the router, starting at the origin of the placement's
        // bounds; later ones update it in place and may report that the peer has to be released.
        if (!core.router)
            core.router.emplace(MachineID(context.selfMachineID), *out.placement,
                                out.placement->bounds().origin);
        else
            revalidation = core.router->updatePlacement(*out.placement, std::nullopt);
        // Control is let go if the peer's machine is not in the placement or the router's
        // revalidation names this peer.
        out.releasePeer = !out.placement->machines.contains(MachineID(core.peerID)) ||
                          (revalidation && revalidation->releasePeer == MachineID(core.peerID));
        return out;
    });
    // The repair above may have queued writes, so this comes before the early returns. Callers
    // also rely on it to flush what they queued themselves.
    flushArrangementWrites();
    if (!result.placement)
        return;
    if (!result.valid) {
        log_.error("reject peer displaySet/arrangement: failed release validation — keeping prior placement");
        return;
    }
    if (result.releasePeer)
        releaseControlForPlacement(result.control);
    if (auto manager = ownerRole<ArrangementRole>())
        manager->arrangementApplied(result.peerID, *result.placement);
}

// A mesh-capable peer's pair messages still update the pair state but are not passed on as mesh
// edits; this check only guards the proposal.
bool PeerSession::acceptsLegacyMeshProposal(const char* label) {
    bool meshPeer = withLock([](Core& core) {
        return core.phase == Phase::session &&
               CapabilityFlags::supports(core.peerCapabilities, CapabilityFlags::meshArrangement);
    });
    if (!meshPeer)
        return true;
    log_.error(
        "ignoring {} as a mesh edit proposal: peer advertises the shared-arrangement capability and must "
        "author "
        "via tag 48",
        label);
    return false;
}

// Turns an applied pair message into a mesh proposal for the coordinator. Ends quietly if the role
// or its coordinator is absent.
void PeerSession::offerLegacyMeshProposal(const char* label,
                                          const std::vector<WireDisplayVirtualOrigin>& origins,
                                          uint64_t revision, const std::string& editor) {
    if (!acceptsLegacyMeshProposal(label))
        return;
    auto manager = ownerRole<ArrangementRole>();
    if (!manager)
        return;
    auto coordinator = manager->meshArrangementCoordinator();
    if (!coordinator)
        return;
    auto peerID = withLock([](Core& core) { return core.peerID; });
    auto effect =
        coordinator->receiveLegacy(origins, revision, editor, peerID, manager->meshDisplayRefsByScreenID());
    manager->performMeshEffect(effect);
}

// Maps a verdict to its follow-up and returns true only for `apply`. It publishes, which takes the
// core lock, so it runs after the deciding lock is released.
bool PeerSession::proceedWithArrangement(PeerSessionCore::ArrangementOutcome outcome) {
    using Outcome = PeerSessionCore::ArrangementOutcome;
    switch (outcome) {
        case Outcome::reject:
            return false;
        // The peer is behind, so our state is sent back. The repeat rule still applies, so a burst
        // of stale messages does not cause a burst of answers.
        case Outcome::rejectAndResend:
            publishArrangementIfChanged();
            return false;
        case Outcome::conflictResync:
            // Nothing went out (the repeat rule held it back): let the next conflict try again.
            if (!publishArrangementIfChanged())
                withLock([](Core& core) { core.arrangementConflictResyncSent = false; });
            return false;
        case Outcome::apply:
            return true;
    }
    return false;
}

void PeerSession::handleDisplaySet(const control::DisplaySet& message) {
    auto context = arrangementContext();
    auto peerNow = displaysOf(message.displays);
    auto [install, peerID] = withStoredArrangement(
        context,
        [&](const Core& core) {
            // Uses the displays from the message rather than those held, so the profile for the
            // coming topology is fetched before the step resolves it.
            return core.storeReads(core.peerID, core.localMachine, Machine{MachineID(core.peerID), peerNow},
                                   false);
        },
        [&](Core& core) {
            bool needed = core.applyPeerDisplays(context, message.displays, pairControlState(core));
            return std::pair{needed, core.peerID};
        });
    if (install)
        installPairPlacement();
    // Runs even when no install was needed, so the mesh side sees each report, including unchanged
    // ones.
    if (auto manager = ownerRole<ArrangementRole>()) {
        manager->recordPeerDisplays(peerID, message.displays);
        manager->refreshMeshConfiguration();
    }
}

void PeerSession::handleArrangement(const control::Arrangement& message) {
    auto context = arrangementContext();
    const auto& self = context.selfMachineID;
    auto incoming = ArrangementOffsets::toMap(message.offsets);
    // Verdict and adoption share one lock hold; otherwise a local edit could stamp in between and
    // be overwritten by a message that should have lost.
    auto [outcome, peerID] = withLock([&](Core& core) {
        auto decided = core.decideArrangement(message.revision, message.editor, incoming, self);
        if (decided == PeerSessionCore::ArrangementOutcome::apply) {
            core.arrangementRevision = message.revision;
            core.arrangementEditor = message.editor;
            core.arrangementOffsets = incoming;
            auto machines = core.arrangementMachines(self);
            // This message form has no per-display origins, so they are derived from the offsets.
            // That must precede resolveTopology, which prefers origins in memory over offsets.
            core.virtualOrigins = ArrangementVirtualOrigins::derived(machines, incoming);
            detectSeam(core, self, machines, core.virtualOrigins);
            core.resolveTopology(context, std::nullopt);
            core.persistArrangement(context);
        }
        return std::pair{decided, core.peerID};
    });
    flushArrangementWrites();
    if (!proceedWithArrangement(outcome))
        return;
    if (context.store)
        context.store->storeOffsets(message.offsets, peerID);
    installPairPlacement();
    // The mesh proposal takes display origins, so each machine offset becomes one entry with
    // display id 0: a machine at (1920, 0) turns into an origin of (1920, 0) under that id.
    std::vector<WireDisplayVirtualOrigin> origins;
    origins.reserve(message.offsets.size());
    for (const auto& o : message.offsets)
        origins.push_back(WireDisplayVirtualOrigin{o.machineID, 0, o.x, o.y});
    offerLegacyMeshProposal("arrangement", origins, message.revision, message.editor);
}

void PeerSession::handleDisplayArrangement(const control::DisplayArrangement& message) {
    auto context = arrangementContext();
    const auto& self = context.selfMachineID;
    auto incomingOrigins = ArrangementVirtualOrigins::toMap(message.origins);
    using Outcome = PeerSessionCore::ArrangementOutcome;
    std::optional<std::pair<std::vector<WireArrangementOffset>, std::vector<WireDisplayVirtualOrigin>>>
        adopted;
    // The verdict compares machine offsets, so the incoming origins are first reduced to offsets
    // using the machines known here. With the peer's displays unknown this may yield less to
    // compare, which counts as agreement.
    auto [outcome, peerID] = withLock([&](Core& core) {
        auto incoming =
            ArrangementVirtualOrigins::machineOffsets(core.arrangementMachines(self), incomingOrigins);
        auto decided = core.decideArrangement(message.revision, message.editor, incoming, self);
        if (decided == Outcome::apply) {
            core.arrangementRevision = message.revision;
            core.arrangementEditor = message.editor;
            adopted = core.adoptVirtualOrigins(context, message.origins);
        }
        return std::pair{decided, core.peerID};
    });
    if (!proceedWithArrangement(outcome))
        return;
    // `adopted` is set only for `apply`, the one outcome that gets past the check above, so it has
    // a value here.
    if (context.store) {
        context.store->storeOffsets(adopted->first, peerID);
        context.store->storeVirtualOrigins(adopted->second, peerID);
    }
    // Queues the profile for the current topology; the flush inside installPairPlacement writes
    // it.
    withLock([&](Core& core) { core.persistArrangement(context); });
    installPairPlacement();
    offerLegacyMeshProposal("displayArrangement", message.origins, message.revision, message.editor);
}

// Entry point for a change of this Mac's displays. Equal displays end it early, with nothing sent
// or installed.
void PeerSession::applyLocalDisplays(const std::vector<Display>& displays) {
    auto context = arrangementContext();
    Machine localNow{MachineID(cfg_.selfMachineID), displays};
    bool changed = withStoredArrangement(
        context,
        [&](const Core& core) { return core.storeReads(core.peerID, localNow, core.peerMachine, false); },
        [&](Core& core) { return core.replaceLocalMachine(context, displays); });
    if (!changed)
        return;
    // Only the display set goes out, not the arrangement.
    sendDisplaySetIfCapable();
    installPairPlacement();
}

// Applies an edit made on this Mac, the one of the adopting paths that always creates its own
// stamp.
void PeerSession::commitLocalArrangementEdit(const std::vector<WireDisplayVirtualOrigin>& origins) {
    auto context = arrangementContext();
    auto [wire, peerID] = withLock([&](Core& core) {
        // Stamped in the same lock hold as the adoption, so no publish can pair the new origins
        // with the old revision.
        core.stampLocalArrangement(context.selfMachineID);
        auto adopted = core.adoptVirtualOrigins(context, origins);
        core.persistArrangement(context);
        return std::pair{std::move(adopted), core.peerID};
    });
    if (context.store) {
        context.store->storeOffsets(wire.first, peerID);
        context.store->storeVirtualOrigins(wire.second, peerID);
    }
    // The new stamp makes a new key, so the repeat rule does not hold the edit back.
    publishArrangementIfChanged();
    installPairPlacement();
}

// Takes over the pair's share of a mesh arrangement. It neither stamps nor publishes. Returns
// false if the origins already match exactly and `force` is not set.
bool PeerSession::applyMeshProjection(const std::vector<WireDisplayVirtualOrigin>& origins, bool force,
                                      bool peerReportComplete) {
    auto context = arrangementContext();
    auto wanted = ArrangementVirtualOrigins::toMap(origins);
    using Adopted = std::pair<std::vector<WireArrangementOffset>, std::vector<WireDisplayVirtualOrigin>>;
    auto projected = withLock([&](Core& core) -> std::optional<std::pair<Adopted, std::string>> {
        if (!force && core.virtualOrigins == wanted)
            return std::nullopt;
        // Set only when the projection is taken over; a call skipped above leaves the earlier
        // value.
        core.meshProjectionAwaitingCompletePeerReport = !peerReportComplete;
        auto adopted = core.adoptVirtualOrigins(context, origins);
        core.persistArrangement(context);
        return std::pair{std::move(adopted), core.peerID};
    });
    if (!projected)
        return false;
    auto& [wire, peerID] = *projected;
    if (context.store) {
        context.store->storeOffsets(wire.first, peerID);
        context.store->storeVirtualOrigins(wire.second, peerID);
    }
    installPairPlacement();
    return true;
}

std::optional<LayoutPlacement> PeerSession::currentPlacement() {
    return withLock([&](Core& core) -> std::optional<LayoutPlacement> {
        // The router's placement is the last one that validated, so it can differ from the core's
        // state after a rejected arrangement. Before the first install the answer is built from
        // the pair state and has not been validated.
        if (core.router)
            return core.router->placement();
        return core.pairPlacement(cfg_.selfMachineID);
    });
}

}  // namespace ferrovel
