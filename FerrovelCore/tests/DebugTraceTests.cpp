/*
 * Exercises the process-wide debug trace: when category and message callables are evaluated, which
 * sink receives a line, and what happens if the sink calls back into the trace or ends while a
 * line is on its way. Most tests install a sink that appends to the fixture's event list, log from
 * the test thread and compare the list straight away, which relies on delivery within the log
 * call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/ExceptionBridge.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Captures what the trace delivers; leaves the trace off and without a sink afterwards.
class DebugTraceTest : public ::testing::Test {
protected:
    // The sink from capture() holds a pointer to this fixture, so it must be removed before the
    // fixture is destroyed; the trace outlives each test.
    void TearDown() override { DebugTrace::configure(false, nullptr); }

    DebugTrace::Sink capture() {
        return [this](const std::string& category, const std::string& message) {
            std::lock_guard guard(lock);
            events.emplace_back(category, message);
        };
    }

    std::mutex lock;
    Events events;
};

}  // namespace

TEST_F(DebugTraceTest, UnconfiguredTraceEvaluatesNothing) {
    EXPECT_FALSE(DebugTrace::isEnabled());
    int evaluated = 0;
    // Category and message are both callables here, and neither may run while the trace is off.
    DebugTrace::log(
        [&] {
            ++evaluated;
            return "objc";
        },
        [&] {
            ++evaluated;
            return std::string("text");
        });
    EXPECT_EQ(evaluated, 0);

    // Enabled but without a sink there is nobody to deliver to, so the message is still not built.
    DebugTrace::configure(true, nullptr);
    DebugTrace::log("objc", [&] {
        ++evaluated;
        return "no sink";
    });
    EXPECT_EQ(evaluated, 0);
}

TEST_F(DebugTraceTest, DeliversWhileEnabledAndKeepsTheSinkWhenSwitchedOff) {
    DebugTrace::configure(true, capture());
    EXPECT_TRUE(DebugTrace::isEnabled());
    DebugTrace::log("objc", [] { return "first"; });
    DebugTrace::setEnabled(false);
    int evaluated = 0;
    DebugTrace::log("objc", [&] {
        ++evaluated;
        return "dropped";
    });
    DebugTrace::setEnabled(true);
    DebugTrace::log(std::string("drag-proxy"), "second");
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(events, (Events{{"objc", "first"}, {"drag-proxy", "second"}}));

    // A new configuration replaces the sink.
    Events other;
    // This sink refers to a local of the test; nothing logs between the end of the body and
    // TearDown, which removes it.
    DebugTrace::configure(true,
                          [&](const std::string& c, const std::string& m) { other.emplace_back(c, m); });
    DebugTrace::log("objc", "third");
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(other, (Events{{"objc", "third"}}));
}

TEST_F(DebugTraceTest, SinkMayLogAndReconfigure) {
    // Takes no lock, since the nested log enters this sink again on the same thread and a
    // std::mutex cannot be locked twice by its owner. "inner" arrives before the outer call
    // returns; the switch-off then drops "after".
    DebugTrace::configure(true, [this](const std::string& category, const std::string& message) {
        events.emplace_back(category, message);
        if (message == "outer") {
            DebugTrace::log("nested", "inner");
            DebugTrace::setEnabled(false);
        }
    });
    DebugTrace::log("test", "outer");
    DebugTrace::log("test", "after");
    EXPECT_EQ(events, (Events{{"test", "outer"}, {"nested", "inner"}}));
}

TEST_F(DebugTraceTest, ContainedExceptionsAreTracedUnderObjc) {
    DebugTrace::configure(true, capture());
    // A thrown int is turned into ObjCExceptionError and traced once, while the std::runtime_error
    // below passes through with its type unchanged.
    EXPECT_THROW(catchingObjCException([] { throw 7; }), ObjCExceptionError);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "objc");
    EXPECT_EQ(events[0].second, "contained FerrovelUnknownObjCException: an object of type int");
    // Errors of the body's own are not raised objects and are not traced.
    EXPECT_THROW(catchingObjCException([] { throw std::runtime_error("mine"); }), std::runtime_error);
    EXPECT_EQ(events.size(), 1u);
}

// A thread that took the capture's sink just before the capture ended delivers after it: the line
// reaches neither the capture's lines nor its `also`, both gone with it.
TEST_F(DebugTraceTest, ALineDeliveredAfterItsCaptureEndedReachesNothingOfIt) {
    std::atomic<bool> taken{false};
    std::atomic<bool> ended{false};
    std::atomic<int> seen{0};
    auto capture = std::make_unique<testsupport::TraceCapture>(
        [&](const std::string&, const std::string&) { seen.fetch_add(1); });
    std::thread late([&] {
        // The message callable runs inside log on the second thread and holds the line there until
        // the capture is gone. The ten-second limits keep a failure from hanging the run.
        DebugTrace::log("late", [&] {
            taken = true;
            testsupport::waitFor([&] { return ended.load(); }, std::chrono::seconds(10));
            return std::string("after the end");
        });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return taken.load(); }, std::chrono::seconds(10)));
    // Must finish before ended is set; otherwise the line could be delivered to a live capture and
    // raise seen to 1.
    capture.reset();
    ended = true;
    // After the join the late delivery is over, so a count of 0 is final.
    late.join();
    EXPECT_EQ(seen.load(), 0);
}
