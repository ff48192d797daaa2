#pragma once
// The drag input authority: the one owner of the drag boundary. It decides, under its own lock, which
// gesture drives another Mac's input and at which hop generation, turns each decision into an ordered
// list of input effects and hands the list, after the lock is released, to an applier that drives the
// remote control sink and the peer control relationship the peer session manager keeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragBoundaryRealizing.h"
#include "FerrovelApp/DragGestureOwner/DragInputAuthorityRouting.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/MachineID.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class ManagerControlRequests;

// Which gesture holds the drag boundary, and the newest claim that was accepted. The transitions
// decide what happens; the effects they answer are applied by the caller once its lock is released.
struct DragInputAuthorityState {
    struct Committed {
        DragSessionID sessionID;
        MachineID peer;
        uint64_t generation = 0;
        bool mouseUpRouted = false;  // this generation's one physical mouse-up went to the peer
        bool operator==(const Committed&) const = default;
    };
    struct Accepted {
        DragSessionID sessionID;
        uint64_t generation = 0;
        bool operator==(const Accepted&) const = default;
    };

    // One step of carrying a decision out on this Mac's input; fields a kind does not use stay empty.
    struct Effect {
        enum class Kind : uint8_t {
            setAuthoritativePeer,         // peer, generation
            claimPeerControl,             // peer, entry
            releasePeerControl,           // peer
            returnPeerPointer,            // peer
            routeMouseUp,                 // peer, generation
            retireAsOrdinaryControl,      // peer, generation
            returnHomeAfterExactRelease,  // generation, entry
            returnOrdinaryControlHome,    // entry
            enableSwallow,
            decoupleCursor,
            bridgeHeldModifiers,
            releaseBridgedHolds,
            disableSwallow,
            recoupleCursor,
            cancelRouting,
            synthesizeLeftMouseUp,
            synthesizeLeftMouseDown,
        };
        Kind kind = Kind::cancelRouting;
        MachineID peer;
        uint64_t generation = 0;
        Point entry;

        static Effect setAuthoritativePeer(MachineID peer, uint64_t generation) {
            return {Kind::setAuthoritativePeer, std::move(peer), generation, {}};
        }
        static Effect claimPeerControl(MachineID peer, Point entry) {
            return {Kind::claimPeerControl, std::move(peer), 0, entry};
        }
        static Effect releasePeerControl(MachineID peer) {
            return {Kind::releasePeerControl, std::move(peer), 0, {}};
        }
        static Effect returnPeerPointer(MachineID peer) {
            return {Kind::returnPeerPointer, std::move(peer), 0, {}};
        }
        static Effect routeMouseUp(MachineID peer, uint64_t generation) {
            return {Kind::routeMouseUp, std::move(peer), generation, {}};
        }
        static Effect retireAsOrdinaryControl(MachineID peer, uint64_t generation) {
            return {Kind::retireAsOrdinaryControl, std::move(peer), generation, {}};
        }
        static Effect returnHomeAfterExactRelease(uint64_t generation, Point entry) {
            return {Kind::returnHomeAfterExactRelease, {}, generation, entry};
        }
        static Effect returnOrdinaryControlHome(Point entry) {
            return {Kind::returnOrdinaryControlHome, {}, 0, entry};
        }
        static Effect of(Kind kind) { return {kind, {}, 0, {}}; }
        bool operator==(const Effect&) const = default;
    };
    using Effects = std::vector<Effect>;
    // A decision: the effects and the gesture they are applied for (none: nothing to apply).
    struct Decision {
        DragSessionID gestureID;
        Effects effects;
    };

    std::optional<Committed> committed;
    std::optional<Accepted> lastAccepted;

    // A claim of the gesture's hop at generation toward peer. A stale generation of the last accepted
    // gesture, or another gesture while one holds the boundary, changes nothing and answers no effects.
    Effects claim(const MachineID& peer, Point entry, const DragSessionID& gestureID, uint64_t generation,
                  bool afterRelease);
    // Forgets the committed boundary when the claim just applied failed and it still names it.
    void forgetFailedClaim(const DragSessionID& gestureID, uint64_t generation);
    // Release of the boundary the gesture holds, input coming home at entry.
    Effects releaseCommitted(const DragSessionID& gestureID, Point entry);
    // The gesture's peer stays driven as an ordinary crossing.
    Effects retire(const DragSessionID& gestureID);
    // The one physical mouse-up of the committed generation.
    Effects routeMouseUp(const DragSessionID& gestureID, uint64_t generation);
    // Drops whatever is committed, for the committed gesture.
    Decision abandon();

    bool operator==(const DragInputAuthorityState&) const = default;
};

// Carries out a list of effects for a gesture, in order; false when it could not be carried out.
class DragInputEffectApplying {
public:
    virtual ~DragInputEffectApplying() = default;
    virtual bool apply(const DragInputAuthorityState::Effects& effects, const DragSessionID& gestureID) = 0;
};

