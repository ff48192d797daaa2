// Seeding the first document, repairing this Mac's own seats, the user's fix-layout request and the
// reachability verdicts of the current document.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Mesh/MeshAutoArrange.h"
#include "FerrovelCore/Mesh/MeshMigration.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelNet/Mesh/MeshArrangementCoordinator.h"

namespace ferrovel {

namespace {

// Works out new seats for the current document, or a first document, and hands them to
// commitLocal. Seeding, repair and the user's fix copy what they need under lock_, compute without
// it and then commit, because the commit takes the same lock. Repair commits against the document
// it started from and starts over when another change came first. The set of this Mac's live
// screens is carried from one repair to the next, and the seed flags let only one seed through per
// launch. The verdicts change nothing and are computed while the lock is held.
constexpr const char* traceCategory = "arrange";

// A whole number of a trace: the fraction dropped toward zero, tested first since converting a NaN, an
// infinity or a value beyond int64 is undefined.
std::string truncatedNumber(double value) {
    const double t = std::trunc(value);
    // The upper bound is strict because 2^63 is one more than int64 can hold, while -2^63 still
    // fits. A value of -0.5 truncates to negative zero and prints as "0".
    if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(t));
    // Finite but too large for int64: printed in full, without a fraction.
    if (std::isfinite(t))
        return fmt::format("{:.0f}", t);
    // Only NaN and the infinities get this far.
    return fmt::format("{}", value);
}

// The seats in canonical order, for comparing two lists whatever their order.
std::vector<MeshSeat> canonical(const std::vector<MeshSeat>& seats) {
    // The zero stamp merely satisfies the constructor; only the seats are returned.
    return MeshArrangement(seats, MeshStamp::zero()).seats();
}

std::vector<ScreenID> screensOf(const std::vector<MeshAutoArrange::OwnScreen>& own) {
    std::vector<ScreenID> screens;
    for (const auto& o : own)
        screens.push_back(o.screen);
    return screens;
}

// The offset that puts the own union just left of every other Mac's seat, aligned with the highest of them
// (the smallest y). Every screen starts at its seat and reaches right, so none can be covered there.
Point leftOfEverySeat(const Rect& ownUnion, const std::vector<MeshSeat>& seats, const MachineID& self) {
    // Needs at least one seat of another Mac, otherwise the minima and the resulting offset stay
    // infinite. No sizes are used, so seats of unmeasured screens count as well.
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine == self)
            continue;
        minX = std::min(minX, seat.x);
        minY = std::min(minY, seat.y);
    }
    // With the own union spanning x 0 to 1440 from y 0, and the others' smallest x and y at -1920
    // and 100, the offset is (-3360, 100). The union then spans -3360 to -1920 and ends exactly
    // where the leftmost seat begins.
    return Point{minX - ownUnion.maxX(), minY - ownUnion.minY()};
}

}  // namespace

MeshArrangementCoordinator::ReachabilityFix::ReachabilityFix() : value(NoDocument{}) {}

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::ReachabilityFix::effect() const {
    if (const auto* r = std::get_if<Repaired>(&value))
        return r->effect;
    if (const auto* s = std::get_if<StillStranded>(&value))
        return s->effect;
    return Effect::none();
}

const char* MeshArrangementCoordinator::ReachabilityFix::kindName() const {
    // Indexed by the variant's alternative, so the names must keep the order of the types in
    // ReachabilityFix::Value.
    static constexpr const char* names[] = {"repaired",    "stillStranded", "noDocument",    "undecidable",
                                            "notStranded", "nothingToDock", "refusedInvalid"};
    return names[value.index()];
}

std::string MeshArrangementCoordinator::screenLabel(const ScreenID& screen) {
    return firstCharacters(screen.machine.raw, 6) + ":" +
           firstCharacters(screen.uuid.empty() ? screen.fallback : screen.uuid, 8);
}

std::string MeshArrangementCoordinator::labelList(const std::vector<ScreenID>& screens) {
    std::string text = "[";
    for (size_t i = 0; i < screens.size(); ++i) {
        if (i)
            text += " ";
        text += screenLabel(screens[i]);
    }
    return text + "]";
}

