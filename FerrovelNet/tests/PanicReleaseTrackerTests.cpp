#include <gtest/gtest.h>

#include <unordered_set>

#include "FerrovelNet/EdgeCrossing/PanicReleaseTracker.h"
#include "FerrovelNet/EdgeCrossing/RemoteEffectSink.h"

namespace ferrovel {
namespace {

using Releases = std::vector<ReleaseAction>;

std::unordered_multiset<ReleaseAction> bag(const Releases& releases) {
    return {releases.begin(), releases.end()};
}

TEST(PanicReleaseTracker, ReleasesEachHeldItemOnceAndEndsTheScrollLast) {
    PanicReleaseTracker tracker;
    tracker.down("A", HeldItem::key(12));
    tracker.down("A", HeldItem::key(12));
    tracker.down("A", HeldItem::button(1));
    tracker.down("A", HeldItem::modifier(0x20000));
    tracker.scrollPhaseBegan("A");
    tracker.down("B", HeldItem::key(40));

    const Releases releases = tracker.releaseAll("A");
    ASSERT_EQ(releases.size(), 4u);
    EXPECT_EQ(releases.back(), ReleaseAction::scrollPhaseEnd());
    EXPECT_EQ(
        bag({releases.begin(), releases.end() - 1}),
        bag({ReleaseAction::keyUp(12), ReleaseAction::buttonUp(1), ReleaseAction::clearModifier(0x20000)}));
    EXPECT_TRUE(tracker.releaseAll("A").empty());
    EXPECT_EQ(tracker.held.count("A"), 0u);
    EXPECT_EQ(tracker.releaseAll("B"), Releases{ReleaseAction::keyUp(40)});
}

TEST(PanicReleaseTracker, PressesAndReleasesCancelOut) {
    struct Case {
        const char* what;
        std::vector<std::pair<bool, HeldItem>> steps;  // true: down
        Releases expected;
    };
    const auto media = [](int64_t data1) { return SystemDefinedHeldKey::fromKeyDown(8, data1, 0); };
    const Case cases[] = {
        {"a key pressed twice and released once",
         {{true, HeldItem::key(3)}, {true, HeldItem::key(3)}, {false, HeldItem::key(3)}},
         {}},
        {"a system-defined key released with other data words",
         {{true, HeldItem::systemDefined(media(0x00100A00))},
          {false, HeldItem::systemDefined(media(0x00100B01))}},
         {}},
        {"a release for a different button",
         {{true, HeldItem::button(0)}, {false, HeldItem::button(2)}},
         {ReleaseAction::buttonUp(0)}},
        {"a key code and a button number of the same value are different items",
         {{true, HeldItem::key(1)}, {false, HeldItem::button(1)}},
         {ReleaseAction::keyUp(1)}},
        {"a release that was never pressed", {{false, HeldItem::key(9)}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PanicReleaseTracker tracker;
        for (const auto& [isDown, item] : c.steps)
            isDown ? tracker.down("peer", item) : tracker.up("peer", item);
        EXPECT_EQ(tracker.releaseAll("peer"), c.expected);
    }
}

TEST(PanicReleaseTracker, SystemDefinedReleaseCarriesThePressDataWords) {
    PanicReleaseTracker tracker;
    const auto first = SystemDefinedHeldKey::fromKeyDown(8, 0x00100A00, 7);
    const auto again = SystemDefinedHeldKey::fromKeyDown(8, 0x00100A44, 9);
    tracker.down("A", HeldItem::systemDefined(first));
    tracker.down("A", HeldItem::systemDefined(again));
    const Releases releases = tracker.releaseAll("A");
    ASSERT_EQ(releases.size(), 1u);
    const auto& up = std::get<ReleaseAction::SystemDefinedKeyUp>(releases[0].value).key;
    EXPECT_EQ(up.releaseData1, first.releaseData1);
    EXPECT_EQ(up.data2, 7);
    EXPECT_EQ(up.keyType, 0x10);
}

TEST(PanicReleaseTracker, OpenScrollAloneAndEverythingAtOnce) {
    PanicReleaseTracker tracker;
    tracker.scrollPhaseBegan("A");
    EXPECT_EQ(tracker.releaseAll("A"), Releases{ReleaseAction::scrollPhaseEnd()});

    tracker.scrollPhaseBegan("A");
    tracker.scrollPhaseEnded("A");
    EXPECT_TRUE(tracker.releaseAll("A").empty());

    tracker.scrollPhaseBegan("only-scroll");
    tracker.down("keys", HeldItem::key(5));
    tracker.down("emptied", HeldItem::key(6));
    tracker.up("emptied", HeldItem::key(6));
    EXPECT_EQ(bag(tracker.releaseEverything()),
              bag({ReleaseAction::scrollPhaseEnd(), ReleaseAction::keyUp(5)}));
    EXPECT_TRUE(tracker.held.empty());
    EXPECT_TRUE(tracker.scrollOpen.empty());
    EXPECT_TRUE(tracker.releaseEverything().empty());
}

TEST(DragOrderGuard, ClassifiesMotionAgainstTheLatestButtonRecord) {
    struct Case {
        const char* what;
        std::function<void(DragOrderGuard&)> setup;
        uint64_t lastReliableSeq;
        DragDecision expected;
    };
    const Case cases[] = {
        {"fresh guard", [](DragOrderGuard&) {}, 0, DragDecision::injectAsMove},
        {"button down", [](DragOrderGuard& g) { g.onButtonDown(5, 0); }, 5, DragDecision::injectAsDrag},
        {"stale motion while the button is down", [](DragOrderGuard& g) { g.onButtonDown(5, 0); }, 4,
         DragDecision::drop},
        {"after the button up", [](DragOrderGuard& g) { g.onButtonDown(5, 0), g.onButtonUp(6, 0); }, 7,
         DragDecision::injectAsMove},
        {"motion older than the release", [](DragOrderGuard& g) { g.onButtonDown(5, 0), g.onButtonUp(6, 0); },
         5, DragDecision::drop},
        {"a live proxy drag with no button", [](DragOrderGuard& g) { g.setProxyDragLive(true); }, 0,
         DragDecision::injectAsDrag},
        {"a secondary release keeps the proxy drag",
         [](DragOrderGuard& g) { g.setProxyDragLive(true), g.onButtonUp(2, 1); }, 2,
         DragDecision::injectAsDrag},
        {"the primary release ends the proxy drag",
         [](DragOrderGuard& g) { g.setProxyDragLive(true), g.onButtonUp(2, DragOrderGuard::primaryButton); },
         2, DragDecision::injectAsMove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DragOrderGuard guard;
        c.setup(guard);
        EXPECT_EQ(guard.classifyDrag(c.lastReliableSeq), c.expected);
    }
}

// A sink that implements only what the interface requires.
class MinimalSink : public RemoteEffectSink {
public:
    void apply(const ControlEffect& effect, const std::string& peer) override {
        applied.emplace_back(effect, peer);
    }
    void applyReleases(const std::vector<ReleaseAction>& releases) override {
        posted.insert(posted.end(), releases.begin(), releases.end());
        ++releaseCalls;
    }
    std::optional<HeldTransition> injectReliable(ByteView event) override {
        injected.emplace_back(event.begin(), event.end());
        if (event.empty())
            return std::nullopt;
        return HeldTransition::down(HeldItem::key(event[0]));
    }

    std::vector<std::pair<ControlEffect, std::string>> applied;
    std::vector<ReleaseAction> posted;
    int releaseCalls = 0;
    std::vector<Bytes> injected;
};

TEST(RemoteEffectSink, DefaultsDoNothingAndRemoteInjectionIsReliableInjection) {
    MinimalSink sink;
    RemoteEffectSink& base = sink;
    const Bytes event{42, 1, 2};
    EXPECT_EQ(base.injectRemote(event, 9, -5, 7), HeldTransition::down(HeldItem::key(42)));
    EXPECT_EQ(base.injectRemote(Bytes{}, 1, 0, 0), std::nullopt);
    EXPECT_EQ(sink.injected, (std::vector<Bytes>{event, Bytes{}}));

    EXPECT_EQ(base.heldControlResumeEntry("peer"), std::nullopt);
    base.noteMotionLatency(5);
    base.setBeingControlled("peer", {1, 2});
    base.clearBeingControlled("peer");
    base.controllerExited(ExitReason::hotkey, "peer");
    base.setReturnGlow(true, 2, {3, 4}, "peer");
    base.showRemoteJumpSwitcher("⌃⌥J", "peer");
    base.jumpSwitcherSelected("other", "peer");
    base.wakeLocalDisplay();
    base.lockLocalScreen();
    base.setPointerLockHeld(true, "peer");
    base.sleepLocalMac();
    EXPECT_TRUE(sink.applied.empty());
    EXPECT_EQ(sink.injected.size(), 2u);

    base.applyReleases({});
    EXPECT_TRUE(sink.posted.empty());
}

TEST(RemoteEffectSink, TransitionsFeedTheTrackerAndReleasesReachTheSink) {
    MinimalSink sink;
    PanicReleaseTracker tracker;
    ControlOwnership ownership;
    for (const auto& transition :
         {HeldTransition::down(HeldItem::key(4)), HeldTransition::scrollBegan(),
          HeldTransition::down(HeldItem::button(0)), HeldTransition::up(HeldItem::button(0))}) {
        switch (transition.kind()) {
            case HeldTransition::Kind::down:
                tracker.down("A", std::get<HeldTransition::Down>(transition.value).item);
                break;
            case HeldTransition::Kind::up:
                tracker.up("A", std::get<HeldTransition::Up>(transition.value).item);
                break;
            case HeldTransition::Kind::scrollBegan:
                tracker.scrollPhaseBegan("A");
                break;
            case HeldTransition::Kind::scrollEnded:
                tracker.scrollPhaseEnded("A");
                break;
        }
    }
    ownership.handle(ControlInput::edgeCross({0, 0}));
    for (const auto& effect : ownership.handle(ControlInput::channelLost())) {
        sink.apply(effect, "A");
        if (effect.kind() == ControlEffect::Kind::panicRelease)
            sink.applyReleases(tracker.releaseAll("A"));
    }
    EXPECT_EQ(sink.posted, (Releases{ReleaseAction::keyUp(4), ReleaseAction::scrollPhaseEnd()}));
    ASSERT_EQ(sink.applied.size(), 3u);
    EXPECT_EQ(sink.applied.back().first, ControlEffect::cursorDecouple(false));
}

}  // namespace
}  // namespace ferrovel
