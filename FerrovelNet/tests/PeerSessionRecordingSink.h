/*
 * Stands in for a session's real effects by writing them down. Most overrides turn their arguments
 * into one line of text through a shared recorder, which stores the line and then calls the test's
 * hook. Remote injections, releases and latencies also, or instead, go into public lists that a
 * test reads under the public mutex. Call lines and the resume entry sit behind a second, private
 * mutex, and no method holds both at once.
 */
#pragma once
// The effect sink the session tests give their sessions: every call it takes, as a short line, and
// what it was asked to inject, with the latencies and releases that came with it.
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"

namespace ferrovel::sessiontest {

class RecordingSink final : public RemoteEffectSink {
public:
    struct Injected {
        Bytes event;
        uint32_t motionEpoch = 0;
        int64_t cumulativeDX = 0;
        int64_t cumulativeDY = 0;
    };

    void apply(const ControlEffect& effect, const std::string& peer) override {
        record("apply " + effect.traceLabel() + " " + peer);
    }
    // The actions are stored before the line is recorded, so a hook or test that sees "releases 2"
    // already finds both in the list.
    void applyReleases(const std::vector<ReleaseAction>& releases) override {
        {
            std::lock_guard lock(mutex);
            released.insert(released.end(), releases.begin(), releases.end());
        }
        record("releases " + std::to_string(releases.size()));
    }
    // Leaves no trace, neither a call line nor an injection record, and reports nothing held.
    std::optional<HeldTransition> injectReliable(ByteView) override { return std::nullopt; }
    std::optional<HeldTransition> injectRemote(ByteView event, uint32_t motionEpoch, int64_t cumulativeDX,
                                               int64_t cumulativeDY) override {
        std::function<std::optional<HeldTransition>(const Bytes&)> transition;
        Bytes copy(event.begin(), event.end());
        {
            // The record and the copy of the answering function are made under one lock, but the
            // function runs after it is released, so it may lock the mutex itself.
            std::lock_guard lock(mutex);
            injected.push_back({copy, motionEpoch, cumulativeDX, cumulativeDY});
            transition = transitionFor;
        }
        if (onInjected)
            onInjected(Injected{copy, motionEpoch, cumulativeDX, cumulativeDY});
        if (transition)
            return transition(copy);
        return std::nullopt;
    }
    void noteMotionLatency(uint64_t oneWayNanos) override {
        std::lock_guard lock(mutex);
        latencies.push_back(oneWayNanos);
    }
    void setBeingControlled(const std::string& peer, Point entry) override {
        // Casting drops any fraction, so an entry at x 3.9, y 4.2 reads "3,4".
        record("setBeingControlled " + peer + " " + std::to_string(static_cast<long>(entry.x)) + "," +
               std::to_string(static_cast<long>(entry.y)));
    }
    void clearBeingControlled(const std::string& peer) override { record("clearBeingControlled " + peer); }
    void controllerExited(ExitReason reason, const std::string& peer) override {
        record(std::string("controllerExited ") + exitReasonName(reason) + " " + peer);
    }
    // Gives the same entry for whichever peer asks, does not use it up, and is empty until a test
    // sets one.
    std::optional<Point> heldControlResumeEntry(const std::string&) override {
        std::lock_guard lock(mutex_);
        return resumeEntry;
    }
    void setReturnGlow(bool active, uint8_t edge, Point seam, const std::string& peer) override {
        // The flag and the edge both print as numbers: true, edge 2, seam (10, 20) and peer "B"
        // give "setReturnGlow 1 2 10,20 B".
        record("setReturnGlow " + std::to_string(active) + " " + std::to_string(edge) + " " +
               std::to_string(static_cast<long>(seam.x)) + "," + std::to_string(static_cast<long>(seam.y)) +
               " " + peer);
    }
    void showRemoteJumpSwitcher(const std::string& hotkeyDisplay, const std::string& from) override {
        record("showRemoteJumpSwitcher " + hotkeyDisplay + " " + from);
    }
    void jumpSwitcherSelected(const std::string& target, const std::string& from) override {
        record("jumpSwitcherSelected " + target + " " + from);
    }
    void wakeLocalDisplay() override { record("wakeLocalDisplay"); }
    void lockLocalScreen() override { record("lockLocalScreen"); }
    void sleepLocalMac() override { record("sleepLocalMac"); }
    void setPointerLockHeld(bool held, const std::string& by) override {
        record(std::string("setPointerLockHeld ") + (held ? "true " : "false ") + by);
    }

    void setResumeEntry(std::optional<Point> entry) {
        std::lock_guard lock(mutex_);
        resumeEntry = entry;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches the whole line, so "releases 2" is not found in "releases 21".
    bool called(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(calls_.begin(), calls_.end(), line) != calls_.end();
    }
    // Forgets the call lines only; injections, latencies, releases and the resume entry stay.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Takes the public mutex, which is not recursive, so don't call it while holding that lock.
    size_t injectedCount() {
        std::lock_guard lock(mutex);
        return injected.size();
    }

    // Guards the injection record below, which tests read under it.
    std::mutex mutex;
    std::vector<Injected> injected;
    std::vector<uint64_t> latencies;
    // Batches are joined end to end; only the "releases N" lines show where one stopped.
    std::vector<ReleaseAction> released;
    // What an injected event leaves held, as the event system would report it.
    std::function<std::optional<HeldTransition>(const Bytes&)> transitionFor;
    // Told of every call line and every injection as it is recorded, outside the sink's locks; set
    // before the sink is handed to a session.
    std::function<void(const std::string&)> onCall;
    std::function<void(const Injected&)> onInjected;

private:
    // The line is stored and the lock dropped before the hook runs, so the hook can read the calls
    // back without deadlock and finds this line among them.
    void record(std::string line) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(line);
        }
        if (onCall)
            onCall(line);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<Point> resumeEntry;
};

}  // namespace ferrovel::sessiontest
