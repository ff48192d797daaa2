// Drag activity: the gate and reducer over a manual clock and a scripted drag pasteboard, the live
// monitor's handling of events (over the in-memory drag selection and the simulated event system),
// the publishers for peers and ghost drags, the ghost pasteboard stamp and the drag environment.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DragDetection/DragEnvironment.h"
#include "FerrovelApp/DragDetection/GhostDragActivityPublisher.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DragDetection/NativeDragActivityRouting.h"
#include "FerrovelApp/DragDetection/NotchDragActivityReducer.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelCore/Drag/DragCrossDetector.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace dragactivitytests {
namespace {

using platform::InputEventLocation;
using Report = DragActivityReport;

using ferrovel::nanoseconds::ms;
using ferrovel::nanoseconds::second;

// The y coordinate is fixed at 10 here and wherever the tests feed in a pointer location, so a
// step's x alone tells which sample a report came from.
Report dragging(uint64_t generation, double x) {
    return Report::dragging(generation, {x, 10});
}
Report endedReport(uint64_t generation, double x) {
    return Report::ended(generation, {x, 10});
}

std::vector<Report> reportList(const DragActivityReports& reports) {
    return {reports.begin(), reports.end()};
}

// ---- the reducer ----

struct ActivityStep {
    // The change count of a press is not handed to the reducer, so the tables write 0 there. The
    // two capture steps use no other field.
    enum Op { press, drag, release, captureOn, captureOff } op;
    int64_t changeCount = 0;
    uint64_t at = 0;
    double x = 0;
    // Left empty, this demands that the step yields no report at all; it does not mean the result
    // goes unchecked.
    std::vector<Report> expect = {};
};

struct Scenario {
    const char* name;
    std::vector<ActivityStep> steps;
};

// Each scenario starts from a baseline count of 5. A drag sample still at 5 is a plain pointer
// gesture, such as moving a window; the first sample at 6 makes it a real drag, with generation 1.
// Once that drag has ended, 6 is spent, and a later gesture needs 7 to become generation 2.
TEST(NotchDragActivityReducer, GesturesBecomeDragsOnlyWhenThePasteboardMovedAndEndOnce) {
    const std::vector<Scenario> scenarios = {
        {"a window move leaves the pasteboard alone and yields nothing",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 5, 10 * ms, 2},
          {ActivityStep::drag, 5, 20 * ms, 3},
          {ActivityStep::release, 5, 30 * ms, 4}}},
        {"the first real drag is 1, the next real one 2; each ends once where the button went up",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 6, 10 * ms, 2, {dragging(1, 2)}},
          {ActivityStep::drag, 6, 20 * ms, 3, {dragging(1, 3)}},
          {ActivityStep::release, 6, 30 * ms, 4, {endedReport(1, 4)}},
          {ActivityStep::release, 6, 35 * ms, 4},
          {ActivityStep::press, 0, 40 * ms, 5},
          {ActivityStep::drag, 6, 50 * ms, 6},
          {ActivityStep::drag, 7, 60 * ms, 7, {dragging(2, 7)}},
          {ActivityStep::release, 7, 70 * ms, 8, {endedReport(2, 8)}}}},
        {"a new press after a lost up ends the drag, and its count is spent",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 6, 10 * ms, 2, {dragging(1, 2)}},
          {ActivityStep::press, 0, 20 * ms, 3, {endedReport(1, 3)}},
          {ActivityStep::drag, 6, 30 * ms, 4},
          {ActivityStep::press, 0, 40 * ms, 5}}},
        {"a sample 1.999 s after the last keeps the drag; 2 s ends it, and a moved count starts the next",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 6, 1 * second, 2, {dragging(1, 2)}},
          {ActivityStep::drag, 6, 2999 * ms, 3, {dragging(1, 3)}},
          {ActivityStep::drag, 7, 4999 * ms, 4, {endedReport(1, 4), dragging(2, 4)}},
          {ActivityStep::drag, 7, 7 * second, 5, {endedReport(2, 5)}},
          {ActivityStep::drag, 7, 7100 * ms, 6}}},
        {"a stale gesture that was never real still ends, repeating the last real generation",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 6, 10 * ms, 2, {dragging(1, 2)}},
          {ActivityStep::release, 6, 20 * ms, 3, {endedReport(1, 3)}},
          {ActivityStep::press, 0, 30 * ms, 4},
          {ActivityStep::drag, 6, 40 * ms, 5},
          {ActivityStep::drag, 6, 2040 * ms, 6, {endedReport(1, 6)}}}},
        {"an uptime read before the last sample wraps into an old one",
         {{ActivityStep::press, 0, 5 * second, 1},
          {ActivityStep::drag, 6, 5 * second, 2, {dragging(1, 2)}},
          {ActivityStep::drag, 6, 1 * second, 3, {endedReport(1, 3)}}}},
        {"a seam capture ends a real drag once and takes the count; presses meanwhile change nothing",
         {{ActivityStep::press, 0, 0, 1},
          {ActivityStep::drag, 6, 10 * ms, 2, {dragging(1, 2)}},
          {ActivityStep::captureOn},
          {ActivityStep::drag, 8, 20 * ms, 3, {endedReport(1, 3)}},
          {ActivityStep::drag, 9, 30 * ms, 4},
          {ActivityStep::press, 0, 40 * ms, 5},
          {ActivityStep::captureOff},
          {ActivityStep::drag, 9, 50 * ms, 6},
          {ActivityStep::release, 9, 60 * ms, 7},
          {ActivityStep::press, 0, 70 * ms, 8},
          {ActivityStep::drag, 10, 80 * ms, 9, {dragging(2, 9)}}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        auto interlock = NativeDragCaptureInterlock::make();
        // Declared outside the step loop so that a capture lasts from its captureOn step until
        // captureOff, across the steps between them.
        std::unique_ptr<NativeDragCaptureInterlock::Token> capture;
        NotchDragActivityReducer reducer;
        // Any count other than this one reads as a pasteboard written since, so the tables use 5
        // for untouched and 6 for the first write.
        reducer.gate.baselineChangeCount = 5;
        reducer.captureInterlock = interlock;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const ActivityStep& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const InputEventLocation at{step.x, 10};
            // Stays empty for the two capture steps, so turning a capture on or off is itself
            // expected to report nothing; the drag ends at the next sample.
            std::vector<Report> got;
            switch (step.op) {
                case ActivityStep::press:
                    got = reportList(reducer.pressed(step.at, at));
                    break;
                case ActivityStep::drag:
                    got = reportList(reducer.dragged(step.changeCount, step.at, at));
                    break;
                case ActivityStep::release:
                    got = reportList(reducer.released(step.changeCount, step.at, at));
                    break;
                case ActivityStep::captureOn:
                    capture = interlock->acquire();
                    break;
                case ActivityStep::captureOff:
                    // Dropping the token is what ends the capture; there is no separate release
                    // call.
                    capture.reset();
                    break;
            }
            EXPECT_EQ(got, step.expect);
        }
    }
}

