// Copy on select's values and its scheduler: the accuracy rule, fingerprints, tickets, the read
// summary, and the live scheduler on the main queue beside the in-memory one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectToCopyScheduler.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "platform/Dispatch/ManualDispatch.h"

namespace ferrovel {
namespace selecttocopymodel {
namespace {

using Kind = SelectionGestureKind;
using Accuracy = SelectToCopyAccuracy;

// Pins down the value types behind copy on select and the timing rules of its schedulers. An
// episode records what the user's gesture did and decides, for a given accuracy, whether that
// justifies a copy without seeing text; reads carry a cancellable ticket and end in a fingerprint
// or a one-line summary. The scheduler tests run the same steps against the live and the in-memory
// implementation, so one can stand in for the other. Time moves only when a test advances it,
// which makes the tick counts exact.
TEST(SelectionModel, AccuracyReadsOnlyItsThreeRawValues) {
    for (const char* raw : {"Eager", "", "Precise", "balanced ", "eager"})
        EXPECT_EQ(SelectToCopyAccuracyFromRaw(raw), std::nullopt) << raw;
    EXPECT_EQ(SelectToCopyAccuracyFromRaw("aggressive"), Accuracy::aggressive);
    EXPECT_EQ(SelectToCopyAccuracyFromRaw("precise"), Accuracy::precise);
}

// Each row gives a gesture and its surroundings, then the expected answer at each of the three
// levels. In every row a level that copies implies that the looser levels copy too.
TEST(SelectionModel, TheAccuracyRuleWeighsEachGesturesSignals) {
    struct Case {
        const char* what;
        Kind kind;
        std::function<void(SelectionEpisode&)> gesture;
        // The first pair is input to the rule; the three after it are the expected answers,
        // strictest level first.
        bool readonly, opaque;
        bool precise, balanced, aggressive;
    };
    const auto none = [](SelectionEpisode&) {};
    const auto drag = [](SelectionEpisode& e) { e.didDrag = true; };
    const auto shiftClick = [](SelectionEpisode& e) { e.didShiftClick = true; };
    const auto doubleClick = [](SelectionEpisode& e) { e.didMultiClick = true; };
    const auto keyboard = [](SelectionEpisode& e) { e.didKeyboardSelect = true; };
    // Sets every gesture flag at once, so the rows using it show that the episode's kind alone can
    // rule a copy out.
    const auto everything = [](SelectionEpisode& e) {
        e.didDrag = e.didMultiClick = e.didShiftClick = e.didKeyboardSelect = true;
    };
    // Double-click and keyboard rows differ in what lifts them to balanced. A double-click needs
    // read-only or opaque; keyboard selection needs read-only, and the editable row with opaque
    // set still copies only at aggressive. Flags count only for their own kind: a drag flag on a
    // keyboard episode justifies nothing.
    const Case cases[] = {
        {"a plain click", Kind::mouse, none, true, true, false, false, false},
        {"a drag", Kind::mouse, drag, false, false, false, true, true},
        {"a Shift-click", Kind::mouse, shiftClick, false, false, false, true, true},
        {"a double-click in editable text", Kind::mouse, doubleClick, false, false, false, false, true},
        {"a double-click in read-only text", Kind::mouse, doubleClick, true, false, false, true, true},
        {"a double-click in an opaque app", Kind::mouse, doubleClick, false, true, false, true, true},
        {"keyboard selection in editable text", Kind::shiftKeyboard, keyboard, false, true, false, false,
         true},
        {"keyboard selection in read-only text", Kind::shiftKeyboard, keyboard, true, false, false, true,
         true},
        {"a mouse flag on a keyboard episode", Kind::shiftKeyboard, drag, true, true, false, false, false},
        {"a keyboard flag on a mouse episode", Kind::mouse, keyboard, true, true, false, false, false},
        {"select-all", Kind::cmdA, everything, true, true, false, false, false},
        {"no physical gesture", Kind::axOnly, everything, true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new episode for each row, since the gesture functions only set flags and never clear
        // them.
        SelectionEpisode episode(1, c.kind, 0);
        c.gesture(episode);
        EXPECT_EQ(episode.justifiesCopyWithoutText(Accuracy::precise, c.readonly, c.opaque), c.precise);
        EXPECT_EQ(episode.justifiesCopyWithoutText(Accuracy::balanced, c.readonly, c.opaque), c.balanced);
        EXPECT_EQ(episode.justifiesCopyWithoutText(Accuracy::aggressive, c.readonly, c.opaque), c.aggressive);
    }
}

TEST(SelectionModel, ANewEpisodeHoldsItsGestureAndAFreshTicket) {
    const SelectionEpisode mouse(7, Kind::mouse, 42);
    EXPECT_EQ(mouse.id, 7u);
    EXPECT_EQ(mouse.changeCountBaseline, 42);
    // True for a mouse episode from the start, and false for the axOnly one below, which has no
    // gesture to wait for.
    EXPECT_TRUE(mouse.physicalGestureActive);
    EXPECT_FALSE(mouse.handled || mouse.didDrag || mouse.sawSelectionChange);
    EXPECT_EQ(mouse.settleRetries, 0);
    EXPECT_FALSE(mouse.source || mouse.mouseDownLocation || mouse.releasedAtMs ||
                 mouse.awaitingActivationPID);
    ASSERT_TRUE(mouse.readTicket);
    EXPECT_FALSE(mouse.readTicket->isCancelled());
    const SelectionEpisode axOnly(8, Kind::axOnly, 0);
    EXPECT_FALSE(axOnly.physicalGestureActive);
    // Two episodes must not share a ticket, or cancelling the read of one would cancel the
    // other's.
    EXPECT_NE(axOnly.readTicket, mouse.readTicket);

    // Cancelling twice is allowed and leaves the ticket cancelled.
    SelectionReadTicket ticket;
    ticket.cancel();
    ticket.cancel();
    EXPECT_TRUE(ticket.isCancelled());
    // Cancelled from another thread, seen here.
    auto shared = std::make_shared<SelectionReadTicket>();
    // The lambda holds its own reference to the ticket. Joining first means the cancel has
    // finished before the check, so the result does not depend on thread timing.
    std::thread([shared] { shared->cancel(); }).join();
    EXPECT_TRUE(shared->isCancelled());
}

TEST(SelectionModel, FingerprintsTellSelectionsApartByTextSourceAndLength) {
    // Process, focused element and selected range together name where the text was selected; the
    // range is optional.
    const SelectionSourceIdentity source{500, 9, std::string("12-5")};
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    const std::vector<uint8_t> world = {'w', 'o', 'r', 'l', 'd'};
    const SelectionFingerprint a = SelectionFingerprint::make(source, hello);
    EXPECT_EQ(a, SelectionFingerprint::make(source, hello));
    EXPECT_EQ(a.pid, 500);
    EXPECT_EQ(a.focusedElement, 9u);
    EXPECT_EQ(a.selectedRange, "12-5");
    EXPECT_EQ(a.textLength, 5);
    // The words differ but are both 5 bytes long, so length alone cannot separate them. The next
    // two checks keep the text and change only the process, then only the range.
    EXPECT_NE(a, SelectionFingerprint::make(source, world));
    EXPECT_NE(a, SelectionFingerprint::make({501, 9, std::string("12-5")}, hello));
    EXPECT_NE(a, SelectionFingerprint::make({500, 9, std::nullopt}, hello));
    // Equal hashes do not make equal fingerprints when the lengths differ.
    SelectionFingerprint collided = a;
    // Copying the fingerprint keeps its hash, so the length, 6 against 5, is the only difference
    // left for the comparison to find.
    collided.textLength = 6;
    EXPECT_NE(a, collided);
}

// A complete snapshot from which tests change one or two fields at a time. Its 42 bytes of text
// are the sel=42 in the expected lines below.
SelectionAXSnapshot modelSnapshot() {
    SelectionAXSnapshot s;
    s.pid = 500;
    s.focusedElement = 3;
    s.role = "AXStaticText";
    s.bundleID = "org.example.Reader";
    s.plainUTF8 = std::vector<uint8_t>(42, 'x');
    s.copyEnabled = true;
    s.isEditable = false;
    return s;
}

TEST(SelectionModel, ReadsCarryTheirCopyMenuStateAndSummaryLine) {
    // Three kinds of "no" stay distinct: no snapshot means the menu was not reached, a snapshot
    // with copyEnabled unset means no Copy item was found, and false means it was found but
    // disabled.
    EXPECT_EQ(SelectionAXRead::make(std::nullopt, 4).copyMenu, SelectionAXRead::CopyMenu::notReached);
    SelectionAXSnapshot noMenu = modelSnapshot();
    noMenu.copyEnabled.reset();
    EXPECT_EQ(SelectionAXRead::make(noMenu, 4).copyMenu, SelectionAXRead::CopyMenu::notFound);
    SelectionAXSnapshot menuOff = modelSnapshot();
    menuOff.copyEnabled = false;
    EXPECT_EQ(SelectionAXRead::make(menuOff, 4).copyMenu, SelectionAXRead::CopyMenu::disabled);

    SelectionAXRead probed = SelectionAXRead::make(modelSnapshot(), 12);
    // Probe and outcome are set after make, which takes only the snapshot and the elapsed
    // milliseconds. A read whose probe is left alone prints no probe= part.
    probed.webProbe = SelectionAXRead::WebProbe::found;
    // Nearly all defaults, to show how each gap prints: an unset bundle and editable state become
    // ?, and empty text becomes sel=none, not sel=0.
    SelectionAXSnapshot bare;
    bare.plainUTF8 = std::vector<uint8_t>{};
    SelectionAXSnapshot unnamed = modelSnapshot();
    // The element is still there but its role is blank, which prints focus=?, while the bare
    // snapshot without an element prints focus=none.
    unnamed.role.clear();
    unnamed.isEditable = true;
    SelectionAXRead cut = SelectionAXRead::make(unnamed, 900);
    cut.outcome = SelectionAXRead::Outcome::budgetExhausted;
    cut.webProbe = SelectionAXRead::WebProbe::cutOff;
    // The last three reads have no snapshot, so their lines end after the menu field instead of
    // printing placeholders for the rest.
    const struct {
        SelectionAXRead read;
        const char* line;
    } cases[] = {
        {probed,
         "snapMs=12 read=complete menu=on probe=found bundle=org.example.Reader focus=AXStaticText sel=42 "
         "edit=no"},
        {SelectionAXRead::make(bare, 0),
         "snapMs=0 read=complete menu=notfound bundle=? focus=none sel=none edit=?"},
        {cut,
         "snapMs=900 read=budget menu=on probe=cutoff bundle=org.example.Reader focus=? sel=42 edit=yes"},
        {SelectionAXRead::noFrontmostApp, "snapMs=0 read=nofront menu=notreached"},
        {SelectionAXRead::superseded, "snapMs=0 read=skipped menu=notreached"},
        {SelectionAXRead::ownProcess, "snapMs=0 read=self menu=notreached"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read.summaryLine(), c.line);
    // Covers two values that no line above prints. The text need not match the enumerator: missed
    // is written as miss.
    EXPECT_EQ(rawValue(SelectionAXRead::CopyMenu::unreadable), "unreadable");
    EXPECT_EQ(rawValue(SelectionAXRead::WebProbe::missed), "miss");
}

TEST(SelectionModel, TheIdentifierSetsMatchOnlyTheirExactStrings) {
    // An exact count, so adding or removing an identifier has to be matched here.
    EXPECT_EQ(chromiumBundleIDs().size(), 13u);
    EXPECT_TRUE(isBrowserBundleID("com.apple.Safari"));
    EXPECT_TRUE(isBrowserBundleID("org.chromium.Chromium"));
    // Matching is case-sensitive: this differs from the accepted Safari identifier in one letter.
    EXPECT_FALSE(isBrowserBundleID("com.apple.safari"));
    EXPECT_FALSE(isBrowserBundleID(""));
    EXPECT_TRUE(textLikeRoles().count("AXWebArea"));
    EXPECT_TRUE(editableRoles().count("AXComboBox"));
    EXPECT_FALSE(editableRoles().count("AXStaticText"));
}

// The live scheduler over the manual main queue, and the in-memory one, held to the same rules.
class SelectToCopySchedulers : public ::testing::Test {
protected:
    // Pairs a scheduler with the way to move its time, so a test body need not know which one it
    // drives. The scheduler is held by reference and stays valid only as long as the fixture.
    struct Subject {
        const char* name;
        SelectToCopyScheduling& scheduler;
        std::function<void(int64_t elapsedMs)> advance;
    };
    // Both advance functions take elapsed milliseconds. The manual queue wants nanoseconds, so 15
    // becomes 15,000,000; the in-memory one wants an absolute time, so the step is added to its
    // current now.
    std::vector<Subject> subjects() {
        return {
            {"system", live, [this](int64_t elapsedMs) { queues->advance(uint64_t(elapsedMs) * 1'000'000); }},
            {"fake", fake, [this](int64_t elapsedMs) { fake.advanceTo(fake.now + elapsedMs); }}};
    }

    // Must stay declared before live, which is initialised from it. The clock starts at
    // 5,000,000,000 ns, which the live scheduler reports as 5000 ms.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>(5'000'000'000);
    SystemSelectToCopyScheduler live{queues};
    FakeSelectToCopyScheduler fake;
};

// The deadline is exclusive and the first run comes one full interval after scheduling. Every 10
// ms until 320 gives runs at 10 to 310, 31 in all; moving the deadline to 321 admits the one at
// 320. An interval equal to or beyond the deadline never runs.
TEST_F(SelectToCopySchedulers, RepeatingWorkStopsBeforeItsDeadline) {
    for (const auto& subject : subjects()) {
        SCOPED_TRACE(subject.name);
        const struct {
            int64_t every, deadline;
            int runs;
        } cases[] = {{10, 320, 31}, {10, 321, 32}, {50, 30, 0}, {30, 30, 0}, {100, 250, 2}};
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.every << " ms until " << c.deadline << " ms");
            int runs = 0;
            // Time is not reset between cases, so run times are measured from here.
            const int64_t start = subject.scheduler.nowMs();
            std::vector<int64_t> at;
            auto token = subject.scheduler.scheduleRepeating(c.every, c.deadline, [&] {
                ++runs;
                at.push_back(subject.scheduler.nowMs() - start);
            });
            // Well past the longest deadline, 321 ms, so a series that failed to stop would show
            // up as extra runs.
            subject.advance(2000);
            EXPECT_EQ(runs, c.runs);
            // Two cases expect no runs, and front() and back() may not be called on an empty
            // vector.
            if (!at.empty()) {
                EXPECT_EQ(at.front(), c.every);
                EXPECT_LT(at.back(), c.deadline);
            }
            // The work refers to this iteration's locals, so it is cancelled before they go out of
            // scope.
            token->cancel();
        }
    }
}

TEST_F(SelectToCopySchedulers, CancellingStopsWorkThatHasNotRunAndNothingElse) {
    for (const auto& subject : subjects()) {
        SCOPED_TRACE(subject.name);
        std::vector<std::string> ran;
        auto early = subject.scheduler.schedule(10, [&] { ran.push_back("early"); });
        auto cancelled = subject.scheduler.schedule(20, [&] { ran.push_back("cancelled"); });
        cancelled->cancel();
        // Reaches 10 ms but not 20, so "early" has run. The cancelled work's due time falls within
        // the later advance of 100, which would expose it if it were still pending.
        subject.advance(15);
        early->cancel();  // after it ran: no effect
        early->cancel();
        // Declared before it is assigned because the work captures it by reference to cancel
        // itself. That holds since nothing runs until time is advanced, by when the token has been
        // stored.
        std::shared_ptr<SelectToCopyCancellable> series;
        series = subject.scheduler.scheduleRepeating(5, 1000, [&] {
            ran.push_back("tick");
            // "early" is already in the list, so the second tick makes it 3 and cancels the
            // series. Left running, it would tick every 5 ms through the whole advance.
            if (ran.size() == 3)
                series->cancel();  // from inside its own work
        });
        subject.advance(100);
        EXPECT_EQ(ran, (std::vector<std::string>{"early", "tick", "tick"}));
    }
}

TEST_F(SelectToCopySchedulers, TheLiveClockIsUptimeAndIgnoresTheWallClock) {
    EXPECT_EQ(live.nowMs(), 5000);
    queues->manualClock()->setWallClockMs(0);
    EXPECT_EQ(live.nowMs(), 5000);
    int runs = 0;
    // The returned token is dropped, yet the work still runs below: letting go of a token does not
    // cancel.
    live.schedule(100, [&] { ++runs; });
    queues->manualClock()->setWallClockMs(4'000'000'000'000);
    // Stops 1 ms short of the delay. The wall clock jump just before must not make the work due
    // early, and the final 1 ms brings uptime to 5100.
    queues->advance(99'000'000);
    EXPECT_EQ(runs, 0);
    queues->advance(1'000'000);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(live.nowMs(), 5100);

    // The in-memory one keeps one entry per call, as the test reads them.
    fake.now = 40;
    // Delays are stored as absolute times: 40 + 5 fires at 45, and with no interval the entry runs
    // once.
    fake.schedule(5, [] {});
    fake.scheduleRepeating(10, 300, [] {});
    ASSERT_EQ(fake.entries.size(), 2u);
    EXPECT_EQ(fake.entries[0].fireAt, 45);
    EXPECT_EQ(fake.entries[0].interval, std::nullopt);
    EXPECT_EQ(fake.entries[1].fireAt, 50);
    EXPECT_EQ(fake.entries[1].interval, 10);
    // The deadline is passed as a length but kept as a point in time, 40 + 300.
    EXPECT_EQ(fake.entries[1].deadline, 340);
}

}  // namespace
}  // namespace selecttocopymodel
}  // namespace ferrovel
