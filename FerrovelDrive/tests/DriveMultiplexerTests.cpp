/*
 * Drives a DriveMultiplexer on one thread, with the test supplying both the time and the channel.
 * A request goes in with a completion from Completions, its message lands in the sent list, and
 * the test then plays the peer through handleInbound or moves the clock and calls reapDeadlines.
 * Each row of the table test gets a fresh rig and set of completions, and a final cancel finishes
 * what the row left pending. The last test uses a send callback that returns nothing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Client/DriveMultiplexer.h"

namespace ferrovel {
namespace {

using Error = DriveMultiplexer::Error;
using Outcome = DriveMultiplexer::Outcome;

// Top bit of an operation ID, which tells the two sides' IDs apart: one side counts 1, 2, 3 and
// the other 2^63 + 1, 2^63 + 2.
constexpr uint64_t highBit = 1ull << 63;
// Ten and fifteen seconds in nanoseconds. The progress row needs the metadata limit to be the
// shorter one, so that it runs out while a data request is still alive.
constexpr uint64_t metadataNanos = 10'000'000'000;
constexpr uint64_t dataNanos = 15'000'000'000;
const UUID muxShare = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// A multiplexer on a manual clock whose channel records what it is handed. `onSend` runs inside the
// send (a peer answering at once); `accept` is what the send answers.
struct MultiplexerRig {
    // Deadlines count from this value, so a metadata request made at once falls due at
    // 10'000'001'000.
    uint64_t clock = 1'000;
    bool accept = true;
    std::vector<DriveMessage> sent;
    std::function<void(const DriveMessage&)> onSend;
    std::shared_ptr<DriveMultiplexer> mux;

    // Both callbacks capture this, so a rig must stay at its address for as long as its
    // multiplexer may call them.
    explicit MultiplexerRig(uint64_t directionBit = 0, int64_t maxInFlight = 16) {
        mux = DriveMultiplexer::make(
            maxInFlight, metadataNanos, dataNanos, directionBit, [this] { return clock; },
            [this](const DriveMessage& message) {
                // Recorded before onSend runs and whatever accept says, so sent counts attempts,
                // including those reported as failed.
                sent.push_back(message);
                if (onSend)
                    onSend(message);
                return accept;
            });
    }
};

// Completions that remember their one outcome and fail the test if any is called twice.
struct Completions {
    // Adding at the end of a deque leaves references to earlier elements valid, so a pointer from
    // reply() survives later next() calls.
    std::deque<std::optional<Outcome>> outcomes;

    // Reserves the slot at once, so index i belongs to the i-th next() call, whatever order the
    // completions run in. The closure keeps this, so the object must outlive every completion
    // still pending.
    DriveMultiplexer::Completion next() {
        const size_t index = outcomes.size();
        outcomes.emplace_back();
        return [this, index](Outcome outcome) {
            if (outcomes[index])
                ADD_FAILURE() << "completion " << index << " ran twice";
            outcomes[index] = std::move(outcome);
        };
    }
    bool done(size_t i) const { return outcomes.at(i).has_value(); }
    // Gives nullopt both while the completion is outstanding and when it got a message, so
    // comparing with an Error proves that it ran and that it failed.
    std::optional<Error> error(size_t i) const {
        if (!done(i) || !std::holds_alternative<Error>(*outcomes[i]))
            return std::nullopt;
        return std::get<Error>(*outcomes[i]);
    }
    // Null while outstanding or after an Error. A DriveError sent by the peer is a message and so
    // counts as a reply here.
    const DriveMessage* reply(size_t i) const {
        return done(i) ? std::get_if<DriveMessage>(&*outcomes[i]) : nullptr;
    }
};

DriveMessage statMessage(DriveOperationID id) {
    return DriveStatRequest{id, muxShare, 7};
}
DriveMessage openMessage(DriveOperationID id) {
    return DriveOpenRequest{id, muxShare, 7, DriveOpenModeBits::read};
}
DriveMessage readMessage(DriveOperationID id) {
    return DriveReadRequest{id, muxShare, 3, 9, 0, 4096};
}
DriveMessage statReply(DriveOperationID id) {
    return DriveStatResult{id, muxShare, {}};
}
// The late-open row passes its own handle and generation so that it can recognise them in the
// close that follows.
DriveMessage openReply(DriveOperationID id, uint64_t handle = 5, uint64_t generation = 77) {
    return DriveOpenResult{id, muxShare, handle, generation};
}
DriveMessage errorReply(DriveOperationID id) {
    return DriveError{id, DriveRPCErrorCode::notFound, "notFound"};
}

TEST(DriveMultiplexer, FollowsEveryRequestPathToExactlyOneCompletion) {
    struct Row {
        const char* what;
        std::function<void(MultiplexerRig&, Completions&)> run;
    };
    const Row rows[] = {
        {"IDs count from 1 under direction bit 0",
         [](MultiplexerRig& rig, Completions&) {
             EXPECT_EQ(rig.mux->mintOperationID().rawValue, 1u);
             EXPECT_EQ(rig.mux->mintOperationID().rawValue, 2u);
         }},
        {"IDs count from 2^63 + 1 under the high direction bit",
         [](MultiplexerRig&, Completions&) {
             // Uses its own rig because the direction bit is fixed at construction; the one passed
             // in has bit 0.
             MultiplexerRig high(highBit);
             EXPECT_EQ(high.mux->mintOperationID().rawValue, highBit + 1);
             EXPECT_EQ(high.mux->mintOperationID().rawValue, highBit + 2);
         }},
        {"a 17th request is refused with nothing sent, and accepted once one completes",
         [](MultiplexerRig& rig, Completions& done) {
             std::vector<DriveOperationID> ids;
             // Fills the default limit of 16, leaving completions 0 to 15 outstanding.
             for (int i = 0; i < 16; ++i) {
                 ids.push_back(rig.mux->mintOperationID());
                 rig.mux->request(statMessage(ids.back()), false, done.next());
             }
             // Completion 16 must already have its error when request() returns, since nothing
             // else runs before the check.
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_EQ(done.error(16), Error::tooManyInFlight);
             EXPECT_EQ(rig.sent.size(), 16u);
             // Answering index 3 rather than 0 shows that any finished request frees a place, not
             // just the oldest.
             rig.mux->handleInbound(statReply(ids[3]));
             ASSERT_NE(done.reply(3), nullptr);
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_FALSE(done.done(17));
             EXPECT_EQ(rig.sent.size(), 17u);
         }},
        {"a manifest case is refused with channelClosed and not sent",
         [](MultiplexerRig& rig, Completions& done) {
             // The rig would accept a send here, so the refusal comes from the kind of message and
             // not from the channel.
             rig.mux->request(DriveManifestRequest{0}, false, done.next());
             EXPECT_EQ(done.error(0), Error::channelClosed);
             EXPECT_TRUE(rig.sent.empty());
             EXPECT_EQ(rig.mux->pendingCount(), 0u);
         }},
        {"a send that fails completes once with offline and leaves nothing pending",
         [](MultiplexerRig& rig, Completions& done) {
             rig.accept = false;
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_EQ(done.error(0), Error::offline);
             EXPECT_EQ(rig.mux->pendingCount(), 0u);
         }},
        {"a send that answers from inside the call completes once with the reply",
         [](MultiplexerRig& rig, Completions& done) {
             // The reply arrives while request() is still running, so the request must be
             // registered before the send. A non-recursive lock held across the send would
             // deadlock if handleInbound needed it too.
             rig.onSend = [&rig](const DriveMessage& m) {
                 rig.mux->handleInbound(statReply(*m.operationID()));
             };
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_NE(done.reply(0), nullptr);
         }},
        {"a send that answers from inside and then reports failure still completes once, with the reply",
         [](MultiplexerRig& rig, Completions& done) {
             // The reply has already used up the completion when the send returns false. The
             // failure path must notice that, or the completion would run a second time with
             // offline.
             rig.accept = false;
             rig.onSend = [&rig](const DriveMessage& m) {
                 rig.mux->handleInbound(statReply(*m.operationID()));
             };
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_NE(done.reply(0), nullptr);
         }},
        {"a reply with the other side's bit is ignored although its low bits match",
         [](MultiplexerRig& rig, Completions& done) {
             const DriveOperationID id = rig.mux->mintOperationID();
             rig.mux->request(statMessage(id), false, done.next());
             // With id 1 this is 2^63 + 1, so matching on the low bits alone would complete the
             // wrong side's request.
             rig.mux->handleInbound(statReply(DriveOperationID{id.rawValue | highBit}));
             EXPECT_FALSE(done.done(0));
             // The error reply reaches the same request, which shows that the ignored one left it
             // pending.
             rig.mux->handleInbound(errorReply(id));
             ASSERT_NE(done.reply(0), nullptr);
             EXPECT_NE(done.reply(0)->as<DriveError>(), nullptr);  // replies are handed on as they came
         }},
        {"a request is reaped at exactly its deadline, not before, and its late reply is dropped",
         [](MultiplexerRig& rig, Completions& done) {
             const DriveOperationID id = rig.mux->mintOperationID();
             rig.mux->request(statMessage(id), false, done.next());
             // Started at 1'000, the request is due at 10'000'001'000; this stops at
             // 10'000'000'999, one nanosecond short.
             rig.clock += metadataNanos - 1;
             rig.mux->reapDeadlines();
             EXPECT_FALSE(done.done(0));
             rig.clock += 1;
             rig.mux->reapDeadlines();
             EXPECT_EQ(done.error(0), Error::timedOut);
             // A second run of the completion would be reported by Completions, and the unchanged
             // send count shows that a late stat reply triggers no close.
             rig.mux->handleInbound(statReply(id));
             EXPECT_EQ(rig.sent.size(), 1u);
         }},
        {"a late open result after expiry is closed once with its share, handle and generation",
         [](MultiplexerRig& rig, Completions& done) {
             const DriveOperationID id = rig.mux->mintOperationID();
             rig.mux->request(openMessage(id), false, done.next());
             rig.clock += metadataNanos;
             rig.mux->reapDeadlines();
             EXPECT_EQ(done.error(0), Error::timedOut);
             // The requester has already been told timedOut, so nobody there would use or close
             // this handle; the multiplexer must close it itself.
             rig.mux->handleInbound(openReply(id, 41, 99));
             ASSERT_EQ(rig.sent.size(), 2u);
             const auto* close = rig.sent[1].as<DriveCloseRequest>();
             ASSERT_NE(close, nullptr);
             // The close carries a newly minted ID: the open took 1, so this is 2.
             EXPECT_EQ(*close, (DriveCloseRequest{DriveOperationID{2}, muxShare, 41, 99}));
             // The first late result uses up the memory of the expired open, so a repeat must not
             // close the handle again.
             rig.mux->handleInbound(openReply(id, 41, 99));
             EXPECT_EQ(rig.sent.size(), 2u);
             EXPECT_EQ(rig.mux->pendingCount(), 0u);  // the close is not waited for
         }},
        {"a late error to an expired open keeps it remembered for its open result",
         [](MultiplexerRig& rig, Completions& done) {
             const DriveOperationID id = rig.mux->mintOperationID();
             rig.mux->request(openMessage(id), false, done.next());
             rig.clock += metadataNanos;
             rig.mux->reapDeadlines();
             // An error carries no handle to close, so it must neither send anything nor use up
             // the entry.
             rig.mux->handleInbound(errorReply(id));
             EXPECT_EQ(rig.sent.size(), 1u);
             rig.mux->handleInbound(openReply(id));
             EXPECT_EQ(rig.sent.size(), 2u);
         }},
        {"of 65 expired opens the oldest is forgotten, the second still closed",
         [](MultiplexerRig& rig, Completions& done) {
             std::vector<DriveOperationID> ids;
             // Five rounds of 13 make 65 opens while staying under the limit of 16 in flight; each
             // round expires before the next starts.
             for (int round = 0; round < 5; ++round) {
                 for (int i = 0; i < 13; ++i) {
                     ids.push_back(rig.mux->mintOperationID());
                     rig.mux->request(openMessage(ids.back()), false, done.next());
                 }
                 rig.clock += metadataNanos;
                 rig.mux->reapDeadlines();
             }
             ASSERT_EQ(ids.size(), 65u);
             const size_t before = rig.sent.size();
             // The first two opens expire in the same reap, so this also needs opens with equal
             // deadlines to be forgotten in request order. With 65 expired and only the first
             // dropped, 64 are still remembered.
             rig.mux->handleInbound(openReply(ids[0]));
             EXPECT_EQ(rig.sent.size(), before);
             rig.mux->handleInbound(openReply(ids[1]));
             EXPECT_EQ(rig.sent.size(), before + 1);
         }},
        {"progress restarts a data request's deadline and leaves a metadata request's alone",
         [](MultiplexerRig& rig, Completions& done) {
             const DriveOperationID data = rig.mux->mintOperationID();
             const DriveOperationID meta = rig.mux->mintOperationID();
             rig.mux->request(readMessage(data), true, done.next());
             rig.mux->request(statMessage(meta), false, done.next());
             rig.clock += 9'000'000'000;
             // Nine seconds in, the data deadline moves from 15 to 24 seconds after the start,
             // while the metadata one stays at 10. An unknown ID such as 999 must be ignored.
             rig.mux->noteDataProgress(data);
             rig.mux->noteDataProgress(meta);
             rig.mux->noteDataProgress(DriveOperationID{999});
             rig.clock += 1'000'000'000;  // the metadata deadline
             rig.mux->reapDeadlines();
             EXPECT_EQ(done.error(1), Error::timedOut);
             EXPECT_FALSE(done.done(0));
             // Adds 13'999'999'999 to the ten seconds already passed, one nanosecond short of the
             // 24-second deadline. Without the restart the request would have expired at 15.
             rig.clock += dataNanos - 1'000'000'001;
             rig.mux->reapDeadlines();
             EXPECT_FALSE(done.done(0));
             rig.clock += 1;
             rig.mux->reapDeadlines();
             EXPECT_EQ(done.error(0), Error::timedOut);
         }},
        {"cancelAll fails every pending request, forgets abandoned opens and refuses what follows",
         [](MultiplexerRig& rig, Completions& done) {
             // This open times out as completion 0, so the cancel must leave that completion alone
             // and finish only 1 and 2.
             const DriveOperationID abandoned = rig.mux->mintOperationID();
             rig.mux->request(openMessage(abandoned), false, done.next());
             rig.clock += metadataNanos;
             rig.mux->reapDeadlines();
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             rig.mux->request(readMessage(rig.mux->mintOperationID()), true, done.next());
             rig.mux->cancelAll(Error::offline);
             EXPECT_EQ(done.error(1), Error::offline);
             EXPECT_EQ(done.error(2), Error::offline);
             const size_t before = rig.sent.size();
             // A reply to the abandoned open would normally send a close, but after cancelAll
             // nothing may go out.
             rig.mux->handleInbound(openReply(abandoned));
             // The refusal repeats the error given to cancelAll, here offline.
             rig.mux->request(statMessage(rig.mux->mintOperationID()), false, done.next());
             EXPECT_EQ(done.error(3), Error::offline);
             EXPECT_EQ(rig.sent.size(), before);
             EXPECT_EQ(rig.mux->pendingCount(), 0u);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MultiplexerRig rig;
        Completions done;
        // An ASSERT inside a row returns only from that row's lambda, so the cancel below still
        // runs and no completion outlives done, which is destroyed before rig.
        row.run(rig, done);
        // Whatever is left is cancelled: still one completion each.
        rig.mux->cancelAll(Error::channelClosed);
        for (size_t i = 0; i < done.outcomes.size(); ++i)
            EXPECT_TRUE(done.done(i)) << "completion " << i << " never ran";
    }
}

TEST(DriveMultiplexer, TakesASendThatConfirmsNothing) {
    std::vector<DriveMessage> sent;
    // The send lambda returns void, which must count as accepted: the request stays pending
    // instead of failing with offline. The clock stands still at 0, so no deadline can interfere.
    auto mux = DriveMultiplexer::make(
        16, metadataNanos, dataNanos, 0, [] { return uint64_t{0}; },
        [&sent](const DriveMessage& message) { sent.push_back(message); });
    Completions done;
    const DriveOperationID id = mux->mintOperationID();
    mux->request(statMessage(id), false, done.next());
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(mux->pendingCount(), 1u);
    mux->handleInbound(statReply(id));
    EXPECT_NE(done.reply(0), nullptr);
}

}  // namespace
}  // namespace ferrovel
