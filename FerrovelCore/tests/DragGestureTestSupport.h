/*
 * Lets the drag gesture tests put a reducer into a chosen state and write the expected effects
 * briefly. Access writes directly to the reducer's members and turns the out parameter of a single
 * step into a returned list. The builders in drag_test fill in whatever a test does not vary,
 * drawing on the same constants for inputs and expectations, so both sides match by construction.
 * The PrintTo overloads make a failed comparison readable.
 */
#pragma once
// Builders, printing and a node-installing back door shared by the drag gesture reducer tests.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragGestureReducer.h"

namespace ferrovel {

// Installs nodes and calls the reducer's shared steps directly, so each step can be tested from a
// chosen state.
struct DragGestureReducerTestAccess {
    using Effects = DragGestureReducer::Effects;
    // Files the node under the ID in its own record, so the record must be filled in first; a node
    // with the same ID is overwritten. No effects are produced, so flags such as keepaliveArmed
    // must be set to match the state the test pretends to be in.
    static void install(DragGestureReducer& r, const DragGestureNode& node) {
        r.nodes_[node.record.gestureID] = node;
    }
    // Returns the live node, so changes through the reference reach the reducer. at() throws for
    // an unknown ID instead of quietly adding an empty node.
    static DragGestureNode& node(DragGestureReducer& r, const DragSessionID& id) { return r.nodes_.at(id); }
    static void setBusySeamAnnouncedTo(DragGestureReducer& r, std::optional<MachineID> id) {
        r.busySeamAnnouncedTo_ = std::move(id);
    }

    // Like the wrappers below, starts from an empty list, so the result holds the effects of this
    // one step and none from earlier calls.
    static Effects acceptHopPrepared(DragGestureReducer& r, DragSessionID g, DragHopID h, MachineID sender,
                                     std::optional<DragManifest> m) {
        Effects out;
        r.acceptHopPrepared(g, h, sender, m, out);
        return out;
    }
    static Effects launchIfPrepared(DragGestureReducer& r, DragSessionID g) {
        Effects out;
        r.launchIfPrepared(g, out);
        return out;
    }
    static Effects acceptHopReady(DragGestureReducer& r, DragSessionID g, DragHopID h) {
        Effects out;
        r.acceptHopReady(g, h, out);
        return out;
    }
    static Effects acceptHopCaptured(DragGestureReducer& r, DragSessionID g, DragHopID h, DragManifest m) {
        Effects out;
        r.acceptHopCaptured(g, h, m, out);
        return out;
    }
    static Effects requestCommit(DragGestureReducer& r, DragSessionID g) {
        Effects out;
        r.requestCommit(g, out);
        return out;
    }
    static Effects completeCommittedHop(DragGestureReducer& r, DragSessionID g) {
        Effects out;
        r.completeCommittedHop(g, out);
        return out;
    }
    static Effects hopOutcomeEffects(DragGestureReducer& r, DragSessionID g, MachineID oldHost,
                                     uint64_t oldGen) {
        Effects out;
        r.hopOutcomeEffects(g, oldHost, oldGen, out);
        return out;
    }
    static Effects abortPendingHop(DragGestureReducer& r, DragSessionID g, DragHopRefusal reason,
                                   std::optional<MachineID> spared) {
        Effects out;
        r.abortPendingHop(g, reason, spared, out);
        return out;
    }
    static Effects failHopAtHost(DragGestureReducer& r, DragSessionID g, DragHopRefusal reason) {
        Effects out;
        r.failHopAtHost(g, reason, out);
        return out;
    }
    static Effects acceptAbortHop(DragGestureReducer& r, DragSessionID g, DragHopID h,
                                  std::optional<DragHopRefusal> reason) {
        Effects out;
        r.acceptAbortHop(g, h, reason, out);
        return out;
    }
    static Effects finishGesture(DragGestureReducer& r, DragSessionID g, DragGestureOutcome o,
                                 std::optional<MachineID> spared) {
        Effects out;
        r.finishGesture(g, o, spared, out);
        return out;
    }
    static Effects endAsParticipant(DragGestureReducer& r, DragSessionID g, DragGestureOutcome o) {
        Effects out;
        r.endAsParticipant(g, o, out);
        return out;
    }
    static Effects applyTerminal(DragGestureReducer& r, DragSessionID g, DragGestureOutcome o) {
        Effects out;
        r.applyTerminal(g, o, out);
        return out;
    }
    static Effects handlePeerLoss(DragGestureReducer& r, MachineID peer, DragCancelReason reason,
                                  bool control) {
        Effects out;
        r.handlePeerLoss(peer, reason, control, out);
        return out;
    }
};

// gtest finds PrintTo through the namespace of the argument's type, so these overloads belong in
// ferrovel and would not be found that way in drag_test.
inline void PrintTo(const DragGestureEffect& effect, std::ostream* os) {
    *os << effect.traceLabel();
}
inline void PrintTo(const DragGestureInput& input, std::ostream* os) {
    *os << input.traceLabel();
}
inline void PrintTo(const MachineID& id, std::ostream* os) {
    *os << id.raw;
}

}  // namespace ferrovel

