#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "FerrovelCore/Geometry/EdgeCrossingGate.h"
#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/EdgeRouter.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/ExitReason.h"

namespace ferrovel {

// Decides, one pointer movement at a time, whether the pointer stays on the driven Mac, leaves this
// Mac for a neighbour, hops from one peer straight to another or comes home, and which drag seam
// handoffs to offer. A plain value with no clock, threads or locks: its owner passes the time in,
// serialises every call and carries out the returned actions in order.
//
// Directions are axis-aligned unit vectors held in a Point: (+-1, 0) or (0, +-1).
class EdgeCrossingEngine {
public:
    struct Config {
        EdgeCrossingGate::Config gate;       // dwell before a local push crosses
        uint64_t confirmTimeoutNanos = 0;    // how long a crossing waits for the peer's acceptance
        uint64_t returnCrossGraceNanos = 0;  // after arriving, no return and no hop for this long
        double retreatDistance = 0;          // inward travel that lifts a suppression; hop push-through
        double returnDistance = 0;           // push-through needed to come home
        uint64_t returnDwellNanos = 0;       // hold once returnDistance is met; 0 for none
        bool edgeFunnelingEnabled = false;
        bool operator==(const Config&) const = default;
    };

    struct TransitionInfo {
        std::optional<MachineID> target;
        std::optional<ExitReason> reason;
        std::optional<Point> seam;  // the entry point in the target's local coordinates
        bool operator==(const TransitionInfo&) const = default;
    };

    // A numbered proposal to hand a drag over to the Mac beyond a seam.
    struct DragSeamCandidate {
        uint64_t token = 0;  // never 0
        MachineID from;      // where the drag is
        MachineID to;        // the Mac beyond the seam
        Point entry;         // in `to`'s local coordinates
        uint64_t activityGeneration = 0;
        bool operator==(const DragSeamCandidate&) const = default;
    };

    struct Action {
        struct Feed {
            MachineID peer;
            ControlInput input;
            bool operator==(const Feed&) const = default;
        };
        struct Transition {
            TransitionInfo info;
            bool operator==(const Transition&) const = default;
        };
        struct DragSeam {
            DragSeamCandidate candidate;
            bool operator==(const DragSeam&) const = default;
        };
        struct RouterSnappedHome {
            bool operator==(const RouterSnappedHome&) const = default;
        };
        enum class Kind : uint8_t { feed, transition, dragSeam, routerSnappedHome };

        std::variant<Feed, Transition, DragSeam, RouterSnappedHome> value;

        static Action feed(MachineID peer, ControlInput input) {
            return {Feed{std::move(peer), std::move(input)}};
        }
        static Action transition(TransitionInfo info) { return {Transition{std::move(info)}}; }
        static Action dragSeam(DragSeamCandidate candidate) { return {DragSeam{std::move(candidate)}}; }
        static Action routerSnappedHome() { return {RouterSnappedHome{}}; }

        Kind kind() const { return static_cast<Kind>(value.index()); }
        bool operator==(const Action&) const = default;
    };

    // The outcome of the last local push against an edge.
    struct ForwardResolution {
        enum class Kind : uint8_t {
            blocked,
            suppressedByRetreatGuard,
            wall,
            approaching,
            arrivedTooFast,
            notAtPhysicalEdge,
            dragPinned,
            dragHandoffOffered,
            crossed,
            notPinned,
            noDestination,
            lockedToScreen,
        };
        Kind kind = Kind::notPinned;
        std::optional<MachineID> peer;  // the destination; optional only for suppressedByRetreatGuard

        static ForwardResolution of(Kind kind, std::optional<MachineID> peer = std::nullopt) {
            return {kind, std::move(peer)};
        }
        // The log text: "crossed peer=abcd", "suppressedByRetreatGuard peer=none", "notPinned", ...
        std::string rawValue() const;
        bool operator==(const ForwardResolution&) const = default;
    };

    // How far the last remote movement got toward coming home or hopping on.
    struct ReturnLadderRung {
        enum class Kind : uint8_t {
            returnEroded,
            hopEroded,
            dragCannotHandOver,
            withinGrace,
            shadowStillTravelling,
            shadowShortOfSeam,
            distanceNotMet,
            dwellNotMet,
            shadowShortOfSeamAtCommit,
            arrivedTooFast,
            offeredHandoff,
            returnedHome,
            lockedToScreen,
        };
        struct Erosion {
            double before = 0;
            double after = 0;
            double dx = 0;
            double dy = 0;
            bool operator==(const Erosion&) const = default;
        };
        Kind kind = Kind::withinGrace;
        std::optional<Erosion> erosion;  // present exactly for the two eroded rungs

        static ReturnLadderRung of(Kind kind) { return {kind, std::nullopt}; }
        static ReturnLadderRung returnEroded(double before, double after, double dx, double dy) {
            return {Kind::returnEroded, Erosion{before, after, dx, dy}};
        }
        static ReturnLadderRung hopEroded(double before, double after, double dx, double dy) {
            return {Kind::hopEroded, Erosion{before, after, dx, dy}};
        }
        // The log text: "withinGrace", "returnEroded progress 12.3→0.0 d=(-3.0,0.1)", ...
        std::string rawValue() const;
        bool operator==(const ReturnLadderRung&) const = default;
    };