// ---- Seeding

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::seedIfNeeded(
    const std::optional<LayoutPlacement>& composed, const std::map<DisplayRef, ScreenID>& screenIDs,
    const std::vector<std::string>& capablePeers) {
    std::set<std::string> known;
    {
        std::lock_guard guard(lock_);
        // Once a document exists, seeded here or adopted from a peer, this path stays closed and
        // later changes are edits of that document.
        if (state_.didSeed || state_.current || MeshMigration::seeder(capablePeers) != selfMachineID_)
            return Effect::none();
        // The machines with at least one measurable screen, which the composed plane has to cover.
        for (const auto& [screen, size] : state_.sizes)
            known.insert(screen.machine.raw);
    }
    const char* nothingToCompose = "seed declined \xE2\x80\x94 nothing to compose yet";
    if (!composed) {
        DebugTrace::log(traceCategory, nothingToCompose);
        return Effect::none();
    }
    const std::optional<std::vector<MeshSeat>> seats = MeshMigration::seats(*composed, screenIDs);
    if (!seats) {
        DebugTrace::log(traceCategory, nothingToCompose);
        return Effect::none();
    }
    std::set<std::string> composedMachines;
    for (const MeshSeat& seat : *seats)
        composedMachines.insert(seat.screen.machine.raw);
    // The plane may hold more machines than are known, but not fewer. Knowing A and B while only A
    // is composed declines the seed; didSeed stays unset, so a later call with both can succeed.
    const bool premature = std::any_of(known.begin(), known.end(),
                                       [&](const std::string& m) { return !composedMachines.count(m); });
    if (premature) {
        DebugTrace::log(traceCategory, [&] {
            return "seed declined premature \xE2\x80\x94 composed " + machineList(composedMachines) +
                   ", know " + machineList(known);
        });
        return Effect::none();
    }
    const CommitOutcome outcome = commitLocal(*seats);
    // A refusal also leaves the flags alone, and seeding can be tried again with another plane.
    if (!outcome.isCommitted()) {
        DebugTrace::log(traceCategory,
                        "seed REFUSED \xE2\x80\x94 the composed plane overlaps what this Mac can measure");
        return Effect::none();
    }
    {
        std::lock_guard guard(lock_);
        state_.seedEditor = selfMachineID_;
        state_.didSeed = true;
        // Judged from the seats really composed: a plane holding only this Mac's screens gives
        // false, even when other peers are linked.
        state_.seedTookInOthers = std::any_of(composedMachines.begin(), composedMachines.end(),
                                              [&](const std::string& m) { return m != selfMachineID_; });
    }
    const Effect effect = outcome.effect();
    DebugTrace::log(traceCategory,
                    [&] { return "seed \xE2\x86\x92 " + documentSummary(*effect.document()); });
    return effect;
}

bool MeshArrangementCoordinator::didSeedThisLaunch() const {
    std::lock_guard guard(lock_);
    return state_.didSeed;
}

std::optional<std::string> MeshArrangementCoordinator::seedEditorName() const {
    std::lock_guard guard(lock_);
    return state_.seedEditor;
}

bool MeshArrangementCoordinator::seedTookInOtherMacs() const {
    std::lock_guard guard(lock_);
    return state_.seedTookInOthers;
}

// ---- Repair

MeshArrangementCoordinator::Effect MeshArrangementCoordinator::repairOwnSeats(
    const ScreenFrameMap& localFrames, const std::set<MachineID>& pairedMachines) {
    // An attempt returns no value only when its commit was superseded, and the next one reads the
    // document afresh. An Effect of none is a finished answer and ends the loop, so a refusal or
    // an unchanged layout is not retried.
    for (int attempt = 0; attempt < maxEditAttempts; ++attempt)
        if (auto effect = repairOwnSeatsOnce(localFrames, pairedMachines))
            return *effect;
    DebugTrace::log(traceCategory, "repair given up \xE2\x80\x94 the document kept changing under it");
    return Effect::none();
}