// Looks at the gate's own fields, since a press ignored during a capture and one merely recorded
// would give the same empty report list.
TEST(NotchDragActivityReducer, ACaptureRaisesTheBaselineToTheCountItSaw) {
    auto interlock = NativeDragCaptureInterlock::make();
    NotchDragActivityReducer reducer;
    reducer.captureInterlock = interlock;
    reducer.pressed(0, {});
    // Count 3 differs from the untouched baseline, so this one sample makes the drag real before
    // the capture begins.
    ASSERT_EQ(reducer.dragged(3, 1, {}).size(), 1u);
    auto token = interlock->acquire();
    EXPECT_EQ(reportList(reducer.pressed(2, {})), std::vector<Report>{}) << "a press during a capture";
    EXPECT_EQ(reducer.gate.lastEventNanos, 1u) << "is not even recorded";
    // The capture takes over count 12 as the new baseline. Without that, the first sample after
    // the capture would see 12 as a fresh write and start a drag that nobody made.
    reducer.dragged(12, 3, {});
    EXPECT_EQ(reducer.gate.baselineChangeCount, 12);
    EXPECT_FALSE(reducer.gate.active || reducer.gate.isRealDrag || reducer.gate.beganChangeCount);
}

// ---- the live monitor's handling ----

class MonitorRig {
public:
    // The monitor is built in the constructor body, after the member initialisers have made
    // everything it is handed. Its callback holds a pointer to this rig, so a rig has to stay
    // where it was built for as long as the monitor can report.
    explicit MonitorRig(bool isUnitTestHost = false) {
        monitor = SystemDragActivityMonitor::make(
            {events, pasteboard, stamp, interlock, queues, queues->manualClock(), isUnitTestHost});
        monitor->setOnEvent([this](const Report& report) { reports.push_back(report); });
    }
    // Takes an absolute uptime and advances the clock by the difference. The subtraction is
    // unsigned, so the time given must not lie before the clock's present one.
    void at(uint64_t nanos) { queues->manualClock()->advance(nanos - queues->manualClock()->uptimeNanos()); }
    // Calls the monitor directly, with no tap and no queue in between, so reports are there as
    // soon as the call returns.
    void handle(platform::InputEventType type, double x) { monitor->handle(type, {x, 10}); }
    void press(double x) { handle(platform::InputEventType::leftMouseDown, x); }
    void drag(double x) { handle(platform::InputEventType::leftMouseDragged, x); }
    void release(double x) { handle(platform::InputEventType::leftMouseUp, x); }
    // The content is not a usable URI and does not need to be: the monitor tests depend on the
    // change count, which goes up by one with each write, and on the selection having an owner.
    void writeDrag() { pasteboard->write({{"text/uri-list", {'f'}}}); }

