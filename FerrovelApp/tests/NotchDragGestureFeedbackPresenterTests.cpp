#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/NotchCrossedDropNoticing.h"
#include "FerrovelApp/DragGestureFeedback/NotchDragGestureFeedbackPresenter.h"
#include "FerrovelApp/EdgeOverlays/DragSeamGlowing.h"
#include "FerrovelCore/Drag/DragGestureRecord.h"

using namespace ferrovel;
using F = DragGestureFeedback;
using Presenter = NotchDragGestureFeedbackPresenter;

namespace {

// The rig reports this as the local machine. A seam wait hosted here is drawn on the local
// overlay, and one hosted by another machine is relayed to it.
const MachineID here{"here"};
const MachineID feedbackPeer{"peer"};
const MachineID feedbackOther{"other"};
const DragSessionID gesture{1, 2};
const DragSessionID otherGesture{3, 4};

// Every call the presenter makes, as one line each, in order.
struct Recorder {
    // Shared by all the recorders, so the order of calls between the overlay, the notch and the
    // callbacks can be checked too.
    std::vector<std::string> calls;
};

struct RecordingOverlay final : DragSeamGlowing {
    Recorder& log;
    explicit RecordingOverlay(Recorder& log) : log(log) {}
    // The edge is written as its number, so the right edge in these tests appears as "peek 1", and
    // the point is cut to whole numbers.
    void showPeek(OverlayEdge edge, bool persistent, Point at) override {
        log.calls.push_back("peek " + std::to_string(static_cast<int>(edge)) + (persistent ? " persistent " : " ") +
                            std::to_string(static_cast<int>(at.x)) + "," + std::to_string(static_cast<int>(at.y)));
    }
    // to_string gives six decimals, so 0.22 becomes "0.220000"; four characters keep "0.22".
    void hidePeek(double fade) override { log.calls.push_back("hide " + std::to_string(fade).substr(0, 4)); }
    void cancelPeekDismiss() override { log.calls.push_back("cancel dismiss"); }
};

struct RecordingNotch final : NotchCrossedDropNoticing {
    Recorder& log;
    // What enabled() reports. With false, a message that would have been a notice is posted as a
    // notification or dropped.
    bool on = true;
    explicit RecordingNotch(Recorder& log) : log(log) {}
    bool enabled() const override { return on; }
    // The checks run inside the call, so every notice in every test is also held to carry text
    // only, with no name and no files.
    void showCrossedDropEnd(const CrossedDropEnd& end) override {
        EXPECT_EQ(end.reason.kind, CrossedDropEnd::Reason::Kind::notice);
        EXPECT_TRUE(end.name.empty());
        EXPECT_EQ(end.fileCount, 0);
        log.calls.push_back("notice " + end.reason.text);
    }
    // Arrivals are logged whatever enabled() says, and the cases with the notch off do expect an
    // "arrived" line.
    void noteCrossedDropArrived(const std::string& from, const DragSessionID&) override {
        log.calls.push_back("arrived " + from);
    }
    void clearCrossedDropNotice() override { log.calls.push_back("clear"); }
};

// A schedule the test runs by hand: work is due at its time on a manual clock.
struct ManualSchedule {
    struct Item {
        double due;
        std::function<void()> work;
    };
    double now = 0;
    std::vector<Item> items;
    // Can be passed on as the presenter's schedule callback; the due time is counted from the
    // manual clock as it stands at the call.
    void operator()(double seconds, std::function<void()> work) { items.push_back({now + seconds, std::move(work)}); }
    // The clock jumps to its new time before anything runs, so work scheduled by other work counts
    // its delay from the end of the step. Due items run in the order they were added, not by due
    // time.
    void advance(double seconds) {
        now += seconds;
        // The scan starts again from the front after each item, because the work may have added to
        // the list; it ends when a full pass finds nothing due.
        for (bool ran = true; ran;) {
            ran = false;
            for (size_t i = 0; i < items.size(); ++i) {
                // The small tolerance keeps rounding in sums of seconds from holding back work
                // that is due exactly now.
                if (items[i].due <= now + 1e-9) {
                    // The work is moved out and its entry erased before the call. Running it in
                    // place would be unsound, since it may add an item and make the vector
                    // reallocate underneath it.
                    auto work = std::move(items[i].work);
                    items.erase(items.begin() + static_cast<long>(i));
                    work();
                    ran = true;
                    break;
                }
            }
        }
    }
};

struct PresenterRig {
    // Declared ahead of the overlay and the notch, which both keep a reference to it.
    Recorder log;
    RecordingOverlay overlay{log};
    RecordingNotch notch{log};
    // This and the flags below are read each time a callback runs, so a test can change them after
    // the presenter has been made.
    bool hasOverlay = true;
    bool hasNotch = true;
    bool hasSeam = true;
    std::optional<std::string> controller;
    ManualSchedule schedule;
    std::shared_ptr<Presenter> presenter;

