#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/ExitReason.h"
#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"

namespace ferrovel {

// The change to what is held that one injected event caused; an injection that changes nothing held
// reports none.
struct HeldTransition {
    struct Down {
        HeldItem item;
        bool operator==(const Down&) const = default;
    };
    struct Up {
        HeldItem item;
        bool operator==(const Up&) const = default;
    };
    struct ScrollBegan {
        bool operator==(const ScrollBegan&) const = default;
    };
    struct ScrollEnded {
        bool operator==(const ScrollEnded&) const = default;
    };
    enum class Kind : uint8_t { down, up, scrollBegan, scrollEnded };

    std::variant<Down, Up, ScrollBegan, ScrollEnded> value;

    static HeldTransition down(const HeldItem& item) { return {Down{item}}; }
    static HeldTransition up(const HeldItem& item) { return {Up{item}}; }
    static HeldTransition scrollBegan() { return {ScrollBegan{}}; }
    static HeldTransition scrollEnded() { return {ScrollEnded{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const HeldTransition&) const = default;
};

// How a peer session acts on this Mac: it carries out control effects, posts releases, injects the
// events a controlling peer sends and passes on the peer's requests. Events arrive in the event
// codec's byte form; peers are named by their machine ID strings.
//
// Sessions call one sink from several queues at once, so implementations guard their own state; the
// defaults below keep none and do nothing.
class RemoteEffectSink {
public:
    virtual ~RemoteEffectSink() = default;

    // Carries out, for that peer, the effects its control ownership produced, in the order produced.
    virtual void apply(const ControlEffect& effect, const std::string& peer) = 0;
    // Posts, in list order and with the synthetic-event mark, the events that undo each release.
    virtual void applyReleases(const std::vector<ReleaseAction>& releases) = 0;
    // Posts the event of a reliable-input record and reports what it changed in what is held.
    virtual std::optional<HeldTransition> injectReliable(ByteView event) = 0;
    // Posts the event of a motion datagram; by default the same as injectReliable, ignoring the epoch
    // and the cumulative deltas.
    virtual std::optional<HeldTransition> injectRemote(ByteView event, uint32_t motionEpoch,
                                                       int64_t cumulativeDX, int64_t cumulativeDY);
    // A one-way latency sample of received motion.
    virtual void noteMotionLatency(uint64_t oneWayNanos);
    // The peer now drives this Mac, entering at `entry` in this Mac's coordinates.
    virtual void setBeingControlled(const std::string& peer, Point entry);
    virtual void clearBeingControlled(const std::string& peer);
    virtual void controllerExited(ExitReason reason, const std::string& peer);
    // Where a held controller role of the peer resumes on this Mac, if anywhere.
    virtual std::optional<Point> heldControlResumeEntry(const std::string& peer);
    virtual void setReturnGlow(bool active, uint8_t edge, Point seam, const std::string& peer);
    virtual void showRemoteJumpSwitcher(const std::string& hotkeyDisplay, const std::string& from);
    virtual void jumpSwitcherSelected(const std::string& targetMachineID, const std::string& from);
    virtual void wakeLocalDisplay();
    virtual void lockLocalScreen();
    virtual void setPointerLockHeld(bool held, const std::string& by);
    virtual void sleepLocalMac();
};

}  // namespace ferrovel