    std::shared_ptr<platform::SimulatedEventSystem> events = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::SimulatedDragSelection> pasteboard =
        std::make_shared<platform::SimulatedDragSelection>();
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<NativeDragCaptureInterlock> interlock = NativeDragCaptureInterlock::make();
    // The monitor gets this factory and its manual clock together, so time moves only when a test
    // moves it.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<SystemDragActivityMonitor> monitor;
    std::vector<Report> reports;
};

// Once a drag is live the monitor passes dragged samples on without putting them to the gate, so
// neither a capture nor a long pause ends it; the button going up does.
TEST(SystemDragActivityMonitor, ALiveDragAsksNothingMoreUntilItsButtonGoesUpAndTracesItsEnds) {
    TraceCapture trace;
    MonitorRig rig;
    // Seven types go onto the pasteboard, but the trace line is expected to list the first six, so
    // "f" is missing from it.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forms;
    for (const char* type : {"text/uri-list", "a", "b", "c", "d", "e", "f"})
        forms.push_back({type, {}});
    rig.pasteboard->write(forms);
    rig.press(1);
    rig.drag(2);
    EXPECT_EQ(trace.messages("notch"),
              (std::vector<std::string>{
                  R"(gesture start cc=1 baseline=0 types=["text/uri-list", "a", "b", "c", "d", "e"])",
                  "reveal BEGIN gen=1 cc=1"}));
    // A capture would end the drag if the gate were asked: once live, dragged samples pass straight on.
    auto capture = rig.interlock->acquire();
    // In the reducer a gap of 2 s ends a drag. Five seconds pass here and the drag goes on, which
    // shows that the staleness rule is not applied to a live drag either, though the sample's time
    // is still recorded.
    rig.at(5 * second);
    rig.drag(3);
    EXPECT_EQ(rig.monitor->reducer().gate.lastEventNanos, 5 * second);
    // The capture is let go before the release, so that the release is handled as an ordinary end
    // and gives the ended report.
    capture.reset();
    rig.release(4);
    EXPECT_EQ(rig.reports, (std::vector<Report>{dragging(1, 2), dragging(1, 3), endedReport(1, 4)}));
    EXPECT_EQ(trace.messages("notch").back(), "gesture end cc=1");
    EXPECT_FALSE(rig.monitor->inGesture());

    // Empties the trace as well as reading it, so the four lines counted below belong to the
    // second gesture alone.
    trace.take();
    rig.reports.clear();
    rig.press(5);
    // Written after the press, as a real source does once the pointer has moved. The count goes
    // from 1 to 2, which makes this generation 2.
    rig.writeDrag();
    rig.drag(6);
    // A second press with no release between them: the drag ends at the new press's location, x =
    // 7, and count 2 becomes the baseline.
    rig.press(7);
    EXPECT_EQ(rig.reports, (std::vector<Report>{dragging(2, 6), endedReport(2, 7)}));
    const auto lines = trace.messages("notch");
    ASSERT_EQ(lines.size(), 4u);
    // The first two lines are the start and the reveal, as in the gesture above; the lost release
    // adds its own line before the usual end.
    EXPECT_EQ(lines[2], "gesture ended by a new press (its up never arrived) baseline=2");
    EXPECT_EQ(lines[3], "gesture end cc=2");
}