    EdgeCrossingEngine(EdgeRouter router, Config config, bool suppressCrossUntilRetreat);

    // Replaces the config; the gate starts afresh with the new dwell.
    void applyConfig(const Config& config);

    // A local pointer position (this Mac's global display coordinates) with its raw movement.
    std::vector<Action> onLocalMove(Point absolute, double dx, double dy, uint64_t now, bool duringDrag,
                                    std::optional<uint64_t> transferableDragGeneration);
    // The accelerated deltas sent to the active peer; nothing while this Mac is active.
    std::vector<Action> onRemoteMove(double dx, double dy, uint64_t now, bool duringDrag,
                                     std::optional<uint64_t> peerTransferableDragGeneration);
    // The confirmation timer: gives up a crossing the peer never accepted.
    std::vector<Action> onTick(uint64_t now);
    // An effect that a session's control ownership produced.
    std::vector<Action> onEffect(const ControlEffect& effect, const MachineID& peer, uint64_t now);
    // A hotkey or switcher jump straight to a Mac.
    std::vector<Action> jumpTo(const MachineID& target, Point entryLocal, uint64_t now, bool duringDrag);
    // The return-home hotkey; changes no state (the exitRemote effect that follows resets the engine).
    std::vector<Action> returnNow() const;
    // Control of `peer` ended from outside.
    std::vector<Action> onExternalExit(ExitReason reason, const MachineID& peer);
    // A new placement (and barriers when given); the caller releases the revalidation's peer.
    std::optional<Revalidation> applyPlacementUpdate(
        const LayoutPlacement& placement, std::optional<std::vector<EdgeFunnelBarrier>> funnelBarriers);

    // Drag seams.
    std::optional<DragSeamCandidate> pendingDragSeam() const;
    // Latches a candidate again, when the driver rebuilds its engine with an open candidate.
    void restorePendingDragSeam(const DragSeamCandidate& candidate);
    // Token numbering never goes below this.
    void raiseSeamTokenFloor(uint64_t floor);
    // Moves the cursor to the latched candidate's destination; false (and no change) otherwise.
    bool commitBoundHop(uint64_t token, bool primaryButtonHeld);
    // Undoes a latched candidate or a committed hop with this token.
    bool rollbackHop(uint64_t token);
    // Undoes the latched candidate of a drag that ended before its hop was taken up. The hold it
    // leaves at the seam is then one for a drag with nothing to carry: a later drag that turns
    // transferable while the hand still pushes there lifts it (releaseUntransferableDragPin).
    bool rollbackHopOfEndedDrag(uint64_t token);
    // A drag that reached a seam before it was known to carry anything across was pinned there, held
    // until the pointer backs away. Once the drag is known to be transferable that hold is lifted, so
    // that the hand still pushing against the seam offers it (after a fresh dwell). False, and nothing
    // changed, when the pointer is not home or its hold has another cause.
    bool releaseUntransferableDragPin();

    // Accessors.
    bool isLocalActive() const { return router_.isLocalActive(); }
    const MachineID& activeMachine() const { return router_.active(); }
    Point virtualCursor() const { return router_.cursor(); }
    Point activeLocalCursor() const { return router_.localCursor(); }
    std::optional<uint64_t> confirmationDeadlineNanos() const;
    bool isReturnApproaching() const;
    bool isHoldingHomeSeamForLock() const;
    bool isCrossSuppressedUntilRetreat() const { return crossSuppressedUntilRetreat_; }
    bool isHeldForUntransferableDrag() const { return heldForUntransferableDrag_; }
    std::optional<Point> retreatGuardInward() const { return retreatInward_; }

    const EdgeRouter& router() const { return router_; }
    const EdgeCrossingGate& gate() const { return gate_; }
    const Config& config() const { return config_; }
    const std::map<MachineID, std::vector<Rect>>& virtualRectsByMachine() const {
        return virtualRectsByMachine_;
    }
    const std::optional<std::pair<MachineID, uint64_t>>& crossPendingSince() const {
        return crossPendingSince_;
    }
    std::optional<uint64_t> remoteSince() const { return remoteSince_; }
    bool hasLocalBaseline() const { return hasLocalBaseline_; }
    uint64_t nextNativeDragCandidateToken() const { return nextNativeDragCandidateToken_; }
    std::set<MachineID>& peersNotAcceptingControl() { return peersNotAcceptingControl_; }
    const std::set<MachineID>& peersNotAcceptingControl() const { return peersNotAcceptingControl_; }
    bool lockedToScreen() const { return lockedToScreen_; }
    // A change of the lock also forgets the held home seam.
    void setLockedToScreen(bool locked);
    const std::optional<std::pair<MachineID, double>>& lockHomeSeamHold() const { return lockHomeSeamHold_; }
    std::optional<Point> retreatAnchor() const { return retreatAnchor_; }
    const std::optional<MachineID>& retreatPeer() const { return retreatPeer_; }
    bool returnGuardArmed() const { return returnGuardArmed_; }
    double returnProgress() const { return returnProgress_; }
    double hopProgress() const { return hopProgress_; }
    std::optional<Point> hopSeamOutward() const { return hopSeamOutward_; }
    const std::optional<MachineID>& hopDestination() const { return hopDestination_; }
    std::optional<Point> returnSeamHomeward() const { return returnSeamHomeward_; }
    std::optional<Point> shadowCursor() const { return shadowCursor_; }
    const std::optional<ReturnLadderRung>& lastReturnRung() const { return lastReturnRung_; }
    const std::optional<ForwardResolution>& lastForwardResolution() const { return lastForwardResolution_; }
    std::optional<uint64_t> returnDwellSince() const { return returnDwellSince_; }
    bool hasRetryGuard() const { return nativeDragRetryGuard_.has_value(); }
    bool hasCommittedDragHop() const { return committedNativeDragHop_.has_value(); }

