/*
 * Carries a choice of machine through to a jump: connects or wakes the machine if needed, waits
 * until the layout places it, then requests the jump. The work runs as a flow of steps on the main
 * queue, each holding the flowGeneration_ it started with; cancelFlow raises that number, and
 * steps check theirs with current before acting. Queued and switcher callbacks reach the
 * coordinator through a weak reference to alive_, which the destructor drops. Dependencies may
 * call back into the coordinator, so the flow is checked again after several of those calls.
 */
#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel {

namespace {

constexpr const char* textContext = "JumpCoordinator";

// A limit in seconds as nanoseconds of uptime: none for a negative or undefined one, and at most some
// 31 years, so a deadline never wraps.
uint64_t limitNanos(double seconds) {
    constexpr double longest = 1e9;
    // The negated comparison also catches NaN, for which every comparison is false. The cap gives
    // 1e18 nanoseconds, below the roughly 9.2e18 that llround can return; 2.5 seconds become
    // 2500000000.
    if (!(seconds > 0))
        return 0;
    return static_cast<uint64_t>(std::llround(std::min(seconds, longest) * 1e9));
}

std::string localizedName(const char* text, const std::string& name) {
    return localized(textContext, text, QString::fromStdString(name)).toStdString();
}

void requireDependencies(const JumpCoordinator::Dependencies& d) {
    // An empty std::function throws only when it is called, which could be in the middle of a
    // jump. Checking them all up front reports the missing one by name at construction.
    const std::pair<const char*, bool> present[] = {
        {"selfMachineID", bool(d.selfMachineID)},
        {"selfDisplayName", bool(d.selfDisplayName)},
        {"pairedPeers", bool(d.pairedPeers)},
        {"displayName", bool(d.displayName)},
        {"isConnected", bool(d.isConnected)},
        {"isOnline", bool(d.isOnline)},
        {"isInputSharingPaused", bool(d.isInputSharingPaused)},
        {"composedPlacement", bool(d.composedPlacement)},
        {"reconfigureMesh", bool(d.reconfigureMesh)},
        {"requestJump", bool(d.requestJump)},
        {"wake", bool(d.wake)},
        {"isWakeCoolingDown", bool(d.isWakeCoolingDown)},
        {"hasWakeEndpoint", bool(d.hasWakeEndpoint)},
        {"connect", bool(d.connect)},
        {"schedule", bool(d.schedule)},
        {"queues", d.queues != nullptr},
        {"jumpHotkeyDisplay", bool(d.jumpHotkeyDisplay)},
        {"forceSwitcher", bool(d.forceSwitcher)},
        {"isBeingControlled", bool(d.isBeingControlled)},
        {"releaseControlFromPeer", bool(d.releaseControlFromPeer)},
        {"forwardJumpSelection", bool(d.forwardJumpSelection)},
        {"onStateChange", bool(d.onStateChange)},
    };
    for (const auto& [name, given] : present) {
        if (!given)
            throw std::invalid_argument(std::string("JumpCoordinator needs its ") + name + " dependency");
    }
}

}  // namespace

// ---- values ----

std::optional<std::string> JumpCoordinator::State::failureMessage() const {
    if (const auto* failed = std::get_if<Failed>(&value))
        return failed->message;
    return std::nullopt;
}

bool JumpCoordinator::State::isWaking(const std::string& peerID) const {
    const auto* waking = std::get_if<Waking>(&value);
    return waking && waking->peerID == peerID;
}

std::string JumpCoordinator::State::description() const {
    // The visit needs an overload for every alternative, so a new state without one here does not
    // compile.
    struct Describe {
        std::string operator()(const Waking& s) const { return "waking(" + s.peerID + ", " + s.name + ")"; }
        std::string operator()(const Jumping& s) const { return "jumping(" + s.peerID + ", " + s.name + ")"; }
        std::string operator()(const Failed& s) const { return "failed(" + s.message + ")"; }
        std::string operator()(const Idle&) const { return "idle"; }
        std::string operator()(const ShowingSwitcher&) const { return "showingSwitcher"; }
    };
    return std::visit(Describe{}, value);
}