std::optional<MeshArrangementCoordinator::Effect> MeshArrangementCoordinator::repairOwnSeatsOnce(
    const ScreenFrameMap& localFrames, const std::set<MachineID>& pairedMachines) {
    const MachineID self(selfMachineID_);
    std::optional<MeshArrangement> base;
    std::vector<MeshSeat> seats;
    ScreenSizeMap sizes;
    std::unordered_set<ScreenID> previouslyLive;
    {
        // Document, sizes and live screens are copied in one locked step so that they belong
        // together. The commit later compares `base` with the document current by then.
        std::lock_guard guard(lock_);
        if (!state_.current)
            return Effect::none();
        base = state_.current;
        seats = state_.current->seats();
        sizes = state_.sizes;
        previouslyLive = state_.lastLiveOwnScreens;
    }
    // Empty when none of this Mac's screens can be worked with yet; the seats are then left alone.
    const std::vector<MeshAutoArrange::OwnScreen> own = MeshAutoArrange::ownScreens(localFrames, sizes, self);
    if (own.empty())
        return Effect::none();

    std::vector<Rect> others;
    for (const MeshSeat& seat : seats) {
        if (seat.screen.machine == self)
            continue;
        // A screen without a known size cannot be made into a rectangle, so it is missing from
        // `others` and from each overlap test against it. The unmeasured check further down covers
        // that gap.
        if (const auto size = sizes.find(seat.screen); size != sizes.end())
            others.push_back(Rect{seat.x, seat.y, size->second.width, size->second.height});
    }
    const std::optional<Rect> ownUnion = ArrangementLayout::boundingUnion(MeshAutoArrange::framesOf(own));
    if (!ownUnion)
        return Effect::none();
    Point clearSpot = ArrangementLayout::nextClearOffset(*ownUnion, others);
    // Beyond everything measured may still be on a screen this Mac cannot measure: a Mac that can would
    // hold such a document as invalid and the copies would never meet. Left of every seat, measured or
    // not, nothing can be covered.
    if (MeshAutoArrange::mayCoverUnmeasured(MeshAutoArrange::placeGroup(seats, own, clearSpot), own, sizes,
                                            self))
        clearSpot = leftOfEverySeat(*ownUnion, seats, self);

    // Three results are possible: an offset taken from the existing seats, a request to wait, or
    // nothing, in which case the clear spot is used.
    const auto placement =
        MeshAutoArrange::seatedGroupOffset(seats, localFrames, sizes, self, pairedMachines, previouslyLive);
    // Returns before the live screens are recorded, so the next repair still compares with the set
    // from before this one.
    if (placement && placement->isWait()) {
        DebugTrace::log(traceCategory, [&] {
            return "repair deferred \xE2\x80\x94 our screens' seats disagree and no other Mac can be "
                   "measured yet " +
                   labelList(screensOf(own));
        });
        return Effect::none();
    }
    // The wait case has returned above, so a placement that is present holds an offset.
    Point offset = placement ? *placement->offsetValue() : clearSpot;
    bool atClearSpot = !placement;
    {
        // Recorded even when the repair ends up changing nothing. This attempt goes on with the
        // copy taken earlier, so the update does not affect its own placement.
        std::lock_guard guard(lock_);
        state_.lastLiveOwnScreens.clear();
        for (const auto& o : own)
            state_.lastLiveOwnScreens.insert(o.screen);
    }
    // An offset that suits the old seats can still put a screen on top of another Mac's, for
    // instance after a display grew. The group then goes to the clear spot as a whole, which keeps
    // its inner geometry.
    if (MeshAutoArrange::collides(own, others, offset)) {
        offset = clearSpot;
        atClearSpot = true;
    }
    std::vector<MeshSeat> repaired = MeshAutoArrange::placeGroup(seats, own, offset);
    // Compared in canonical order, so a mere reordering is not a change. Without this exit each
    // repair would commit a new revision and broadcast it although no screen had moved.
    if (canonical(repaired) == canonical(seats))
        return Effect::none();
    DebugTrace::log(traceCategory, [&] {
        return "repair \xE2\x80\x94 our seats re-seated to macOS geometry at (" + truncatedNumber(offset.x) +
               "," + truncatedNumber(offset.y) + ") " + labelList(screensOf(own));
    });
    // Only a group at the clear spot is docked. One that kept its seated offset stays where the
    // document had it.
    if (atClearSpot && !pairedMachines.empty()) {
        MeshAutoArrange::Dock dock =
            MeshAutoArrange::dockOwnGroup(repaired, localFrames, sizes, self, pairedMachines);
        // The docked seats replace the clear spot only if they reach a seam, differ from it and
        // cannot lie over a screen of unknown size. Otherwise the clear spot stands.
        if (dock.outcome == MeshAutoArrange::Outcome::docked && dock.seats != repaired &&
            !MeshAutoArrange::mayCoverUnmeasured(dock.seats, own, sizes, self)) {
            DebugTrace::log(traceCategory,
                            "repair \xE2\x80\x94 the clear spot touched nothing; docked against a real "
                            "neighbour instead");
            repaired = std::move(dock.seats);
        }
    }
    // Passing `base` keeps seats computed from an old document from overwriting a change made
    // during the computation.
    const CommitOutcome outcome = commitLocal(repaired, base);
    if (outcome.isSuperseded())
        return std::nullopt;
    // A refused commit gives an effect of none here, which also ends the caller's loop.
    return outcome.effect();
}