    // The dominant-axis direction: (sign x, 0) when |x| >= |y|, else (0, sign y); none for (0, 0).
    static std::optional<Point> dominantAxisDirection(Point v);

private:
    struct DragCandidateLatch {
        uint64_t token = 0;
        MachineID owner;
        MachineID destination;
        Point entry;
        Point sourceEntry;
        std::optional<Point> retryInward;
        uint64_t dragGeneration = 0;
    };
    struct CommittedNativeDragHop {
        uint64_t token = 0;
        MachineID sourceHost;
        MachineID destination;
        uint64_t activityGeneration = 0;
        Point sourceEntry;
        std::optional<Point> retryInward;
    };
    struct NativeDragRetryGuard {
        MachineID source;
        MachineID destination;
        uint64_t activityGeneration = 0;
        std::optional<Point> inward;
        double progress = 0;
    };
    struct FunnelLatch {
        EdgeRouteDestination destination;
        Point outward;
    };

    // Shared steps.
    std::vector<Action> resetToLocal();
    void clearStintState();
    void endRetreatSuppression();
    void suppressUntilRetreat(std::optional<Point> inward, std::optional<MachineID> peer);
    void rebuildVirtualRects();
    bool isAtPhysicalEdge(Point absolute, Point residual) const;
    bool isAtVirtualEdge(Point p, Point outward) const;
    void shadowStep(double dx, double dy);
    uint64_t issueToken();
    // Records in place, reusing the stored peer text: the local push path runs for every event.
    void recordForward(ForwardResolution::Kind kind, const MachineID* peer);
    void record(ReturnLadderRung rung) { lastReturnRung_ = std::move(rung); }

    // Local move steps.
    std::vector<Action> offerLocalDragSeam(const MachineID& peer, double dx, double dy, Point residual,
                                           uint64_t generation);

    // Remote move steps.
    void upkeepRetryGuard(double dx, double dy, std::optional<uint64_t> generation);
    std::vector<Action> hopToThirdMac(const MachineID& q, const EdgeTransition& transition, double dx,
                                      double dy, uint64_t now, bool duringDrag,
                                      std::optional<uint64_t> generation);
    std::vector<Action> climbReturnLadder(const EdgeTransition& transition, Point cursorBefore, double dx,
                                          double dy, uint64_t now, bool duringDrag,
                                          std::optional<uint64_t> generation);
    std::optional<Point> seamOutwardDirection(const EdgeTransition& transition) const;

    std::optional<DragCandidateLatch> dragCandidateLatch_;
    uint64_t nextNativeDragCandidateToken_ = 0;
    std::optional<CommittedNativeDragHop> committedNativeDragHop_;
    std::optional<NativeDragRetryGuard> nativeDragRetryGuard_;
    EdgeRouter router_;
    EdgeCrossingGate gate_;
    std::map<MachineID, std::vector<Rect>> virtualRectsByMachine_;
    Config config_;
    std::optional<std::pair<MachineID, uint64_t>> crossPendingSince_;
    std::optional<uint64_t> remoteSince_;
    bool hasLocalBaseline_ = false;
    std::set<MachineID> peersNotAcceptingControl_;
    bool lockedToScreen_ = false;
    std::optional<std::pair<MachineID, double>> lockHomeSeamHold_;
    std::optional<FunnelLatch> forwardFunnelLatch_;
    bool crossSuppressedUntilRetreat_ = false;
    std::optional<Point> retreatAnchor_;
    std::optional<Point> retreatInward_;
    std::optional<MachineID> retreatPeer_;
    // The hold until retreat comes from a drag pinned while nothing told it was transferable.
    bool heldForUntransferableDrag_ = false;
    bool returnGuardArmed_ = false;
    double returnProgress_ = 0;
    double hopProgress_ = 0;
    std::optional<Point> hopSeamOutward_;
    std::optional<MachineID> hopDestination_;
    std::optional<Point> returnSeamHomeward_;
    std::optional<Point> shadowCursor_;
    std::optional<ReturnLadderRung> lastReturnRung_;
    std::optional<ForwardResolution> lastForwardResolution_;
    std::optional<uint64_t> returnDwellSince_;
};

}  // namespace ferrovel