// The peer control relationship a drag moves: the peer is named by its machine ID string.
class DragPeerControlClaiming {
public:
    virtual ~DragPeerControlClaiming() = default;
    virtual bool claim(const std::string& peer, Point entry) = 0;
    virtual bool releaseKeepingBulkTransfers(const std::string& peer) = 0;
    virtual bool returnPointerHomeKeepingBulkTransfers(const std::string& peer) = 0;
    virtual bool claimForGesture(const std::string& peer, Point entry, const DragSessionID& gestureID) = 0;
    virtual bool releaseForGesture(const std::string& peer, const DragSessionID& gestureID) = 0;
};

class RemoteControlDragInputAuthority final : public DragControlRouting, public DragInputAuthorityRouting {
public:
    // A gesture's claim or release that found no claimer to reach the peer: kept for diagnostics.
    struct MissingClaimerRefusal {
        enum class Verb : uint8_t { claim, release };
        Verb verb = Verb::claim;
        MachineID peer;
        DragSessionID gestureID;
        bool operator==(const MissingClaimerRefusal&) const = default;
    };

    // claimer null: every claim is refused and recorded.
    RemoteControlDragInputAuthority(std::shared_ptr<DragInputEffectApplying> applier,
                                    std::shared_ptr<DragHostAccessProbe> hostAccess,
                                    std::shared_ptr<DragPeerControlClaiming> claimer);

    // ---- DragControlRouting ----
    bool claimControl(const MachineID& peer, Point entry, const DragSessionID& gestureID) override;
    void releaseControl(const MachineID& peer, const DragSessionID& gestureID) override;

    // ---- DragInputAuthorityRouting ----
    std::optional<DragSessionID> committedGestureID() override;
    void commitControl(const MachineID& peer, Point entry, const DragSessionID& gestureID,
                       uint64_t generation, bool afterRelease) override;
    bool releaseCommittedDrag(const DragSessionID& gestureID, Point homeEntry) override;
    void returnOrdinaryControlHome(Point entry, const DragSessionID& gestureID) override;
    void retireControlAsOrdinary(const DragSessionID& gestureID) override;
    void routeMouseUp(const DragSessionID& gestureID, uint64_t generation) override;
    void abandonCommittedDrag() override;

    DragInputAuthorityState state() const;
    std::vector<MissingClaimerRefusal> missingClaimerRefusals() const;

private:
    // The input and cursor checks every boundary operation passes first.
    bool authorized();
    void refuseWithoutClaimer(MissingClaimerRefusal::Verb verb, const MachineID& peer,
                              const DragSessionID& gestureID);

    const std::shared_ptr<DragInputEffectApplying> applier_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<DragPeerControlClaiming> claimer_;
    mutable std::mutex stateMutex_;
    DragInputAuthorityState state_;
    mutable std::mutex missingClaimerMutex_;
    std::vector<MissingClaimerRefusal> missingClaimer_;
    platform::Logger log_{"app.ferrovel", "drag-input-authority"};
};

// Carries effect lists out on the remote control sink and the peer control relationship; a list
// whose peer will not be claimed, or whose boundary is not what the sink then holds, is rolled back.
class RemoteControlSinkDragEffectApplier final : public DragInputEffectApplying {
public:
    RemoteControlSinkDragEffectApplier(std::shared_ptr<DragBoundaryRealizing> sink,
                                       std::shared_ptr<DragPeerControlClaiming> peerControl);

    bool apply(const DragInputAuthorityState::Effects& effects, const DragSessionID& gestureID) override;
    // Told the gesture of every list that was rolled back.
    void setOnClaimFailure(std::function<void(const DragSessionID&)> f);

private:
    const std::shared_ptr<DragBoundaryRealizing> sink_;
    const std::shared_ptr<DragPeerControlClaiming> peerControl_;
    std::mutex claimFailureMutex_;
    std::function<void(const DragSessionID&)> claimFailure_;
    platform::Logger log_{"app.ferrovel", "drag-input-authority"};
};

// The claimer: each operation hands its verb to one callback and answers what it answers.
class PeerSessionDragPeerControl final : public DragPeerControlClaiming {
public:
    struct Verb {
        enum class Kind : uint8_t {
            claim,                                  // peer, entry
            releaseKeepingBulkTransfers,            // peer
            returnPointerHomeKeepingBulkTransfers,  // peer
            claimForGesture,                        // peer, entry, gestureID
            releaseForGesture,                      // peer, gestureID
        };
        Kind kind = Kind::claim;
        std::string peer;
        Point entry;
        DragSessionID gestureID;
        bool operator==(const Verb&) const = default;
    };
    using Perform = std::function<bool(const Verb&)>;

    // The production callback: the verbs go to the manager, held weakly; once it is gone claims
    // answer false and releases true.
    static Perform overManager(std::weak_ptr<ManagerControlRequests> manager);

    explicit PeerSessionDragPeerControl(Perform perform);

    bool claim(const std::string& peer, Point entry) override;
    bool releaseKeepingBulkTransfers(const std::string& peer) override;
    bool returnPointerHomeKeepingBulkTransfers(const std::string& peer) override;
    bool claimForGesture(const std::string& peer, Point entry, const DragSessionID& gestureID) override;
    bool releaseForGesture(const std::string& peer, const DragSessionID& gestureID) override;

private:
    const Perform perform_;
};

}  // namespace ferrovel