MeshArrangementCoordinator::ReachabilityFix MeshArrangementCoordinator::fixLayoutOnUserRequest(
    const ScreenFrameMap& localFrames, const std::set<MachineID>& pairedMachines) {
    const MachineID self(selfMachineID_);
    // Kept optional so that a missing document can be told from one without seats.
    std::optional<std::vector<MeshSeat>> snapshot;
    ScreenSizeMap sizes;
    {
        std::lock_guard guard(lock_);
        if (state_.current) {
            snapshot = state_.current->seats();
            sizes = state_.sizes;
        }
    }
    if (!snapshot) {
        DebugTrace::log(traceCategory, "fix-layout declined \xE2\x80\x94 no document yet");
        return ReachabilityFix(ReachabilityFix::NoDocument{});
    }
    const std::vector<MeshSeat>& seats = *snapshot;
    // Only a stranded verdict goes on to move anything, so a request on a working layout changes
    // nothing.
    switch (MeshReachability::verdict(seats, sizes, self, pairedMachines)) {
        case MeshReachability::Verdict::reachable:
            return ReachabilityFix(ReachabilityFix::NotStranded{});
        case MeshReachability::Verdict::undecidable:
            DebugTrace::log(traceCategory, "fix-layout declined \xE2\x80\x94 cannot measure another Mac");
            return ReachabilityFix(ReachabilityFix::Undecidable{});
        case MeshReachability::Verdict::stranded:
            break;
    }
    const MeshAutoArrange::Dock dock =
        MeshAutoArrange::dockOwnGroup(seats, localFrames, sizes, self, pairedMachines);
    switch (dock.outcome) {
        // The docking step judges reachability itself, and its answer is reported like that of the
        // first check.
        case MeshAutoArrange::Outcome::alreadyReachable:
            return ReachabilityFix(ReachabilityFix::NotStranded{});
        case MeshAutoArrange::Outcome::nothingToDock:
            DebugTrace::log(
                traceCategory,
                "fix-layout declined \xE2\x80\x94 no measurable pinned neighbour to dock against");
            return ReachabilityFix(ReachabilityFix::NothingToDock{});
        // A dock that found no seam still goes on, since its move is committed when it changes the
        // seats.
        case MeshAutoArrange::Outcome::docked:
        case MeshAutoArrange::Outcome::stillStranded:
            break;
    }
    // Nothing moved, so no commit is made and the result carries no effect to send.
    if (canonical(dock.seats) == canonical(seats)) {
        DebugTrace::log(traceCategory,
                        "fix-layout \xE2\x80\x94 the dock lands where we already are, still no seam");
        return ReachabilityFix(ReachabilityFix::StillStranded{Effect::none()});
    }
    const bool docked = dock.outcome == MeshAutoArrange::Outcome::docked;
    DebugTrace::log(traceCategory, [&] {
        return std::string("fix-layout ") + (docked ? "\xE2\x86\x92 docked" : "STILL STRANDED") +
               " seats=" + std::to_string(dock.seats.size());
    });
    const CommitOutcome outcome = commitLocal(dock.seats);
    // Covers both outcomes of the dock: once the commit is refused, neither Repaired nor
    // StillStranded is reported.
    if (!outcome.isCommitted())
        return ReachabilityFix(ReachabilityFix::RefusedInvalid{});
    if (docked)
        return ReachabilityFix(ReachabilityFix::Repaired{outcome.effect()});
    return ReachabilityFix(ReachabilityFix::StillStranded{outcome.effect()});
}

// ---- Verdicts

MeshReachability::Verdict MeshArrangementCoordinator::reachabilityVerdict(
    const std::set<MachineID>& pairedMachines) const {
    // Held through the computation, so document and sizes come from the same moment without being
    // copied.
    std::lock_guard guard(lock_);
    if (!state_.current)
        return MeshReachability::Verdict::undecidable;
    return MeshReachability::verdict(state_.current->seats(), state_.sizes, MachineID(selfMachineID_),
                                     pairedMachines);
}

MeshReachability::Connectivity MeshArrangementCoordinator::connectivityVerdict(
    const std::set<MachineID>& pairedMachines) const {
    // The same rule as in reachabilityVerdict: the lock is not recursive, so nothing called under
    // it may come back to a method that takes it.
    std::lock_guard guard(lock_);
    if (!state_.current)
        return MeshReachability::Connectivity::undecidable();
    return MeshReachability::connectivity(state_.current->seats(), state_.sizes, MachineID(selfMachineID_),
                                          pairedMachines);
}

}  // namespace ferrovel
