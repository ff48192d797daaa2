// What a controlled Mac is left holding, and what it injects, when its link stalls, its session is
// replaced or superseded, or its controller restarts; and the claim that a crossing's first key can
// overtake. Two sessions over real TLS and UDP on loopback, the links through relays, the clock manual.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelNet/tests/PeerSessionInputEvents.h"
#include "FerrovelNet/Motion/ReliableInputDrops.h"
#include "FerrovelNet/tests/PeerSessionRelayedLink.h"
#include "testsupport/Nanoseconds.h"

namespace ferrovel {
namespace {

using ferrovel::nanoseconds::second;

namespace input = sessiontest::input;
using sessiontest::RecordingSink;
using sessiontest::RelayedLink;

// Mac B's sink, answering what each injected key or click leaves held.
std::shared_ptr<RecordingSink> holdingSink(RelayedLink& link) {
    auto sink = std::make_shared<RecordingSink>();
    sink->transitionFor = [](const Bytes& event) { return input::heldTransition(event); };
    link.harness.b.owner->setSink(sink);
    return sink;
}

// The keys and clicks Mac B injected, in order (motion and gestures left out).
std::vector<Bytes> injectedPresses(RecordingSink& sink) {
    std::lock_guard lock(sink.mutex);
    std::vector<Bytes> presses;
    for (const auto& e : sink.injected)
        if (input::heldTransition(e.event))
            presses.push_back(e.event);
    return presses;
}

bool released(RecordingSink& sink, const ReleaseAction& action) {
    std::lock_guard lock(sink.mutex);
    return std::find(sink.released.begin(), sink.released.end(), action) != sink.released.end();
}

size_t gesturesInjected(RecordingSink& sink) {
    std::lock_guard lock(sink.mutex);
    return static_cast<size_t>(std::count_if(sink.injected.begin(), sink.injected.end(),
                                             [](const auto& e) { return EventCodec::isGesture(e.event); }));
}

// A trackpad swipe in the gesture form; the sending session stamps its number and ordinal.
Bytes swipe(EventCodec::GesturePhase phase) {
    Bytes event(64, 0);
    event[0] = EventCodec::version;
    input::putUInt32(event, 1, 31);
    event[13] = EventCodec::formGesture;
    event[14] = static_cast<uint8_t>(phase);
    return event;
}

// Mac A drives Mac B and holds key 4 and button 1 down there.
void driveAndHold(RelayedLink& link) {
    ASSERT_TRUE(link.drive());
    link.dialer->sendOutgoingInput(input::key(4, true), false);
    link.dialer->sendOutgoingInput(input::click(1, true), false);
    ASSERT_TRUE(link.harness.pumpUntil([&] {
        auto held = link.core(link.inbound).tracker.held;
        return held[link.harness.a.machineID].size() == 2;
    }));
}

// The control connection stalls while motion datagrams keep arriving: they keep only the motion path
// alive, so Mac B lets go of what Mac A held within its 5 s fail-close window, and once the relay
// forwards again Mac A is back in control.
TEST(PeerSessionRecoveryLoopback, AStalledControlConnectionReleasesTheControllersKeysWhileDatagramsFlow) {
    RelayedLink link(false);
    auto sinkB = holdingSink(link);
    ASSERT_TRUE(link.establish());
    ASSERT_TRUE(link.harness.pumpUntil([&] { return link.core(link.dialer).motionUdpReady; }));
    driveAndHold(link);
    if (HasFatalFailure())
        return;

    const uint64_t stallStart = link.syncOnTick();
    link.tcp->pause();
    const uint64_t forwardedAtPause = link.tcp->forwardedBytes();
    uint64_t releasedAt = 0;
    uint64_t heardByDatagram = 0;
    // Control bytes already past the relay when it paused may be taken in only after the clock moved
    // on: Mac A acknowledges Mac B's probe datagrams on control, which no marker orders, and the clock
    // waits for datagrams alone. So the window is measured from the last control Mac B took in.
    uint64_t heardOnControl = stallStart;
    // A pointer movement at each tick, and time stands still until Mac B has heard it and Mac A has
    // heard the probe Mac B sent last, so no probe acknowledgement lapses, and Mac A does not take
    // Mac B for silent, only because the test moved the clock faster than the sockets.
    // Bounded also from the pause, should Mac B go on hearing control through the stall.
    for (uint64_t t = stallStart;
         t <= heardOnControl + 6 * second && t <= stallStart + 20 * second && !releasedAt;
         t += RelayedLink::tick) {
        link.advanceTo(t);
        link.dialer->sendOutgoingInput(input::motion(1, 0), false);
        link.harness.pumpUntil(
            [&] {
                auto b = link.core(link.inbound);
                const bool aHeardB =
                    link.core(link.dialer).lastInboundNanos.value_or(0) >= b.lastUdpKeepaliveNanos;
                return !b.controlledBy || (b.lastInboundNanos == link.now() && aHeardB);
            },
            std::chrono::seconds(2));
        auto b = link.core(link.inbound);
        heardByDatagram = std::max(heardByDatagram, b.lastInboundNanos.value_or(0));
        heardOnControl = std::max(heardOnControl, b.lastControlInboundNanos.value_or(0));
        if (released(*sinkB, ReleaseAction::keyUp(4)))
            releasedAt = link.now();
    }
    ASSERT_NE(releasedAt, 0u) << "Mac B still holds Mac A's keys 6 s after it last heard on control";

    EXPECT_EQ(link.tcp->forwardedBytes(), forwardedAtPause) << "the relay forwarded during the stall";
    EXPECT_GE(releasedAt, heardOnControl + 5 * second);
    EXPECT_LE(releasedAt, heardOnControl + 5 * second + RelayedLink::tick);
    EXPECT_TRUE(released(*sinkB, ReleaseAction::buttonUp(1)));
    auto b = link.core(link.inbound);
    EXPECT_FALSE(b.controlledBy);
    EXPECT_TRUE(b.tracker.held[link.harness.a.machineID].empty());
    // The datagrams did arrive through the stall, long after the last control.
    EXPECT_GT(heardByDatagram, heardOnControl + 4 * second);

    // The relay forwards again: Mac A hears Mac B's end of the link, holds its role and redials.
    const int dials = link.harness.a.owner->dialsStarted();
    link.tcp->resume();
    ASSERT_TRUE(link.harness.pumpUntil([&] { return !link.core(link.dialer).controlChannelReady(); }));
    ASSERT_TRUE(link.redial(dials));
    ASSERT_TRUE(link.bothReady());
    ASSERT_TRUE(link.harness.pumpUntil([&] {
        return link.core(link.inbound).controlledBy == link.harness.a.machineID &&
               link.core(link.dialer).controlOwnership.isRemote();
    }));
    link.dialer->sendOutgoingInput(input::key(5, true), false);
    link.dialer->sendOutgoingInput(input::key(5, false), false);
    ASSERT_TRUE(link.harness.pumpUntil([&] {
        auto presses = injectedPresses(*sinkB);
        return presses.size() >= 4 && presses.back() == input::key(5, false);
    }));
}

// The claim goes on the control connection and the keys right behind it on the reliable-input
// connection, so either may reach Mac B first: over 50 crossings every key arrives, in order.
TEST(PeerSessionRecoveryLoopback, AClaimRacingItsFirstKeyLosesNothing) {
    RelayedLink link(true);
    auto sinkB = holdingSink(link);
    ASSERT_TRUE(link.establish());
    std::vector<Bytes> sent;
    for (uint8_t run = 0; run < 50; ++run) {
        SCOPED_TRACE("crossing " + std::to_string(run));
        link.dialer->applyControlInput(ControlInput::edgeCross({3, 4}), false, ControlFeedOrigin::ordinary());
        for (bool down : {true, false}) {
            sent.push_back(input::key(static_cast<uint8_t>(run + 1), down));
            link.dialer->sendOutgoingInput(sent.back(), false);
        }
        ASSERT_TRUE(link.harness.pumpUntil([&] {
            return injectedPresses(*sinkB).size() == sent.size() &&
                   link.core(link.inbound).controlledBy == link.harness.a.machineID;
        })) << injectedPresses(*sinkB).size()
            << " of " << sent.size() << " keys injected";
        link.dialer->applyControlInput(ControlInput::edgeExit(), false, ControlFeedOrigin::ordinary());
        ASSERT_TRUE(link.harness.pumpUntil([&] { return !link.core(link.inbound).controlledBy; }));
    }
    EXPECT_EQ(injectedPresses(*sinkB), sent);
    EXPECT_TRUE(link.core(link.inbound).preClaimFrames.empty());
}

// A session of Mac B that ends without retirement, because another took its place (and its link then
// fails) or because it was superseded (and its link then goes silent), releases what Mac A held.
TEST(PeerSessionRecoveryLoopback, AReplacedOrSupersededSessionLeavesNothingHeld) {
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced, then its link fails" : "superseded, then its link goes silent");
        RelayedLink link(true);
        auto sinkB = holdingSink(link);
        ASSERT_TRUE(link.establish());
        driveAndHold(link);
        if (HasFatalFailure())
            return;
        auto& b = link.harness.b;
        auto other = PeerSession::makeInboundSession(link.harness.a.machineID,
                                                     link.harness.a.identity.fingerprint, b.owner);
        if (replaced)
            b.owner->unregister(link.inbound);
        b.owner->registerSession(other);
        if (replaced) {
            link.tcp->cutAll();
        } else {
            link.tcp->pause();
            link.advanceTo(link.now() + 6 * second);
        }
        ASSERT_TRUE(link.harness.pumpUntil([&] { return released(*sinkB, ReleaseAction::keyUp(4)); }));
        EXPECT_TRUE(released(*sinkB, ReleaseAction::buttonUp(1)));
        auto state = link.core(link.inbound);
        EXPECT_FALSE(state.controlledBy);
        EXPECT_TRUE(state.tracker.held[link.harness.a.machineID].empty());
        EXPECT_TRUE(state.timerStopped);
        b.owner->unregister(other);
        other->stop(false, false);
    }
}

// Mac A restarts while it drives Mac B, and its new session dials Mac B. Either the old session's
// connections close first, and Mac B resets the link before the new one arrives, or they fall silent,
// and Mac B's established session adopts the new control connection. Both ways Mac B lets go of what
// the old session held and of its control, and the new session's gestures, numbered from the start
// again, are injected.
TEST(PeerSessionRecoveryLoopback, ARestartedControllerIsRevokedAndItsFreshGesturesPass) {
    using Phase = EventCodec::GesturePhase;
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "the old link falls silent: adoption" : "the old link closes: link reset");
        RelayedLink link(true);
        auto sinkB = holdingSink(link);
        ASSERT_TRUE(link.establish());
        driveAndHold(link);
        if (HasFatalFailure())
            return;
        // Three gestures, the last one still in progress: Mac B's gate is at gesture 3.
        for (auto phase : {Phase::began, Phase::ended, Phase::began, Phase::ended, Phase::began})
            link.dialer->sendOutgoingInput(swipe(phase), false);
        ASSERT_TRUE(link.harness.pumpUntil([&] { return gesturesInjected(*sinkB) == 5; }));
        ASSERT_EQ(link.core(link.inbound).gestureGate.activeGestureID, 3u);