namespace drag_test {

using namespace ferrovel;
using E = DragGestureEffect;
using F = DragGestureFeedback;
using I = DragGestureInput;
using M = DragGestureMessage;
using K = DragGestureDeadline;
using Access = DragGestureReducerTestAccess;
using Effects = DragGestureReducer::Effects;

// As inline variables these have one definition for all test files, and they are initialized
// before later globals that copy them, such as a vector of Macs in a test file.
inline const MachineID A("mac-a");
inline const MachineID B("mac-b");
inline const MachineID C("mac-c");
inline const MachineID D("mac-d");

inline const DragSessionID kG{0, 10};
inline const DragHopID kHop{7, 1};
inline constexpr uint64_t kToken = 41;
inline const Point kEntry{12.5, 300};

// Equal arguments give equal manifests, so a test can install one and expect a freshly built one
// in a message. The default source is B; a record whose source is A needs manifest(A).
inline DragManifest manifest(const MachineID& source = B, uint64_t generation = 1,
                             const DragSessionID& g = kG) {
    DragManifest m;
    m.sessionID = g;
    m.generation = generation;
    m.sourceMachineID = source;
    m.preview = {1, "public.png"};
    m.items = {DragManifestItem{
        1,
        "shot.png",
        {DragRepresentationDescriptor{
            {1}, "public.png", DragStorageClass::directFile, 2048, "shot.png", Bytes(32, 0x11)}}}};
    return m;
}

// Controller, source and host share one type, so swapped arguments compile without complaint. The
// participants form an ordered list: {A, B, C} and {B, A, C} are different records.
inline DragGestureRecord record(const MachineID& controller, const MachineID& source, const MachineID& host,
                                uint64_t generation, std::vector<MachineID> participants,
                                const DragSessionID& g = kG) {
    return DragGestureRecord(g, controller, source, host, generation, std::move(participants));
}

// Everything but the record keeps its default. A test of a drag already under way adds the
// manifest, pending hop or keepalive flag itself.
inline DragGestureNode nodeFor(DragGestureRecord rec) {
    DragGestureNode node;
    node.record = std::move(rec);
    return node;
}

// Callers pass the record's generation plus one, for example 1 for a record at 0. captured follows
// from it: false for 1, true from 2 on. A test that needs another combination changes the field
// afterwards.
inline DragGestureNode::PendingHop pending(const MachineID& destination, uint64_t pendingGeneration,
                                           std::optional<uint64_t> token = kToken,
                                           const DragHopID& hop = kHop) {
    DragGestureNode::PendingHop p;
    p.hopID = hop;
    p.destination = destination;
    p.entry = kEntry;
    p.pendingGeneration = pendingGeneration;
    p.engineToken = token;
    p.captured = pendingGeneration > 1;
    return p;
}

// Takes the duration from deadlineNanos, so expectations follow a changed window; they check which
// deadline is armed, not how long it lasts.
inline E arm(K kind, const DragSessionID& g = kG) {
    return E::ArmDeadline{g, kind, deadlineNanos(kind)};
}
inline E cancel(K kind, const DragSessionID& g = kG) {
    return E::CancelDeadline{g, kind};
}
inline E send(M message, const MachineID& to) {
    return E::Send{std::move(message), to};
}
inline E feedback(F f) {
    return E::Feedback{std::move(f)};
}
// Five bools in a row are easily mixed up. tap(true, true, false, true, true) means live, hop
// pending, no ghost held, controlling and button held.
inline E tap(bool live, bool hopPending, bool holdsGhost, bool controls, bool held) {
    return E::TapGate{DragGestureTapState{live, hopPending, holdsGhost, controls, held}};
}
// Names all three hop deadlines whether or not they are armed. The order prepare, launch, capture
// is part of the expectation.
inline Effects cancelHopDeadlines(const DragSessionID& g = kG) {
    return {cancel(K::hopPrepare, g), cancel(K::hopLaunch, g), cancel(K::hopCapture, g)};
}
// Begins with the same three in the same order as cancelHopDeadlines, then adds the two that
// belong to the gesture as a whole.
inline Effects cancelAllDeadlines(const DragSessionID& g = kG) {
    return {cancel(K::hopPrepare, g), cancel(K::hopLaunch, g), cancel(K::hopCapture, g),
            cancel(K::keepaliveTick, g), cancel(K::participantLiveness, g)};
}
// Joins the parts in the order given, so an expected list can mix single effects with ready-made
// groups; an empty part adds nothing.
inline Effects cat(std::initializer_list<Effects> parts) {
    Effects all;
    for (const Effects& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline DragGestureOutcome cancelled(DragCancelReason reason) {
    return DragGestureOutcome::Cancelled{reason};
}
inline DragGestureOutcome dropped(DragOperation op, std::optional<Point> cursor = std::nullopt) {
    return DragGestureOutcome::Dropped{op, cursor};
}

}  // namespace drag_test
