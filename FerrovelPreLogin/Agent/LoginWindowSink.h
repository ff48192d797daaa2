#pragma once
// The remote-effect sink of the login-window agent: the agent's peer sessions call it to put a
// controlling peer's input on the greeter's display. It places pointer events from the peer's
// cumulative motion inside this machine's displays, remembers who drives, gives control back when
// this machine's own input is used, releases held keys and buttons on request and writes a
// statistics line at most every two seconds. Once stopped (a user logged in) it never posts again.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Input/MotionAnchor.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"
#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

class LoginWindowSink final : public RemoteEffectSink {
public:
    // What the sink did since the last statistics line.
    struct Stats {
        int64_t keys = 0;
        int64_t modifiers = 0;
        int64_t moves = 0;
        int64_t buttons = 0;
        int64_t scrolls = 0;
        int64_t dropped = 0;
        int64_t undecodable = 0;
        int64_t failed = 0;
        int64_t tapOurs = 0;
        int64_t tapHost = 0;
        std::optional<Point> lastResolved;  // where the last pointer event was put
        uint64_t sinceMs = 0;               // wall-clock start of the period
        bool isEmpty() const;
    };

    // The shortest period a statistics line covers.
    static constexpr double statsPeriodSeconds = 2.0;
    // Host pointer moves this soon after one of ours count as ours.
    static constexpr uint64_t ownMoveWindowNanos = 149'999'999;
    // The cursor watch leaves the cursor alone this soon after a pointer post.
    static constexpr uint64_t cursorSettleNanos = 50'000'000;
    // How far the cursor may drift from where the sink put it before it counts as local use.
    static constexpr double cursorReclaimPoints = 8.0;
    // Host motion below this (|dx| + |dy|) is a tremor, not a wish for control.
    static constexpr int64_t reclaimMoveThreshold = 4;

    // The clock gives uptime (for the activity, cache and reclaim windows) and wall time (the
    // statistics period).
    LoginWindowSink(std::shared_ptr<LoginWindowOutput> output, std::shared_ptr<const PreLoginLogger> logger,
                    std::shared_ptr<const platform::Clock> clock);

    // ---- the session's requests ----
    void apply(const ControlEffect& effect, const std::string& peer) override;
    void applyReleases(const std::vector<ReleaseAction>& releases) override;
    std::optional<HeldTransition> injectReliable(ByteView event) override;
    std::optional<HeldTransition> injectRemote(ByteView event, uint32_t motionEpoch, int64_t cumulativeDX,
                                               int64_t cumulativeDY) override;
    void noteMotionLatency(uint64_t) override {}
    void setBeingControlled(const std::string& peer, Point entry) override;
    void clearBeingControlled(const std::string& peer) override;
    void controllerExited(ExitReason, const std::string&) override {}
    std::optional<Point> heldControlResumeEntry(const std::string&) override { return std::nullopt; }
    void setReturnGlow(bool, uint8_t, Point, const std::string&) override {}
    void showRemoteJumpSwitcher(const std::string&, const std::string&) override {}
    void jumpSwitcherSelected(const std::string&, const std::string&) override {}
    void wakeLocalDisplay() override;
    void lockLocalScreen() override {}
    void setPointerLockHeld(bool, const std::string&) override {}
    void sleepLocalMac() override {}

    // ---- the agent host's ----
    // Writes the statistics line of the period, unless nothing happened, and starts a new period.
    void flushStats();
    // An event of this machine's own input watch: the peer that lost control to it, if any.
    std::optional<std::string> hostInputReclaim(const platform::InputEvent& event);
    // The cursor watch: the peer that lost control because the cursor moved away from where the
    // sink put it, if any.
    std::optional<std::string> hostCursorReclaim(uint64_t nowNanos);
    // The one-way end: from now on nothing is posted and control is refused. A second call does
    // nothing.
    void stopInjecting(const std::string& reason);

    // ---- state, for the host and tests ----
    std::optional<std::string> controller() const;
    Stats stats() const;
    // The key codes recorded down for each modifier flag.
    std::map<uint32_t, std::set<uint16_t>> heldModifierKeys() const;

    // "(x,y)" with each coordinate truncated, or "nil".
    static std::string describePoint(const std::optional<Point>& point);
    static std::string describeEffect(const ControlEffect& effect);

private:
    enum class Counter {
        keys,
        modifiers,
        moves,
        buttons,
        scrolls,
        dropped,
        undecodable,
        failed,
        tapOurs,
        tapHost
    };
    // The counter of each Counter, in its order.
    static const std::array<int64_t Stats::*, 10> counterMembers;
    // Adds to the counters (and notes where a pointer event went), then flushes when the period is over.
    void count(std::initializer_list<Counter> counters, std::optional<Point> resolved = std::nullopt);
    void declareUserActivityIfDue();
    DisplayUnion currentDisplayUnion(bool refresh);
    // Stamps the event with the time and the echo tag and posts it, unless stopped; whether it went.
    bool stampAndPost(platform::InputEvent& event, LoginWindowRoute route);
    bool isStopped() const;
    void noteModifierKey(uint16_t keyCode, uint32_t flag, bool down);
    std::vector<uint16_t> takeHeldModifierKeys(uint32_t flag);
    std::vector<platform::InputEvent> makeReleaseEvents(const ReleaseAction& action, Point at);
    std::optional<std::string> takeController();
    std::optional<HeldTransition> injectPointer(platform::InputEvent& event, bool click, uint32_t motionEpoch,
                                                int64_t cumulativeDX, int64_t cumulativeDY);
    uint64_t now() const { return clock_->uptimeNanos(); }

    const std::shared_ptr<LoginWindowOutput> output_;
    const std::shared_ptr<const PreLoginLogger> logger_;
    const std::shared_ptr<const platform::Clock> clock_;

    mutable std::mutex anchorMutex_;
    MotionAnchor anchor_;
    mutable std::mutex statsMutex_;
    Stats stats_;
    mutable std::mutex controllerMutex_;
    std::optional<std::string> controller_;
    mutable std::mutex stoppedMutex_;
    std::optional<std::string> stopped_;
    mutable std::mutex heldMutex_;
    std::map<uint32_t, std::set<uint16_t>> heldModifierKeys_;
    mutable std::mutex pointerPostMutex_;
    std::optional<uint64_t> lastPointerPost_;
    mutable std::mutex placedMutex_;
    std::optional<Point> lastPlaced_;
    mutable std::mutex activityMutex_;
    std::optional<uint64_t> lastActivityDeclare_;
    mutable std::mutex displayMutex_;
    std::optional<std::pair<DisplayUnion, uint64_t>> displayCache_;
};

}  // namespace ferrovel
