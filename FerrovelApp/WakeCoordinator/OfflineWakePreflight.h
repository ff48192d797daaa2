#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelApp/WakeCoordinator/OfflineWakeSeam.h"
#include "FerrovelApp/WakeCoordinator/WakeAttemptToken.h"
#include "FerrovelApp/WakeCoordinator/WakeTimerScheduling.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelInput/UnfairLock.h"

namespace ferrovel {

// A remembered seam toward an offline paired Mac, placed on a display attached now: `edgeLine` is that
// display edge in this Mac's global display coordinates (an x for left and right, a y for top and
// bottom).
struct OfflineWakeCandidate {
    std::string peerID;
    OfflineWakeSeam seam;
    double edgeLine = 0;
    bool operator==(const OfflineWakeCandidate&) const = default;
};

// The wake attempt a start request got: `ownsAttempt` when this request started it, not when it
// joined one already running.
struct OfflineWakeStart {
    WakeAttemptToken token;
    bool ownsAttempt = false;
    bool operator==(const OfflineWakeStart&) const = default;
};

// What the preflight did, for whoever watches it: a wake requested, a crossing armed on the woken Mac,
// or an attempt given up. `preflightEpoch` numbers the preflight's own wake requests from 1.
struct OfflineWakeAction {
    enum class Kind : uint8_t { startWake, armOnlineCross, cancel };
    Kind kind = Kind::startWake;
    std::string peerID;
    uint64_t preflightEpoch = 0;
    bool operator==(const OfflineWakeAction&) const = default;

    static OfflineWakeAction startWake(std::string peerID, uint64_t epoch) {
        return {Kind::startWake, std::move(peerID), epoch};
    }
    static OfflineWakeAction armOnlineCross(std::string peerID, uint64_t epoch) {
        return {Kind::armOnlineCross, std::move(peerID), epoch};
    }
    static OfflineWakeAction cancel(std::string peerID, uint64_t epoch) {
        return {Kind::cancel, std::move(peerID), epoch};
    }
};

// Turns a sustained push of the pointer against an edge behind which an offline paired Mac sits into
// a wake attempt, and, when that Mac is back while the pointer still rests on the edge, into a
// crossing at the pointer.
//
// `pointerMoved` and `panic` run on the event-tap thread, everything else on the main queue. The
// pointer state lives under one unfair lock, held only for a scan of the candidates and a few stores;
// the timers and every closure are touched on the main queue only, so the tap-thread entry points hop
// there for every effect. Nothing is called under the lock, and every timer and hop holds the
// preflight weakly.
class OfflineWakePreflight : public std::enable_shared_from_this<OfflineWakePreflight> {
public:
    // Runs a closure later on the main queue.
    using Hop = std::function<void(std::function<void()>)>;

    struct Parts {
        std::shared_ptr<WakeTimerScheduling> timers;
        Hop hop;
        // Asks for a wake attempt for the peer; none when none was started or joined.
        std::function<std::optional<OfflineWakeStart>(const std::string& peerID)> startWake;
        // Ends the attempt when it is still the current one.
        std::function<void(const WakeAttemptToken&)> cancelWake;
        std::function<bool(const std::string& peerID)> isPeerWakeEligible;
        // Arms the crossing to the peer at the pointer, across the edge.
        std::function<void(const std::string& peerID, Point at, OfflineWakeEdge edge)> armCross;
        // Optional: told of every action.
        std::function<void(const OfflineWakeAction&)> onAction;
    };

    // From the push that armed the dwell to the wake request.
    static constexpr double dwellSeconds = 0.25;
    // From the moment the attempt runs until it is given up.
    static constexpr double wakeTimeoutSeconds = 30;
    // How far from the edge line the pointer may be and still be on the seam.
    static constexpr double edgeProximity = 2;
    // How much motion the edge must swallow in one move to count as a push.
    static constexpr double pushThreshold = 0.5;

    // Throws std::invalid_argument when a part other than onAction is missing.
    static std::shared_ptr<OfflineWakePreflight> make(Parts parts);
    ~OfflineWakePreflight();
    OfflineWakePreflight(const OfflineWakePreflight&) = delete;
    OfflineWakePreflight& operator=(const OfflineWakePreflight&) = delete;

    // Whether the point is on the candidate's seam: within edgeProximity of the edge line and inside
    // the span, both ends included.
    static bool isOnSeam(Point p, const OfflineWakeCandidate& candidate);
    // Whether the swallowed motion pushes across the edge by at least pushThreshold.
    static bool pushesAcross(OfflineWakeEdge edge, Point push);

    // ---- main queue ----
    // Replaces the candidates; a dwell on a candidate no longer among them ends.
    void setCandidates(std::vector<OfflineWakeCandidate> candidates);
    // Gives up what is in progress: a dwell, a start being requested, a running attempt this preflight
    // owns. The candidates and the last pointer location stay.
    void reset();
    // The attempt's Mac is reachable: crosses at the pointer when it still rests on the Mac's live
    // seam, otherwise reports the attempt given up. A token of another attempt changes nothing.
    void peerCameOnline(const WakeAttemptToken& token,
                        const std::vector<OfflineWakeCandidate>& liveCandidates);
    // Drops the peer's candidates and whatever is in progress for it.
    void forget(const std::string& peerID);

    // ---- event-tap thread ----
    // One local pointer move: the new location and the device's delta.
    void pointerMoved(Point to, double dx, double dy);
    // The panic hotkey: a start being requested gives up, a running attempt is cancelled.
    void panic();

private:
    struct CancelPayload {
        uint64_t epoch = 0;
        std::string peerID;
        WakeAttemptToken token;
        bool ownsAttempt = false;
    };
    struct Idle {};
    struct Starting {
        uint64_t epoch = 0;
        OfflineWakeCandidate candidate;
        bool retreated = false;
    };
    struct Waking {
        uint64_t epoch = 0;
        OfflineWakeCandidate candidate;
        WakeAttemptToken token;
        bool ownsAttempt = false;
        CancelPayload payload() const { return {epoch, candidate.peerID, token, ownsAttempt}; }
    };
    using Phase = std::variant<Idle, Starting, Waking>;
    struct MutState {
        std::vector<OfflineWakeCandidate> candidates;
        std::optional<Point> lastAbsolute;
        std::optional<OfflineWakeCandidate> dwellCandidate;
        Phase phase;
        uint64_t epochCounter = 0;
    };

    explicit OfflineWakePreflight(Parts parts);

    void armDwell(const OfflineWakeCandidate& candidate);
    void dwellElapsed(const OfflineWakeCandidate& candidate);
    void beginWake(uint64_t epoch);
    void wakeTimedOut(uint64_t epoch);
    void performCancel(const CancelPayload& payload);
    void cancelDwellTimerIfIdle();
    void report(const OfflineWakeAction& action) const;
    // Runs a member on the main queue while the preflight lives.
    void hopToMain(std::function<void(OfflineWakePreflight&)> step);
    static void cancelTimer(std::shared_ptr<WakeTimerCancellable>& timer);

    const Parts parts_;
    mutable UnfairLock lock_;
    MutState state_;  // under lock_
    // Main queue only.
    std::shared_ptr<WakeTimerCancellable> timeoutTimer_;
    std::shared_ptr<WakeTimerCancellable> dwellTimer_;
};

}  // namespace ferrovel
