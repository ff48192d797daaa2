/*
 * Drives the owner-queue state box with a manual dispatch queue: reports collect until a test runs
 * the queue, so their order and number can be checked exactly. The policy given to a box decides
 * how cancel, start and end interact, and a state change is heard only once claimStart has
 * supplied a queue. Heard joins the two: its handler records descriptions on the queue, and run()
 * drains the queue and returns what came in since the last call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Network/NetworkTypes.h"
#include "platform/Network/OwnerQueueState.h"

namespace ferrovel::platform::detail {
namespace {

using Policy = OwnerQueuePolicy;
using Box = OwnerQueueState<NetworkState>;

// What the owner heard, in order, on the owner's queue.
struct Heard {
    ManualDispatchQueueFactory queues;
    // Built from queues, so it has to stay below it: members are initialised in the order they are
    // declared.
    std::shared_ptr<DispatchQueue> queue = queues.makeQueue("owner");
    std::vector<std::string> states;

    Box::Handler handler(std::string tag = "") {
        // Captures this as a plain pointer, so the Heard must stay in place while a box can still
        // call the handler. The tests declare it before the box for that reason.
        return [this, tag](const NetworkState& s) {
            EXPECT_TRUE(queue->isCurrent());
            states.push_back(tag + s.description());
        };
    }
    std::vector<std::string> run() {
        queues.runUntilIdle();
        // Hands over the list and leaves it empty, so that each call compares new reports only.
        return std::exchange(states, {});
    }
};

// Its message, "Connection refused", is part of the descriptions compared below, so those strings
// depend on the platform's error text.
const auto refusedError = std::make_error_code(std::errc::connection_refused);

// The policy differences each kind of object relies on, one row a difference.
TEST(OwnerQueueState, EachPolicyKeepsItsOwnRuleForTheEnd) {
    struct Case {
        const char* name;
        Policy policy;
        // cancel before start, then start, then the object ends cancelled
        bool startAccepted;
        // Only cancelSettlesUnstarted moves an unstarted box to cancelled. Without it the state
        // stays setup, though the cancel itself is remembered.
        NetworkState stateAfterCancel;
        std::vector<std::string> heardAfterFailThenCancel;
    };
    const std::vector<Case> cases = {
        {"tcp connection",
         {.cancelledIsFinal = false, .startsAfterCancel = true, .cancelSettlesUnstarted = true},
         true,
         NetworkState::cancelled(),
         {"failed(Connection refused)", "cancelled"}},
        {"listener", {.cancelledIsFinal = true, .startsAfterCancel = false}, false, NetworkState::setup(),
         {"failed(Connection refused)", "cancelled"}},
        {"udp flow", {.cancelledIsFinal = true, .startsAfterCancel = true}, true, NetworkState::setup(),
         {"failed(Connection refused)", "cancelled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Heard heard;
            Box box(c.policy);
            box.setHandler(heard.handler());
            // The claim is granted once; the second call gets false, so just one caller goes on to
            // do the cancelling.
            EXPECT_TRUE(box.claimCancel());
            EXPECT_FALSE(box.claimCancel());
            EXPECT_EQ(box.state(), c.stateAfterCancel);
            EXPECT_EQ(box.claimStart(heard.queue), c.startAccepted);
            EXPECT_TRUE(heard.run().empty()) << "a cancel before start is never reported by itself";
        }
        {
            Heard heard;
            // Plays the object that the box would live in. It is passed with each state so that a
            // report can hold on to it.
            auto anchor = std::make_shared<int>(0);
            Box box(c.policy);
            box.setHandler(heard.handler());
            ASSERT_TRUE(box.claimStart(heard.queue));
            box.setState(NetworkState::failed(refusedError), anchor);
            // A failure does not close the box: cancelled after failed is still heard in all three
            // rows.
            box.finish(NetworkState::cancelled(), anchor);
            // Cancelled is final for some: a later state is dropped; for a connection it is taken.
            box.setState(NetworkState::ready(), anchor);
            auto expected = c.heardAfterFailThenCancel;
            // Traced for the tcp row, the owner hears failed, cancelled, ready; the listener and
            // the udp flow stop at cancelled.
            if (!c.policy.cancelledIsFinal)
                expected.push_back("ready");
            EXPECT_EQ(heard.run(), expected);
        }
    }
}

TEST(OwnerQueueState, ReportsRepeatNothingAndWaitForTheStart) {
    Heard heard;
    auto anchor = std::make_shared<int>(0);
    Box box({});
    box.setHandler(heard.handler());
    // Before start the state is kept but nobody hears it.
    box.setState(NetworkState::preparing(), anchor);
    heard.queues.runUntilIdle();
    EXPECT_TRUE(heard.states.empty());
    EXPECT_EQ(box.state(), NetworkState::preparing());
    ASSERT_TRUE(box.claimStart(heard.queue));
    // A start is accepted once. The refused calls leave the first queue in use, even the one that
    // passes null.
    EXPECT_FALSE(box.claimStart(heard.queue));
    EXPECT_FALSE(box.claimStart(nullptr));
    // The box already reached preparing before the start, so this is a repeat and stays silent. Of
    // the two ready calls only the first is heard, which leaves one report from three calls.
    box.setState(NetworkState::preparing(), anchor);
    box.setState(NetworkState::ready(), anchor);
    box.setState(NetworkState::ready(), anchor);
    EXPECT_EQ(heard.run(), (std::vector<std::string>{"ready"}));
    // announce repeats what was reached; post reports without taking it.
    box.announce(anchor);
    box.post(NetworkState::waiting(refusedError), anchor);
    // Repeats are not filtered on this path: two equal posts give two reports, behind the one from
    // announce.
    box.post(NetworkState::waiting(refusedError), anchor);
    EXPECT_EQ(heard.run(), (std::vector<std::string>{"ready", "waiting(Connection refused)",
                                                     "waiting(Connection refused)"}));
    EXPECT_EQ(box.state(), NetworkState::ready());
}

TEST(OwnerQueueState, AnUnstartedObjectEndsSilentlyAndCanAnnounceItLater) {
    Heard heard;
    auto anchor = std::make_shared<int>(0);
    Box box({.cancelledIsFinal = true, .startsAfterCancel = true});
    box.setHandler(heard.handler());
    // With no queue yet, the end is stored and not reported. Starting afterwards does not deliver
    // it late either; it takes announce for the owner to hear it.
    box.finish(NetworkState::failed(refusedError), anchor);
    EXPECT_EQ(box.state(), NetworkState::failed(refusedError));
    ASSERT_TRUE(box.claimStart(heard.queue));
    EXPECT_TRUE(heard.run().empty());
    box.announce(anchor);
    EXPECT_EQ(heard.run(), (std::vector<std::string>{"failed(Connection refused)"}));
    // Replaces the state without a report, even though a queue and a handler are there by now.
    box.settle(NetworkState::cancelled());
    EXPECT_EQ(box.state(), NetworkState::cancelled());
    EXPECT_TRUE(heard.run().empty());
}

TEST(OwnerQueueState, TheHandlerIsReadWhenTheReportRunsOrWhenItIsPosted) {
    for (auto read : {Policy::HandlerRead::whenRun, Policy::HandlerRead::whenPosted}) {
        const bool whenRun = read == Policy::HandlerRead::whenRun;
        SCOPED_TRACE(whenRun ? "when run" : "when posted");
        Heard heard;
        auto anchor = std::make_shared<int>(0);
        // Shows whether a queued report still owns the anchor after the test has dropped its own
        // reference.
        std::weak_ptr<int> anchorSeen = anchor;
        Box box({.handlerRead = read});
        ASSERT_TRUE(box.claimStart(heard.queue));
        // Posted with no handler set, then one is set before the queue runs.
        box.setState(NetworkState::preparing(), anchor);
        box.setHandler(heard.handler("first "));
        // Here the two policies part. With whenPosted this report is bound to "first", and the
        // preparing report, posted with no handler, is lost. With whenRun the handler is looked up
        // as the queue runs, when "second" is set, so both reports reach that one.
        box.setState(NetworkState::ready(), anchor);
        box.setHandler(heard.handler("second "));
        anchor.reset();
        // A report read when run keeps the object it lives in until it ran.
        EXPECT_EQ(anchorSeen.expired(), !whenRun);
        auto states = heard.run();
        EXPECT_TRUE(anchorSeen.expired());
        if (whenRun)
            EXPECT_EQ(states, (std::vector<std::string>{"second preparing", "second ready"}));
        else
            EXPECT_EQ(states, (std::vector<std::string>{"first ready"}));
    }
}

TEST(OwnerQueueState, GuardedFieldsShareTheLockAndDeliverWaitsForTheStart) {
    struct Fields {
        int count = 0;
    };
    Heard heard;
    OwnerQueueState<NetworkState, Fields> box({});
    int ran = 0;
    // Without a queue the callable is dropped and not kept for later: the count at the end is 1,
    // not 2.
    box.deliver([&] { ++ran; });
    heard.queues.runUntilIdle();
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(box.claimStart(heard.queue));
    // Under the default policy this only sets cancelRequested; the state seen through the lock is
    // still setup.
    box.claimCancel();
    // The view is passed by value, yet the increment is there at the next withLock, so it refers
    // to the box's own fields. It is meant for use inside the call, while the lock is held.
    bool sawAll = box.withLock([](OwnerQueueState<NetworkState, Fields>::Locked locked) {
        ++locked.fields.count;
        return locked.queue != nullptr && locked.cancelRequested && locked.state == NetworkState::setup();
    });
    EXPECT_TRUE(sawAll);
    EXPECT_EQ(box.withLock([](auto locked) { return locked.fields.count; }), 1);
    box.deliver([&] { ++ran; });
    heard.queues.runUntilIdle();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ferrovel::platform::detail