const std::string* JumpCoordinator::SwitcherOrigin::controllerID() const {
    // The pointer refers into this origin and is valid only until the origin is changed or
    // destroyed.
    const auto* controller = std::get_if<Controller>(&value);
    return controller ? &controller->peerID : nullptr;
}

// ---- life ----

JumpCoordinator::JumpCoordinator(Dependencies deps, std::shared_ptr<JumpSwitcherPanelControlling> switcher,
                                 QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      switcher_(std::move(switcher)),
      alive_(std::make_shared<JumpCoordinator*>(this)) {
    // Has to come before deps_.queues is dereferenced below.
    requireDependencies(deps_);
    if (!switcher_)
        throw std::invalid_argument("JumpCoordinator needs its switcher");
    mainQueue_ = deps_.queues->mainQueue();
    // The switcher is shared and may outlive the coordinator, so its callbacks hold the weak
    // handle and not this.
    std::weak_ptr<JumpCoordinator*> weak = alive_;
    switcher_->onSelect = [weak](const std::string& machineID) {
        if (auto coordinator = weak.lock())
            (*coordinator)->switcherDidSelect(machineID);
    };
    switcher_->onDismiss = [weak] {
        if (auto coordinator = weak.lock())
            (*coordinator)->switcherDidDismiss();
    };
}

JumpCoordinator::~JumpCoordinator() {
    // Dropped first, so callbacks that run later find nothing to lock. The handle keeps only a
    // pointer alive, not the coordinator, so callbacks must run on the thread that destroys it.
    alive_.reset();
    if (pendingStep_)
        pendingStep_->cancel();
}

std::string JumpCoordinator::liveJumpHotkeyDisplay(const platform::DefaultsStore& defaults) {
    if (const auto binding = EdgeCrossingDriver::hotkeyBinding(FerrovelSettings::jumpHotkey(defaults)))
        return binding->display;
    return EdgeCrossingDriver::fallbackJumpHotkey().display;
}

std::function<void(double, std::function<void()>)> JumpCoordinator::scheduleOn(
    std::shared_ptr<platform::DispatchQueue> queue) {
    // The closure keeps the queue alive. Zero, negative or undefined seconds become a zero delay,
    // so the action still goes through the queue.
    return [queue = std::move(queue)](double seconds, std::function<void()> action) {
        queue->asyncAfter(limitNanos(seconds), std::move(action));
    };
}

// ---- published state ----

void JumpCoordinator::setState(State state) {
    // Compared before the move below replaces the old state. The signal is emitted only for a real
    // change, while onStateChange is called every time, even when the same state is set again.
    const bool changed = state != state_;
    state_ = std::move(state);
    // Observers and the owner may act on the state; they get their own copy.
    const State reported = state_;
    if (changed)
        Q_EMIT stateChanged();
    deps_.onStateChange(reported);
}

void JumpCoordinator::setSwitcherOrigin(SwitcherOrigin origin) {
    if (origin == switcherOrigin_)
        return;
    switcherOrigin_ = std::move(origin);
    Q_EMIT switcherOriginChanged();
}

void JumpCoordinator::fail(std::string message) {
    setState(State::failed(std::move(message)));
    // Each failure's reset clears whatever failure is shown when it runs, so a newer text shown
    // within the 2.5 seconds goes at the older one's deadline.
    std::weak_ptr<JumpCoordinator*> weak = alive_;
    deps_.schedule(failureDisplaySeconds, [weak] {
        if (auto coordinator = weak.lock())
            (*coordinator)->clearFailure();
    });
}

void JumpCoordinator::clearFailure() {
    // The state may have moved on since the reset was scheduled; a switcher or jump begun
    // meanwhile is left alone.
    if (state_.is<State::Failed>())
        setState(State::idle());
}

// ---- the switcher ----

std::vector<JumpSwitcherPeer> JumpCoordinator::switcherPeers() const {
    const std::string self = deps_.selfMachineID();
    std::vector<JumpSwitcherPeer> paired;
    for (const PinnedPeer& peer : deps_.pairedPeers()) {
        JumpSwitcherPeer row;
        row.id = peer.machineID;
        row.name = deps_.displayName(peer);
        row.isSelf = peer.machineID == self;
        row.isConnected = deps_.isConnected(peer.machineID);
        row.isOnline = deps_.isOnline(peer.machineID);
        row.isWaking = state_.isWaking(peer.machineID);
        row.canWake = deps_.hasWakeEndpoint(peer);
        paired.push_back(std::move(row));
    }
    // Connected machines rank 0, online ones 1 and the rest 2, and the stable sort keeps the
    // paired order within a rank. A offline, B online, C connected and D online become C, B, D, A.
    auto group = [](const JumpSwitcherPeer& row) { return row.isConnected ? 0 : row.isOnline ? 1 : 2; };
    std::stable_sort(paired.begin(), paired.end(), [&](const JumpSwitcherPeer& a, const JumpSwitcherPeer& b) {
        return group(a) < group(b);
    });

    std::vector<JumpSwitcherPeer> rows;
    rows.reserve(paired.size() + 1);
    // This machine leads the list, outside the sort. The values are given by position, so they
    // depend on the order of JumpSwitcherPeer's fields.
    rows.push_back({self, deps_.selfDisplayName(), true, true, true, false, false});
    rows.insert(rows.end(), std::make_move_iterator(paired.begin()), std::make_move_iterator(paired.end()));
    return rows;
}

void JumpCoordinator::toggleSwitcher(SwitcherOrigin origin, std::optional<std::string> hotkeyDisplay) {
    if (deps_.isInputSharingPaused())
        return;
    // Closing and opening both cancel the running flow, so no wait for a machine goes on behind
    // the user's new choice.
    if (state_.is<State::ShowingSwitcher>()) {
        cancelFlow();
        setSwitcherOrigin(SwitcherOrigin::local());
        switcher_->hide();
        // Hiding may already have set idle through switcherDidDismiss; then this emits no second
        // signal, but still reports to onStateChange.
        setState(State::idle());
        return;
    }
    cancelFlow();
    setSwitcherOrigin(std::move(origin));
    // Built before the state changes, so a Mac still being woken shows as waking.
    std::vector<JumpSwitcherPeer> rows = switcherPeers();
    std::string display = hotkeyDisplay ? std::move(*hotkeyDisplay) : deps_.jumpHotkeyDisplay();
    // These point into rows, which must not be changed or moved before the last use of them.
    std::vector<const JumpSwitcherPeer*> jumpable;
    for (const JumpSwitcherPeer& row : rows) {
        if (row.selectable())
            jumpable.push_back(&row);
    }
    // A single selectable machine leaves nothing to choose, so the switcher is skipped unless it
    // is forced. With none or with two it opens.
    if (jumpable.size() == 1 && !deps_.forceSwitcher()) {
        // The origin just set applies: for a controlling Mac the choice is handed back.
        const std::string target = jumpable.front()->id;
        jump(target);
        return;
    }
    // Set before show, so a dismissal that arrives while the switcher is opening is not ignored by
    // switcherDidDismiss.
    setState(State::showingSwitcher());
    switcher_->show(std::move(rows), std::move(display));
}

void JumpCoordinator::switcherDidDismiss() {
    // A dismissal in another state is ignored, so a late one cannot replace a running jump or a
    // shown failure with idle.
    if (!state_.is<State::ShowingSwitcher>())
        return;
    setSwitcherOrigin(SwitcherOrigin::local());
    setState(State::idle());
}

void JumpCoordinator::cancel() {
    // Unlike toggleSwitcher, this applies in every state and also while input sharing is paused; a
    // failure on show is cleared too.
    cancelFlow();
    setSwitcherOrigin(SwitcherOrigin::local());
    switcher_->hide();
    setState(State::idle());
}

// ---- jumping ----

void JumpCoordinator::jump(const std::string& machineID) {
    // Copied first, because the dismissal and the reset below turn the member back to local while
    // the controller's ID is still needed.
    const SwitcherOrigin origin = switcherOrigin_;
    if (deps_.isInputSharingPaused() || machineID == deps_.selfMachineID())
        return;
    const std::vector<PinnedPeer> peers = deps_.pairedPeers();
    const auto found = std::find_if(peers.begin(), peers.end(),
                                    [&](const PinnedPeer& peer) { return peer.machineID == machineID; });
    if (found == peers.end())
        return;
    // Copied out of the local list, since the flow goes on after this call returns.
    const PinnedPeer peer = *found;
    // Hiding an open switcher returns its state to idle through the dismissal.
    switcher_->hide();
    cancelFlow();
    setSwitcherOrigin(SwitcherOrigin::local());
    if (const std::string* controller = origin.controllerID()) {
        handBack(peer.machineID, deps_.displayName(peer), *controller);
        return;
    }
    // Read after cancelFlow, so the flow carries the new number. If that is 8, the next cancelFlow
    // makes it 9 and the step queued here, still holding 8, does nothing.
    const uint64_t flow = flowGeneration_;
    std::weak_ptr<JumpCoordinator*> weak = alive_;
    mainQueue_->async([weak, flow, peer] {
        auto coordinator = weak.lock();
        if (coordinator && (*coordinator)->current(flow))
            (*coordinator)->runJump(flow, peer);
    });
}

void JumpCoordinator::handBack(const std::string& target, const std::string& name,
                               const std::string& controller) {
    // The choice was made for a controlling machine, so nothing is connected or woken from here
    // and no flow is started: control is released, the choice is forwarded, or a failure is shown.
    if (target == controller) {
        // Choosing the controlling Mac itself: ending its control gives it the pointer back.
        deps_.releaseControlFromPeer();
        setState(State::idle());
    } else if (deps_.forwardJumpSelection(target, controller)) {
        setState(State::idle());
    } else {
        fail(localizedName("Could not jump to %1 from here", name));
    }
}

void JumpCoordinator::runJump(uint64_t flow, const PinnedPeer& peer) {
    const std::string id = peer.machineID;
    const std::string name = deps_.displayName(peer);
    // The deadline is worked out when this runs, so the placement wait gets its full time however
    // long connecting or waking took.
    auto awaitPlacement = [this, flow, id, name] {
        waitForPlacement(flow, id, deadlineAfter(deps_.placementTimeoutSeconds),
                         [this, flow, id, name](bool placed) {
                             if (placed)
                                 finishJump(flow, id, name);
                             else
                                 fail(name + " is not in the display layout yet");
                         });
    };
    // The state goes to the owner, who may start another flow meanwhile.
    auto enterJumping = [this, flow, id, name] {
        setState(State::jumping(id, name));
        return current(flow);
    };

    // Takes the shortest way that fits: a connected machine only needs its placement, an online
    // one is connected first, and any other is woken. Each way leads to awaitPlacement or to a
    // failure text.
    if (deps_.isConnected(id)) {
        if (enterJumping())
            awaitPlacement();
        return;
    }
    if (deps_.isOnline(id)) {
        if (!enterJumping())
            return;
        deps_.connect(id);
        waitForConnection(flow, id, deadlineAfter(deps_.connectTimeoutSeconds),
                          [this, name, enterJumping, awaitPlacement](WaitResult result) {
                              if (result == WaitResult::timedOut)
                                  fail("Could not connect to " + name);
                              else if (enterJumping())
                                  awaitPlacement();
                          });
        return;
    }
    setState(State::waking(id, name));
    // The report of the waking state may have cancelled this flow or begun another, and then the
    // machine must not be woken for it.
    if (!current(flow))
        return;
    wakePeer(flow, peer, [this, name, enterJumping, awaitPlacement](WakeResult result) {
        switch (result) {
            case WakeResult::connected:
                if (enterJumping())
                    awaitPlacement();
                break;
            case WakeResult::failed:
                fail("Could not wake " + name);
                break;
            case WakeResult::coolingDown:
                fail(localizedName("Could not wake %1 just now. Try again in a few seconds.", name));
                break;
        }
    });
}

void JumpCoordinator::waitForConnection(uint64_t flow, const std::string& machineID, uint64_t deadline,
                                        std::function<void(WaitResult)> done) {
    // A stale flow ends silently: done is not called, so an abandoned wait cannot show a failure
    // over whatever replaced it.
    if (!current(flow))
        return;
    if (now() < deadline) {
        if (deps_.isConnected(machineID)) {
            done(WaitResult::connected);
            return;
        }
        // Asked for in each round, not just once. If this call cancels the flow, the check in
        // after keeps the next round from being scheduled.
        deps_.reconfigureMesh();
        after(flow, pollIntervalNanos, [this, flow, machineID, deadline, done = std::move(done)] {
            waitForConnection(flow, machineID, deadline, done);
        });
        return;
    }
    // One last look, so a connection made during the final pause still counts. With a limit of
    // zero it is the only look.
    done(deps_.isConnected(machineID) ? WaitResult::connected : WaitResult::timedOut);
}

void JumpCoordinator::wakePeer(uint64_t flow, const PinnedPeer& peer, std::function<void(WakeResult)> done) {
    // The token only tells that an attempt began. Whether it worked shows in the machine being
    // connected within wakeTimeoutSeconds.
    const std::optional<WakeAttemptToken> token = deps_.wake(peer);
    if (!current(flow))
        return;
    if (!token) {
        // No attempt began. The cooldown is told apart from a failure because its text invites
        // another try.
        done(deps_.isWakeCoolingDown(peer.machineID) ? WakeResult::coolingDown : WakeResult::failed);
        return;
    }
    // The woken Mac dials in on its own: nothing is connected from here.
    waitForConnection(flow, peer.machineID, deadlineAfter(deps_.wakeTimeoutSeconds),
                      [done = std::move(done)](WaitResult result) {
                          done(result == WaitResult::connected ? WakeResult::connected : WakeResult::failed);
                      });
}

void JumpCoordinator::waitForPlacement(uint64_t flow, const std::string& machineID, uint64_t deadline,
                                       std::function<void(bool)> done) {
    if (!current(flow))
        return;
    if (now() < deadline) {
        // Here the mesh is reconfigured before the look, so a placement this brings about is found
        // in the same round. The call can lead back into the coordinator, hence the second check
        // of the flow.
        deps_.reconfigureMesh();
        if (!current(flow))
            return;
        if (isPlaced(machineID)) {
            done(true);
            return;
        }
        after(flow, pollIntervalNanos, [this, flow, machineID, deadline, done = std::move(done)] {
            waitForPlacement(flow, machineID, deadline, done);
        });
        return;
    }
    // The last look recomposes nothing.
    done(isPlaced(machineID));
}

bool JumpCoordinator::isPlaced(const std::string& machineID) const {
    // Having no composed placement counts as not placed, so the wait simply goes on.
    const std::optional<LayoutPlacement> placement = deps_.composedPlacement();
    return placement && placement->machines.contains(MachineID(machineID));
}

void JumpCoordinator::finishJump(uint64_t flow, const std::string& machineID, const std::string& name) {
    auto request = [this, flow, machineID, name] {
        if (deps_.requestJump(machineID)) {
            setState(State::idle());
        } else if (current(flow)) {
            // Reached only while the flow is still current, so a refusal does not cover the state
            // of a flow begun during the request.
            fail("Jump to " + name + " failed");
        }
    };
    if (!deps_.isBeingControlled()) {
        request();
        return;
    }
    // Control comes back first; the jump is asked for once the release has settled.
    deps_.releaseControlFromPeer();
    // A flow cancelled during this pause makes no request, but the control already released stays
    // released.
    after(flow, releaseSettleNanos, request);
}

// ---- the flow's steps ----

void JumpCoordinator::cancelFlow() {
    // Raising the number also stops what no timer covers: the step jump posted with async, and
    // callers further up the stack that check current when they resume.
    ++flowGeneration_;
    if (pendingStep_) {
        pendingStep_->cancel();
        pendingStep_.reset();
    }
}

void JumpCoordinator::after(uint64_t flow, uint64_t delayNanos, Step step) {
    if (!current(flow))
        return;
    // One timer is enough because a flow waits for one thing at a time, and each new timer takes
    // the place of the last. Steps may hold this directly, since the handle and the flow are both
    // checked before they run.
    std::weak_ptr<JumpCoordinator*> weak = alive_;
    pendingStep_ = mainQueue_->makeTimer(delayNanos, 0, 0, [weak, flow, step = std::move(step)] {
        auto coordinator = weak.lock();
        if (coordinator && (*coordinator)->current(flow))
            step();
    });
}

uint64_t JumpCoordinator::now() const {
    return deps_.queues->clock()->uptimeNanos();
}

uint64_t JumpCoordinator::deadlineAfter(double seconds) const {
    // A limit of zero gives a deadline that has already been reached, so the waits go straight to
    // their last look.
    return now() + limitNanos(seconds);
}

}  // namespace ferrovel