        auto& a = link.harness.a;
        if (silent)
            link.tcp->pause();
        auto old = link.dialer;
        a.owner->unregister(old);
        old->stop(false, false);
        if (!silent) {
            ASSERT_TRUE(
                link.harness.pumpUntil([&] { return !link.core(link.inbound).controlChannelReady(); }));
        }
        link.dialer = link.harness.dial(a, link.harness.b);
        ASSERT_TRUE(link.harness.pumpUntil([&] {
            return released(*sinkB, ReleaseAction::keyUp(4)) && !link.core(link.inbound).controlledBy;
        }));
        EXPECT_TRUE(released(*sinkB, ReleaseAction::buttonUp(1)));
        EXPECT_TRUE(link.core(link.inbound).tracker.held[a.machineID].empty());
        ASSERT_TRUE(link.bothReady());
        EXPECT_EQ(link.harness.b.owner->session(a.machineID), link.inbound);
        EXPECT_EQ(link.log.contains("control adoption on an established session"), silent);

        ASSERT_TRUE(link.drive());
        link.dialer->sendOutgoingInput(swipe(Phase::began), false);
        link.dialer->sendOutgoingInput(swipe(Phase::ended), false);
        ASSERT_TRUE(link.harness.pumpUntil([&] { return gesturesInjected(*sinkB) == 7; }))
            << gesturesInjected(*sinkB) - 5 << " of the restarted Mac's 2 gesture frames injected";
    }
}