    PresenterRig() {
        Presenter::Callbacks callbacks;
        // The callbacks capture the rig's address, so the rig has to stay where it was built for
        // as long as the presenter is in use.
        callbacks.overlay = [this]() -> DragSeamGlowing* { return hasOverlay ? &overlay : nullptr; };
        callbacks.notch = [this]() -> NotchCrossedDropNoticing* { return hasNotch ? &notch : nullptr; };
        callbacks.localMachineID = [] { return here; };
        // Gives the same seam for any two machines: the right edge at 10,20, which is where "peek
        // 1 persistent 10,20" comes from.
        callbacks.seamFor = [this](const MachineID&, const MachineID&) -> std::optional<Presenter::Seam> {
            if (!hasSeam)
                return std::nullopt;
            return Presenter::Seam{OverlayEdge::right, Point{10, 20}};
        };
        callbacks.relayGlow = [this](const MachineID& host, OverlayEdge, Point, bool on) {
            log.calls.push_back("relay " + host.raw + (on ? " on" : " off"));
        };
        callbacks.remoteController = [this](const DragSessionID&) { return controller; };
        callbacks.postNotification = [this](const std::string& sentence, std::optional<DragSessionID> id) {
            // Every notification in these tests must say which gesture it belongs to.
            EXPECT_TRUE(id.has_value());
            log.calls.push_back("notify " + sentence);
        };
        callbacks.schedule = [this](double seconds, std::function<void()> work) { schedule(seconds, std::move(work)); };
        presenter = Presenter::make(std::move(callbacks));
    }
    void present(const DragGestureFeedback& feedback) {
        // The name contains markup on purpose: the expected lines hold it unchanged, so the
        // presenter must pass names through as plain text.
        presenter->present(feedback, [](const MachineID& id) { return id.raw == "peer" ? "<b>Studio</b>" : id.raw; });
    }
    // Empties the log as it returns it, so each check sees only the calls made since the one
    // before.
    std::vector<std::string> take() { return std::exchange(log.calls, {}); }
};

F::Ended cancelledEnd(DragSessionID id, DragCancelReason reason) {
    return F::Ended{id, DragGestureOutcome::Cancelled{reason}, true, false};
}

// Builds the expected text from the same userSentence() table that supplies the wording, putting
// the name in place of the first "%@". A sentence without that placeholder is returned as it is.
std::string refusedNotice(DragHopRefusal reason, const std::string& name) {
    std::string text = userSentence(reason);
    const size_t placeholder = text.find("%@");
    return placeholder == std::string::npos ? text : text.replace(placeholder, 2, name);
}

}  // namespace