// The ghost drag's write moves the change count just as another application's would, so the stamp
// is the only thing that tells them apart. Without it the app would take its own ghost for a drag
// by the user.
TEST(SystemDragActivityMonitor, TheGhostDragsOwnPasteboardNeverStartsAGestureRetiredOrNot) {
    MonitorRig rig;
    rig.writeDrag();
    rig.stamp->claim(rig.pasteboard->changeCount());
    rig.press(1);
    rig.drag(2);
    rig.release(3);
    // Retiring clears the pasteboard, which moves the count again, from 1 to 2. The second gesture
    // checks that this new count is also known as the ghost's.
    ASSERT_TRUE(rig.stamp->retire(*rig.pasteboard));
    rig.press(4);
    rig.drag(5);
    rig.release(6);
    EXPECT_TRUE(rig.reports.empty());
    rig.writeDrag();  // another application's drag
    rig.press(7);
    rig.drag(8);
    // The generation is 1, not 3: the two ghost gestures used up no number.
    EXPECT_EQ(rig.reports, std::vector<Report>{dragging(1, 8)});
}

// Losing its owner moves the selection's change count too, so a gate that compared counts alone
// would start a drag here with nothing being dragged.
TEST(SystemDragActivityMonitor, ASelectionLeftWithNoOwnerWhileTheButtonStaysHeldIsNoNewDrag) {
    struct Case {
        const char* what;
        std::function<void(platform::SimulatedDragSelection&)> leave;
    };
    // Both ways leave the selection without an owner and move the count from 1 to 2.
    const Case cases[] = {
        {"its source gave it up", [](platform::SimulatedDragSelection& p) { p.giveUp(); }},
        {"it was cleared", [](platform::SimulatedDragSelection& p) { p.clearContents(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorRig rig;
        rig.writeDrag();
        rig.press(1);
        rig.drag(2);
        // The drag ends by an up the hand did not make (as the seam's capture drops it); the button
        // stays held and the pointer goes on moving.
        rig.release(3);
        // No press follows the release, so the samples below belong to the same hold of the
        // button.
        c.leave(*rig.pasteboard);
        rig.drag(4);
        rig.drag(5);
        EXPECT_EQ(rig.reports, (std::vector<Report>{dragging(1, 2), endedReport(1, 3)}));
        EXPECT_FALSE(rig.monitor->inGesture());
        // Count 2 was taken into the baseline without a report, so only the next write, count 3,
        // can start a drag.
        EXPECT_EQ(rig.monitor->reducer().gate.baselineChangeCount, 2);
        // A source that takes the selection is a drag again, in the same hold.
        rig.writeDrag();
        rig.drag(6);
        EXPECT_EQ(rig.reports.back(), dragging(2, 6));
    }
}

// Stopping in the middle of a gesture resets the gate but leaves the gesture open. Further samples
// are still reported, while the release finds no drag in the gate to end, so whoever listens gets
// no ended report and must not wait for one after a stop.
TEST(SystemDragActivityMonitor, AReleaseAfterStopClearsTheGestureWithoutAReport) {
    MonitorRig rig;
    rig.writeDrag();
    rig.press(1);
    rig.drag(2);
    ASSERT_TRUE(rig.monitor->inGesture());
    rig.monitor->stop();
    rig.drag(3);
    EXPECT_EQ(rig.reports.size(), 2u) << "the gesture still reports to its end";
    rig.release(4);
    EXPECT_EQ(rig.reports.back(), dragging(1, 3)) << "the gate forgot the drag: nothing ends";
    EXPECT_FALSE(rig.monitor->inGesture());
}

// The one test here that goes the whole way, from an injected hardware event through the tap to
// the main queue, instead of calling the monitor directly.
TEST(SystemDragActivityMonitor, StartPutsOneTapInPlaceWhoseEventsArriveInOrderOnTheMainQueue) {
    MonitorRig host(true);
    host.monitor->start();
    EXPECT_FALSE(host.monitor->isStarted()) << "a unit-test host installs nothing";

    MonitorRig rig;
    // Two writes before the start, so that a baseline of 2 can only have been read from the
    // pasteboard when the monitor started.
    rig.writeDrag();
    rig.writeDrag();
    rig.monitor->start();
    // The second start must do nothing. A second tap would bring each event twice and double the
    // reports checked below.
    rig.monitor->start();
    ASSERT_TRUE(rig.monitor->isStarted());
    EXPECT_EQ(rig.monitor->reducer().gate.baselineChangeCount, 2) << "the pasteboard as it was";
    auto post = [&](platform::InputEventType type, double x) {
        platform::InputEvent event(type);
        event.setLocation({x, 10});
        rig.events->injectHardwareEvent(event);
    };
    // Brings the count to 3, past the baseline of 2, so the first dragged event already makes a
    // real drag.
    rig.writeDrag();
    post(platform::InputEventType::leftMouseDown, 1);
    post(platform::InputEventType::leftMouseDragged, 2);
    // A plain move is no part of a gesture and leaves no report between x = 2 and x = 4.
    post(platform::InputEventType::mouseMoved, 3);
    post(platform::InputEventType::leftMouseDragged, 4);
    post(platform::InputEventType::leftMouseUp, 5);
    // Events reach the queue some time after they are injected, so the queue is run again on each
    // try until all three reports have arrived.
    EXPECT_TRUE(testsupport::waitFor([&] {
        rig.queues->runUntilIdle();
        return rig.reports.size() >= 3;
    }));
    EXPECT_EQ(rig.reports, (std::vector<Report>{dragging(1, 2), dragging(1, 4), endedReport(1, 5)}))
        << "one tap: each event once";
    rig.monitor->stop();
    EXPECT_FALSE(rig.monitor->isStarted());
    // Stopping a monitor that is already stopped is allowed.
    rig.monitor->stop();
}

// The relay hands out the monitor it was given, so calls made through it show up on the fake.
TEST(FakeDragActivityMonitor, StartAndStopOnlyFlipStarted) {
    auto fake = std::make_shared<FakeDragActivityMonitor>();
    NativeDragActivityRelay relay(fake);
    relay.monitor().start();
    EXPECT_TRUE(fake->started);
    relay.monitor().stop();
    EXPECT_FALSE(fake->started);
}

// ---- publishers ----

TEST(NativeDragActivityRouting, ANoticeIsSentOncePerChangeAndAnEmptyPeerForgetsTheLast) {
    // One publisher serves the whole table, so each row depends on the notice the rows before it
    // left as the last sent. Rows cannot be reordered or dropped on their own.
    NativeDragActivityRouting::Publisher publisher;
    using Notice = NativeDragActivityRouting::TransferableDragNotice;
    struct Case {
        std::optional<std::string> peer;
        Report event;
        std::optional<Notice> expect;
    };
    const std::vector<Case> cases = {
        {"B", dragging(1, 0), Notice{"B", true, 1}},
        {"B", dragging(1, 99), std::nullopt},  // the location does not count
        {"C", dragging(1, 0), Notice{"C", true, 1}},
        {"C", dragging(2, 0), Notice{"C", true, 2}},
        {"C", endedReport(2, 0), Notice{"C", false, 2}},
        {"C", endedReport(2, 0), std::nullopt},
        {std::string(), endedReport(2, 0), std::nullopt},
        {"C", endedReport(2, 0), Notice{"C", false, 2}},  // forgotten: sent again
        {std::nullopt, dragging(3, 0), std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(publisher.notice(cases[i].peer, cases[i].event), cases[i].expect);
    }
    // An absent peer clears the last notice just as an empty name does; the row before the final
    // one had sent a notice to C.
    EXPECT_EQ(publisher.lastSent, std::nullopt);
}

// Checks that one token at a time is live, and that transitions which change nothing return no
// report.
TEST(GhostDragActivityPublisher, GhostDragsCountFromTwoToTheThirtySecondOneLiveAtATime) {
    GhostDragActivityPublisher publisher;
    const GhostDragActivityToken first{UUID::random()}, secondToken{UUID::random()}, foreign{UUID::random()};
    // This is 2 to the power 32. Drags made by hand are numbered from 1, so a ghost drag's
    // generation is not mistaken for one of theirs.
    const Report at0 = Report::dragging(4'294'967'296, {0, 0});
    EXPECT_EQ(publisher.transition(first, true), at0);
    EXPECT_EQ(publisher.transition(first, true), std::nullopt) << "already live";
    EXPECT_EQ(publisher.liveGenerationFor(first), at0);
    // Ending a token that never went live does nothing, and the first token stays live.
    EXPECT_EQ(publisher.transition(foreign, false), std::nullopt);
    EXPECT_EQ(publisher.liveGenerationFor(foreign), std::nullopt);
    // A second token takes over at the next generation. The only report is the new drag's start;
    // the first drag gets no ended report.
    EXPECT_EQ(publisher.transition(secondToken, true), Report::dragging(4'294'967'297, {0, 0})) << "replaces";
    // The late end of a replaced drag must be dropped, or it would end the drag that took its
    // place.
    EXPECT_EQ(publisher.transition(first, false), std::nullopt) << "no longer the live one";
    EXPECT_EQ(publisher.transition(secondToken, false), Report::ended(4'294'967'297, {0, 0}));
    EXPECT_EQ(publisher.transition(secondToken, false), std::nullopt);
    EXPECT_EQ(publisher.liveGenerationFor(secondToken), std::nullopt);
}

// ---- the stamp ----

TEST(LocalGhostDragPasteboardStamp, OwnsItsClaimRetiredOrNotAndClearsThePasteboardOnce) {
    platform::SimulatedDragSelection pasteboard;
    LocalGhostDragPasteboardStamp stamp;
    // A fresh pasteboard also stands at count 0, so an empty stamp must not be read as a claim on
    // 0.
    EXPECT_FALSE(stamp.owns(0)) << "nothing claimed";
    EXPECT_FALSE(stamp.retire(pasteboard));
    pasteboard.write({{"x-ghost", {}}});
    stamp.claim(pasteboard.changeCount());
    EXPECT_TRUE(stamp.owns(1));
    EXPECT_FALSE(stamp.owns(2));
    // The clearing itself moves the count from 1 to 2, and the claim follows it to 2, marked as
    // retired. A second retire therefore finds nothing left to do and does not clear again.
    EXPECT_TRUE(stamp.retire(pasteboard));
    EXPECT_FALSE(stamp.retire(pasteboard));
    EXPECT_EQ(pasteboard.clears(), 1);
    EXPECT_EQ(stamp.current(), (LocalGhostDragPasteboardStamp::Claim{2, true}));
    EXPECT_TRUE(stamp.owns(2)) << "the state the clearing left";

    pasteboard.write({{"x-ghost", {}}});
    stamp.claim(pasteboard.changeCount());
    EXPECT_EQ(stamp.current(), (LocalGhostDragPasteboardStamp::Claim{3, false}));
    // The count is now 4 while the claim is on 3. Retiring has to refuse, because clearing would
    // wipe out what the other writer put there.
    pasteboard.write({{"x-foreign", {}}});
    EXPECT_FALSE(stamp.retire(pasteboard)) << "another writer came since";
    EXPECT_EQ(pasteboard.clears(), 1);
    EXPECT_TRUE(pasteboard.owned());
}

// ---- the drag environment and the cross detector ----

TEST(DragCrossDetector, APlanNeedsTheButtonAndFiles) {
    // The paths keep the order they were given in; they are not sorted.
    EXPECT_EQ(DragCrossDetector::plan(true, {"/b", "/a"}), (DragCrossPlan{{"/b", "/a"}, true}));
    EXPECT_EQ(DragCrossDetector::plan(false, {"/a"}), std::nullopt);
    EXPECT_EQ(DragCrossDetector::plan(true, {}), std::nullopt);
    FakeDragEnvironment fake(true, {"/x"});
    EXPECT_TRUE(fake.primaryButtonHeld());
    EXPECT_EQ(fake.dragFileURLs(), std::vector<std::string>{"/x"});
    // The fake counts each call, so a repeated cancel can be seen by a test.
    fake.cancelLocalDrag();
    fake.cancelLocalDrag();
    EXPECT_EQ(fake.cancelCount(), 2);
}

TEST(SystemDragEnvironment, AURIListGivesItsLocalFilesDecodedAndGarbageGivesNothing) {
    struct Case {
        std::string list;
        std::vector<std::string> expect;
    };
    // Comments, blank lines, other schemes and files on another host are skipped one by one, and
    // the scheme may be in capitals. A malformed entry is different: it voids the whole list, even
    // the good file before it. That covers a line that is no URI, a bad escape, an encoded NUL, a
    // relative path, and %E9, which is not valid UTF-8 by itself.
    const std::vector<Case> cases = {
        {"file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n", {"/tmp/a b.txt", "/tmp/c"}},
        {"# comment\nfile://localhost/x/%C3%A9\n\nhttps://example.invalid/y\nfile://elsewhere/z\nFILE:/w",
         {"/x/é", "/w"}},
        {"file:///ok\nnot a uri\n", {}},
        {"file:///bad%zz", {}},
        {"file:///nul%00", {}},
        {"file:///latin%E9", {}},
        {"file:relative", {}},
        {"\xff\xfe garbage", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // The parser takes raw bytes with a length, since a pasteboard can hold anything, such as
        // the 0xFF row, and need not end in a zero.
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.list.data());
        EXPECT_EQ(SystemDragEnvironment::filePathsFromURIList({bytes, c.list.size()}), c.expect);
    }
}

// Both environments read the same event system and pasteboard, with the button down and a file
// present, so the flag alone accounts for the different answers.
TEST(SystemDragEnvironment, IsInertUnderAUnitTestHost) {
    auto events = platform::SimulatedEventSystem::make();
    auto pasteboard = std::make_shared<platform::SimulatedDragSelection>();
    pasteboard->write({{"text/uri-list", {'f', 'i', 'l', 'e', ':', '/', '/', '/', 'a'}}});
    events->setPhysicalButtonDown(0, true);
    SystemDragEnvironment inert(events, pasteboard, true);
    EXPECT_FALSE(inert.primaryButtonHeld());
    EXPECT_TRUE(inert.dragFileURLs().empty());
    inert.cancelLocalDrag();
    SystemDragEnvironment live(events, pasteboard, false);
    EXPECT_TRUE(live.primaryButtonHeld());
    EXPECT_EQ(live.dragFileURLs(), std::vector<std::string>{"/a"});
    // The button is still held here, so the empty answer comes from the empty pasteboard.
    EXPECT_TRUE(SystemDragEnvironment(events, std::make_shared<platform::SimulatedDragSelection>(), false)
                    .dragFileURLs()
                    .empty())
        << "no file on the pasteboard";
}

}  // namespace
}  // namespace dragactivitytests
}  // namespace ferrovel