// Mac A claims Mac B and the relay cuts every connection just before the claim, with it, or just
// after B took it. Mac A redials and takes B again, typing all the while: every key it sent once the
// new link was ready and it held the role reaches B, once and in order, and nothing older comes back.
TEST(PeerSessionRecoveryLoopback, AReclaimAfterACutLosesNoKey) {
    enum class Cut { beforeClaim, atClaim, afterClaim };
    const std::pair<Cut, const char*> placements[] = {
        {Cut::beforeClaim, "cut just before the claim"},
        {Cut::atClaim, "cut with the claim"},
        {Cut::afterClaim, "cut just after B took the claim"},
    };
    constexpr int runs = 4;
    for (auto [cut, name] : placements) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(name) + ", run " + std::to_string(run));
            RelayedLink link(false);
            auto sinkB = holdingSink(link);
            ASSERT_TRUE(link.establish());
            ASSERT_TRUE(link.harness.pumpUntil([&] { return link.core(link.dialer).motionUdpReady; }));
            const auto& a = link.harness.a.machineID;
            auto claim = [&] {
                link.dialer->applyControlInput(ControlInput::edgeCross({3, 4}), false,
                                               ControlFeedOrigin::ordinary());
            };
            // Each key goes down and up; keys are numbered in the order sent.
            uint8_t nextKey = 1;
            std::vector<Bytes> owed;
            auto type = [&](bool isOwed) {
                for (bool down : {true, false}) {
                    auto event = input::key(nextKey, down);
                    link.dialer->sendOutgoingInput(event, false);
                    if (isOwed)
                        owed.push_back(event);
                }
                ++nextKey;
            };
            const int dials = link.harness.a.owner->dialsStarted();
            switch (cut) {
                case Cut::beforeClaim:
                    link.tcp->cutAll();
                    claim();
                    type(false);
                    break;
                case Cut::atClaim:
                    claim();
                    link.tcp->cutAll();
                    type(false);
                    break;
                case Cut::afterClaim:
                    claim();
                    type(false);
                    ASSERT_TRUE(link.harness.pumpUntil([&] { return link.core(link.inbound).controlledBy == a; }));
                    link.tcp->cutAll();
                    type(false);
                    break;
            }
            ASSERT_TRUE(link.harness.pumpUntil([&] { return !link.core(link.dialer).controlChannelReady(); }));
            ASSERT_TRUE(link.redial(dials));
            ASSERT_TRUE(link.bothReady());
            // Mac A takes B again (by itself when it held the role through the loss, else by crossing),
            // and types from the moment it holds the role: before B has taken the claim and after.
            if (!link.core(link.dialer).controlOwnership.isRemote())
                claim();
            int afterTaken = 0;
            ASSERT_TRUE(link.harness.pumpUntil([&] {
                if (link.core(link.dialer).controlOwnership.isRemote() && link.core(link.dialer).inputReady())
                    type(true);
                if (link.core(link.inbound).controlledBy == a)
                    ++afterTaken;
                return afterTaken >= 8 || nextKey > 200;
            })) << "Mac B never took Mac A's claim again";
            ASSERT_FALSE(owed.empty());
            ASSERT_TRUE(link.harness.pumpUntil([&] {
                auto presses = injectedPresses(*sinkB);
                return !presses.empty() && presses.back() == owed.back();
            })) << injectedPresses(*sinkB).size() << " presses injected of " << owed.size() << " owed";
            auto presses = injectedPresses(*sinkB);
            std::string drops;
            auto counted = link.core(link.inbound).reliableDrops;
            for (size_t i = 0; i < ReliableInputDrops::causeCount; ++i)
                if (counted.counts[i])
                    drops += fmt::format(" {} x{};", ReliableInputDrops::describe(static_cast<ReliableDropCause>(i)),
                                         counted.counts[i]);
            // Each press was sent once, so none may come twice; the owed ones end the list, in order.
            std::set<Bytes> distinct(presses.begin(), presses.end());
            EXPECT_EQ(distinct.size(), presses.size()) << "a press was injected twice";
            auto from = std::find(presses.begin(), presses.end(), owed.front());
            ASSERT_NE(from, presses.end()) << "the first owed key never reached Mac B; drops:" << drops;
            EXPECT_EQ(std::vector<Bytes>(from, presses.end()), owed) << "drops:" << drops;
        }
    }
}

}  // namespace
}  // namespace ferrovel