// Each case starts from a fresh rig and lists the full log expected after all its feedback, so an
// empty list means the presenter made no call at all.
TEST(NotchDragGestureFeedbackPresenter, EachFeedbackShowsWhatTheUserShouldSee) {
    struct Case {
        const char* name;
        bool notchOn;
        bool seamHere;
        std::vector<DragGestureFeedback> feedback;
        std::vector<std::string> expected;
    };
    const std::string busy = refusedNotice(DragHopRefusal::busy, "<b>Studio</b>");
    // Arrived and the end of a drawn gesture each take the peek down first, hence the repeated
    // "cancel dismiss" and "hide 0.22" lines. What follows an end depends on its outcome and the
    // notch: a lost peer is reported even with the notch off, a user's own cancel only with it on,
    // and a completed copy not at all.
    const std::vector<Case> cases = {
        {"refusal during a seam wait hides the peek before the notice",
         true,
         true,
         {F::WaitingAtSeam{feedbackPeer, gesture, here},
          F::HopRefused{feedbackPeer, DragHopRefusal::busy, gesture}},
         {"peek 1 persistent 10,20", "cancel dismiss", "hide 0.22", "notice " + busy}},
        {"refusal with the notch off posts a notification",
         false,
         true,
         {F::HopRefused{feedbackPeer, DragHopRefusal::busy, gesture}},
         {"notify " + busy}},
        {"a user's cancel with the notch off posts nothing",
         false,
         true,
         {F::Arrived{feedbackPeer, gesture}, cancelledEnd(gesture, DragCancelReason::user)},
         {"cancel dismiss", "hide 0.22", "arrived <b>Studio</b>", "cancel dismiss", "hide 0.22"}},
        {"a lost peer with the notch off is a notification",
         false,
         true,
         {F::Arrived{feedbackPeer, gesture}, cancelledEnd(gesture, DragCancelReason::peerLost)},
         {"cancel dismiss", "hide 0.22", "arrived <b>Studio</b>", "cancel dismiss", "hide 0.22",
          "notify Lost the connection mid-drag."}},
        {"a user's cancel with the notch on is a notice",
         true,
         true,
         {F::Arrived{feedbackPeer, gesture}, cancelledEnd(gesture, DragCancelReason::user)},
         {"cancel dismiss", "hide 0.22", "arrived <b>Studio</b>", "cancel dismiss", "hide 0.22",
          "notice Drag cancelled."}},
        {"an end for a gesture never drawn shows nothing",
         true,
         true,
         {cancelledEnd(otherGesture, DragCancelReason::timeout)},
         {}},
        {"a drop nothing accepted on the host",
         true,
         true,
         {F::Arrived{feedbackPeer, gesture}, F::Ended{gesture, DragGestureOutcome::Dropped{}, true, false}},
         {"cancel dismiss", "hide 0.22", "arrived <b>Studio</b>", "cancel dismiss", "hide 0.22",
          "notice Nothing here accepted the drop."}},
        {"a drop that copied shows nothing more",
         true,
         true,
         {F::Arrived{feedbackPeer, gesture},
          F::Ended{gesture, DragGestureOutcome::Dropped{DragOperation::copy, {}}, true, false}},
         {"cancel dismiss", "hide 0.22", "arrived <b>Studio</b>", "cancel dismiss", "hide 0.22"}},
        {"passed on with the notch off shows nothing",
         false,
         true,
         {F::PassedOn{feedbackOther, gesture}},
         {}},
        {"passed on with the notch on names the Mac",
         true,
         true,
         {F::PassedOn{feedbackPeer, gesture}},
         {"notice Passed on to <b>Studio</b>"}},
        {"no seam between the Macs shows no wait",
         true,
         false,
         {F::WaitingAtSeam{feedbackPeer, gesture, here}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresenterRig rig;
        rig.notch.on = c.notchOn;
        rig.hasSeam = c.seamHere;
        for (const auto& feedback : c.feedback)
            rig.present(feedback);
        EXPECT_EQ(rig.take(), c.expected);
    }
}

TEST(NotchDragGestureFeedbackPresenter, RefusedPermissionNamesTheControllingMacWhenKnown) {
    PresenterRig rig;
    // Without an overlay there are no peek lines, which leaves only the notices in the log.
    rig.hasOverlay = false;
    rig.controller = "Office";
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::localPermissionDenied, gesture});
    // With no controller known, the sentence falls back to the name of the peer in the feedback.
    rig.controller.reset();
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::localPermissionDenied, gesture});
    EXPECT_EQ(rig.take(),
              (std::vector<std::string>{
                  "notice Office isn't allowed to use the local network.",
                  "notice " + refusedNotice(DragHopRefusal::localPermissionDenied, "<b>Studio</b>")}));
}

