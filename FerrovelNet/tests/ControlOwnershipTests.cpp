#include <gtest/gtest.h>

#include "FerrovelNet/EdgeCrossing/ControlFeedOrigin.h"
#include "FerrovelNet/EdgeCrossing/ControlOwnership.h"
#include "FerrovelNet/EdgeCrossing/ExitReason.h"

namespace ferrovel {
namespace {

using Effects = std::vector<ControlEffect>;

enum class Start { local, remote, suspended };

ControlOwnership ownershipIn(Start start) {
    ControlOwnership ownership;
    if (start == Start::remote)
        ownership.handle(ControlInput::edgeCross({5, 5}));
    if (start == Start::suspended)
        ownership.handle(ControlInput::suspend(1));
    return ownership;
}

Start stateOf(const ControlOwnership& ownership) {
    if (ownership.isRemote())
        return Start::remote;
    return ownership.isSuspended() ? Start::suspended : Start::local;
}

const Effects claim{ControlEffect::claimControl({10, 20}), ControlEffect::enterRemote(),
                    ControlEffect::cursorDecouple(true)};
const Effects leave{ControlEffect::panicRelease(), ControlEffect::exitRemote(),
                    ControlEffect::cursorDecouple(false)};

TEST(ControlOwnership, EveryStateAndInputGivesTheTableEffects) {
    struct Case {
        const char* what;
        Start start;
        ControlInput input;
        Effects effects;
        Start next;
    };
    const ControlInput cross = ControlInput::edgeCross({10, 20});
    const Case cases[] = {
        {"local edgeCross", Start::local, cross, claim, Start::remote},
        {"local suspend",
         Start::local,
         ControlInput::suspend(3),
         {ControlEffect::panicRelease()},
         Start::suspended},
        {"local edgeApproach", Start::local, ControlInput::edgeApproach(), {}, Start::local},
        {"local edgeExit", Start::local, ControlInput::edgeExit(), {}, Start::local},
        {"local channelLost", Start::local, ControlInput::channelLost(), {}, Start::local},
        {"local controlRevoked", Start::local, ControlInput::controlRevoked(), {}, Start::local},
        {"local resume", Start::local, ControlInput::resume(), {}, Start::local},
        {"remote edgeCross re-claims at the new entry", Start::remote, cross, claim, Start::remote},
        {"remote suspend", Start::remote, ControlInput::suspend(0), leave, Start::suspended},
        {"remote edgeApproach", Start::remote, ControlInput::edgeApproach(), {}, Start::remote},
        {"remote edgeExit", Start::remote, ControlInput::edgeExit(), leave, Start::local},
        {"remote channelLost", Start::remote, ControlInput::channelLost(), leave, Start::local},
        {"remote controlRevoked", Start::remote, ControlInput::controlRevoked(), leave, Start::local},
        {"remote resume", Start::remote, ControlInput::resume(), {}, Start::remote},
        {"suspended edgeCross", Start::suspended, cross, {}, Start::suspended},
        {"suspended suspend", Start::suspended, ControlInput::suspend(2), {}, Start::suspended},
        {"suspended edgeApproach", Start::suspended, ControlInput::edgeApproach(), {}, Start::suspended},
        {"suspended edgeExit", Start::suspended, ControlInput::edgeExit(), {}, Start::suspended},
        {"suspended channelLost", Start::suspended, ControlInput::channelLost(), {}, Start::suspended},
        {"suspended controlRevoked", Start::suspended, ControlInput::controlRevoked(), {}, Start::suspended},
        {"suspended resume", Start::suspended, ControlInput::resume(), {}, Start::local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ControlOwnership ownership = ownershipIn(c.start);
        EXPECT_EQ(ownership.handle(c.input), c.effects);
        EXPECT_EQ(stateOf(ownership), c.next);
    }
}

TEST(ControlOwnership, SuspendTwiceActsOnceAndOnlyResumeLeavesSuspension) {
    ControlOwnership ownership;
    EXPECT_EQ(ownership.handle(ControlInput::suspend(1)), Effects{ControlEffect::panicRelease()});
    EXPECT_TRUE(ownership.handle(ControlInput::suspend(1)).empty());
    EXPECT_TRUE(ownership.handle(ControlInput::edgeCross({10, 20})).empty());
    EXPECT_TRUE(ownership.isSuspended());
    EXPECT_TRUE(ownership.handle(ControlInput::resume()).empty());
    EXPECT_FALSE(ownership.isSuspended());
    EXPECT_EQ(ownership.handle(ControlInput::edgeCross({10, 20})), claim);
    EXPECT_TRUE(ownership.isRemote());
}

TEST(ControlOwnership, TraceLabelsNameTheCaseAndPayload) {
    EXPECT_EQ(ControlInput::edgeCross({10, 20.3}).traceLabel(), "edgeCross(entry: 10.0,20.3)");
    EXPECT_EQ(ControlInput::suspend(7).traceLabel(), "suspend(reason: 7)");
    EXPECT_EQ(ControlInput::controlRevoked().traceLabel(), "controlRevoked");
    EXPECT_EQ(ControlEffect::claimControl({1, 2}).traceLabel(), "claimControl(entry: 1.0,2.0)");
    EXPECT_EQ(ControlEffect::cursorDecouple(false).traceLabel(), "cursorDecouple(false)");
    EXPECT_EQ(ControlEffect::panicRelease().traceLabel(), "panicRelease");
    EXPECT_STREQ(exitReasonName(ExitReason::geometricReturn), "geometricReturn");
    EXPECT_STREQ(exitReasonName(ExitReason::suspend), "suspend");
}

TEST(ControlFeedOrigin, DragOriginsAreEqualOnlyForTheSameDrag) {
    const DragSessionID a{1, 2};
    const DragSessionID b{1, 3};
    EXPECT_EQ(ControlFeedOrigin::dragGesture(a), ControlFeedOrigin::dragGesture(a));
    EXPECT_NE(ControlFeedOrigin::dragGesture(a), ControlFeedOrigin::dragGesture(b));
    EXPECT_NE(ControlFeedOrigin::nativeDragHandoff(), ControlFeedOrigin::nativeDragHandoffReturn());
    EXPECT_NE(ControlFeedOrigin::ordinary(), ControlFeedOrigin::dragGesture(DragSessionID{}));
    EXPECT_EQ(ControlFeedOrigin::ordinary(), ControlFeedOrigin::ordinary());
    ASSERT_NE(ControlFeedOrigin::dragGesture(b).dragID(), nullptr);
    EXPECT_EQ(*ControlFeedOrigin::dragGesture(b).dragID(), b);
    EXPECT_EQ(ControlFeedOrigin::ordinary().dragID(), nullptr);
    EXPECT_STREQ(ControlFeedOrigin::nativeDragHandoffReturn().traceLabel(), "nativeDragHandoffReturn");
}

}  // namespace
}  // namespace ferrovel
