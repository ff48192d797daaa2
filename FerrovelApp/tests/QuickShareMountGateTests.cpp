// The mount gate with operations on threads of their own, each ended by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareMountGate.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

// One operation the test lets end: it runs until released, noting when it was asked to stop.
struct HeldOperation {
    // The stop token is noted but does not end the operation, so a cancelled one keeps the gate
    // until release(). That gap lets a test look at the gate between the request to stop and the
    // actual end.
    explicit HeldOperation(std::string n) : name(std::move(n)) {}
    std::string name;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};

    // started is set first, so a test can wait for entry. The stop callback may run on whichever
    // thread asks for the stop, hence the atomic flag, and it runs at once if the token was
    // stopped already.
    std::string operator()(std::stop_token stop, std::atomic<int>& running, std::atomic<int>& overlap) {
        started = true;
        // Both counters belong to the rig and are shared by its operations. If B entered while A
        // was still inside, running would go from 1 to 2 and overlap would become 1.
        if (++running > 1)
            ++overlap;
        std::stop_callback noted(stop, [this] { stopRequested = true; });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        --running;
        return name;
    }
    void release() {
        {
            // The flag changes under the mutex so that a waiter which has just read false cannot
            // miss the notification before it sleeps.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

struct GateRig {
    QuickShareMountGate gate;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};

    // Starts a request for the operation; its future gives the operation's value or "cancelled".
    std::future<std::string> request(HeldOperation& op, std::stop_token caller = {}) {
        // The thread holds op by reference, so the operation must outlive the returned future.
        return std::async(std::launch::async, [this, &op, caller] {
            try {
                // The operation gets the token the gate hands out, while the caller's own token
                // goes to the gate. A request that gives up before its turn ends in the catch
                // below.
                return gate.run([&](std::stop_token stop) { return op(stop, running, overlap); }, caller);
            } catch (const OperationCancelled&) {
                return std::string("cancelled");
            }
        });
    }
    bool requested(uint64_t n) {
        return testsupport::waitFor([&] { return gate.requestCount() >= n; });
    }
};

TEST(QuickShareMountGate, TheNewestRequestWinsAndOperationsNeverOverlap) {
    struct Case {
        const char* what;
        bool cArrivesWhileBWaits;  // else B holds the gate when C arrives
        std::vector<std::string> results;  // of A, B, C
        bool bRan;
    };
    const Case cases[] = {
        {"B and C both wait for A: C goes first and B gives up", true, {"A", "cancelled", "C"}, false},
        {"B holds when C arrives: C cancels B and runs after it", false, {"A", "B", "C"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GateRig rig;
        HeldOperation a("A"), b("B"), cc("C");
        auto ra = rig.request(a);
        ASSERT_TRUE(testsupport::waitFor([&] { return a.started.load(); }));
        auto rb = rig.request(b);
        // A's stop is the sign that B's request has reached the gate, which fixes B as older than
        // C.
        ASSERT_TRUE(testsupport::waitFor([&] { return a.stopRequested.load(); })) << "A was not cancelled";
        std::future<std::string> rc;
        if (c.cArrivesWhileBWaits) {
            rc = rig.request(cc);
            // A may end only once C is counted as the third request; otherwise B could take the
            // gate first and this would turn into the other case.
            ASSERT_TRUE(rig.requested(3));
            a.release();
        } else {
            a.release();
            ASSERT_TRUE(testsupport::waitFor([&] { return b.started.load(); }));
            rc = rig.request(cc);
            ASSERT_TRUE(testsupport::waitFor([&] { return b.stopRequested.load(); })) << "B was not cancelled";
            EXPECT_FALSE(cc.started) << "C started before B ended";
            b.release();
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return cc.started.load(); }));
        EXPECT_FALSE(cc.stopRequested);
        cc.release();
        // A stopped operation still returns its name because it ran to its end; "cancelled" marks
        // one that gave up waiting. In the first case B never starts, giving A, cancelled, C.
        EXPECT_EQ((std::vector<std::string>{ra.get(), rb.get(), rc.get()}), c.results);
        EXPECT_EQ(b.started.load(), c.bRan);
        EXPECT_EQ(rig.overlap.load(), 0);
        EXPECT_FALSE(rig.gate.isHeld());
    }
}

TEST(QuickShareMountGate, RunsAtOnceOnAnEmptyGateAndPassesErrorsThrough) {
    QuickShareMountGate gate;
    gate.cancelCurrent();  // empty: nothing happens
    // The result would be 0 if the cancel on the empty gate had carried over to the next
    // operation.
    EXPECT_EQ(gate.run([](std::stop_token stop) { return stop.stop_requested() ? 0 : 7; }, {}), 7);
    EXPECT_FALSE(gate.isHeld());
    EXPECT_THROW(gate.run([](std::stop_token) -> int { throw std::runtime_error("mount failed"); }, {}),
                 std::runtime_error);
    EXPECT_FALSE(gate.isHeld());
}

TEST(QuickShareMountGate, CancellingTheCallerStopsTheOperationAndEmptiesTheGate) {
    GateRig rig;
    HeldOperation a("A");
    std::stop_source caller;
    auto ra = rig.request(a, caller.get_token());
    ASSERT_TRUE(testsupport::waitFor([&] { return a.started.load(); }));
    caller.request_stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return a.stopRequested.load(); }));
    EXPECT_TRUE(rig.gate.isHeld()) << "released before the operation ended";
    a.release();
    // The value is "A" and not "cancelled", since the caller's stop arrived when the operation was
    // already running.
    EXPECT_EQ(ra.get(), "A");
    EXPECT_FALSE(rig.gate.isHeld());

    // cancelCurrent asks the holder to stop and leaves the gate held until it ends.
    HeldOperation b("B");
    auto rb = rig.request(b);
    ASSERT_TRUE(testsupport::waitFor([&] { return b.started.load(); }));
    rig.gate.cancelCurrent();
    EXPECT_TRUE(b.stopRequested);
    EXPECT_TRUE(rig.gate.isHeld());
    b.release();
    EXPECT_EQ(rb.get(), "B");
    EXPECT_FALSE(rig.gate.isHeld());
}

}  // namespace
}  // namespace ferrovel