// A notice is cleared 2.5 seconds after it appears. The first, shown at 0, is due at 2.5; the
// second, shown at 1.0, is due at 3.5. The steps stop at 2.5, 3.49 and 3.51, so the log stays
// empty twice and then holds a single "clear".
TEST(NotchDragGestureFeedbackPresenter, EachNoticeIsClearedOnItsOwnSchedule) {
    PresenterRig rig;
    rig.hasOverlay = false;
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::busy, gesture});
    rig.schedule.advance(1.0);
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::timeout, gesture});
    rig.take();
    rig.schedule.advance(1.5);  // the first notice's clear is due, but a newer notice stands
    EXPECT_TRUE(rig.take().empty());
    rig.schedule.advance(0.99);
    EXPECT_TRUE(rig.take().empty());
    rig.schedule.advance(0.02);
    EXPECT_EQ(rig.take(), std::vector<std::string>{"clear"});
    // The number goes up with each notice and not with a clear. It is how the first notice's clear
    // can tell that a newer one has replaced it.
    EXPECT_EQ(rig.presenter->noticeGeneration(), 2u);

    // A clear due after the presenter is gone does nothing.
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::busy, gesture});
    rig.take();
    // The schedule still holds the pending clear and runs it, so that work must not keep the
    // presenter alive or use it once it is gone.
    rig.presenter.reset();
    rig.schedule.advance(3);
    EXPECT_TRUE(rig.take().empty());
}

TEST(NotchDragGestureFeedbackPresenter, SeamHostedElsewhereRelaysOneGlowAndSwitchesItOff) {
    PresenterRig rig;
    rig.hasOverlay = false;
    // The last argument names the seam's host. It is not the local machine, so the glow is relayed
    // and no local peek is asked for.
    rig.present(F::WaitingAtSeam{feedbackPeer, gesture, feedbackOther});
    EXPECT_EQ(rig.take(), std::vector<std::string>{"relay other on"});
    EXPECT_EQ(rig.presenter->relayedGlowHost(), feedbackOther);
    EXPECT_EQ(rig.presenter->waitingGesture(), gesture);

    // While it waits, another gesture's refusal is shown without taking the drawing over.
    rig.present(F::HopRefused{feedbackPeer, DragHopRefusal::busy, otherGesture});
    // Exactly one line: a "relay other off" here would mean that the refusal had ended a wait
    // belonging to a different gesture.
    EXPECT_EQ(rig.take(),
              std::vector<std::string>{"notice " + refusedNotice(DragHopRefusal::busy, "<b>Studio</b>")});
    EXPECT_EQ(rig.presenter->drawnGesture(), gesture);

    rig.present(F::SeamWaitEnded{});
    // The second end finds no glow left to switch off, so just one "off" is expected.
    rig.present(F::SeamWaitEnded{});
    EXPECT_EQ(rig.take(), std::vector<std::string>{"relay other off"});

    // A wait that moves to a third Mac's seam switches the first glow off before the next goes on.
    rig.present(F::WaitingAtSeam{feedbackPeer, gesture, feedbackOther});
    rig.present(F::WaitingAtSeam{feedbackPeer, gesture, MachineID{"third"}});
    rig.present(F::SeamWaitEnded{});
    EXPECT_EQ(rig.take(), (std::vector<std::string>{"relay other on", "relay other off", "relay third on",
                                                    "relay third off"}));
    EXPECT_FALSE(rig.presenter->relayedGlowHost());
    EXPECT_FALSE(rig.presenter->waitingGesture());
    // Ending the wait clears the glow's host and the waiting gesture but not the drawn gesture, so
    // the gesture's later end can still be shown; an end for a gesture never drawn shows nothing.
    EXPECT_EQ(rig.presenter->drawnGesture(), gesture);
}
