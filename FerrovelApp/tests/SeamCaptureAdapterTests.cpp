// The seam capture adapter in virtual time: a scripted drag pasteboard, locator, poster and panels,
// the real seam-entry run and entry signal, and the in-memory store (or a scripted vault) behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"
#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace seamcaptureadapter {
namespace {

using Event = NativeDragGateDiagnosticEvent;
using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;
using Kind = AppKitSeamCaptureError::Kind;

using ferrovel::nanoseconds::ms;
// The session that capture() uses when a test names none. Other ids in the tests, such as {7, 7}
// or {1, 3}, stand for a session that was not probed.
const DragSessionID seamSession{1, 2};
const MachineID mac("mac-a");

// Rethrowing is how the type behind an exception_ptr is reached. No error and an error of another
// type both give nullopt, so a test that expects a certain Kind fails on either of them.
std::optional<Kind> kindOf(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const AppKitSeamCaptureError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// Copies the encoded bytes without a terminator, so sizes in the tests are byte counts and not
// character counts.
Bytes seamBytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A drag of local files (and text), as the drag pasteboard would show it.
SeamCaptureDrop fileDrag(const std::vector<std::filesystem::path>& files, const std::string& text = "") {
    // The paths go into the list as they are, without percent escapes, which suits the temporary
    // files used here. With no files the uri-list form is left out altogether, and likewise the
    // text form with no text, so fileDrag({}, "just text") is a drag with text alone.
    DragPasteboardContent content;
    std::string list;
    for (const auto& file : files)
        list += "file://" + file.string() + "\r\n";
    if (!list.empty())
        content.forms.emplace_back("text/uri-list", seamBytesOf(list));
    if (!text.empty())
        content.forms.emplace_back("text/plain", seamBytesOf(text));
    // The 7 is the change count that FakeDragPasteboard reports, so a board built here looks as if
    // it came from the pasteboard's present contents. Drops built by hand in the tests use the
    // same number.
    return {content.board(7), content.fileURLs()};
}

// Hands out a copy of `drag` at each read. A test changes `drag` between two probes to put another
// drag on the pasteboard; the change count stays at 7 throughout.
struct FakeDragPasteboard final : SeamCaptureDragPasteboardReading {
    int64_t changeCount() override { return 7; }
    SeamCaptureDrop read() override {
        ++reads;
        return drag;
    }
    SeamCaptureDrop drag;
    int reads = 0;
};

// Counts its calls instead of showing a window, so a test can tell one removal from two. The owner
// is held weakly, as the interface passes it, and an expired owner shows that the adapter has
// detached itself from the panel.
struct FakePanel final : SeamCaptureOwnedPanel {
    void setFrameOrigin(Point) override {}
    void orderFrontRegardless() override { ++fronted; }
    // FrontWindows answers with this same number for every point, so the panel counts as the
    // frontmost window wherever the adapter looks.
    uint64_t windowNumber() const override { return 0x4400001; }
    void setOwner(std::weak_ptr<SeamCaptureEntryRouting> o) override { owner = std::move(o); }
    void clearOwner() override { owner.reset(); }
    void orderOut() override { ++orderedOut; }
    // Stays nullopt unless the test filled FakePanels::content. That choice decides whether a drag
    // that leaves after the release has content to be stored.
    std::optional<DragPasteboardContent> copyDragContent() override { return content; }
    std::weak_ptr<SeamCaptureEntryRouting> owner;
    std::optional<DragPasteboardContent> content;
    int fronted = 0;
    int orderedOut = 0;
};

// Keeps a reference to each panel it makes, so the tests can still look at one after the adapter
// has let go of it. `registered` holds the types of the newest panel only.
struct FakePanels final : SeamCapturePanelMaking {
    std::shared_ptr<SeamCaptureOwnedPanel> makePanel(double width, double height,
                                                     const std::vector<std::string>& types) override {
        made.push_back(std::make_shared<FakePanel>());
        sizes.emplace_back(width, height);
        registered = types;
        // The content is copied when the panel is made, so a test has to set it before it calls
        // capture().
        made.back()->content = content;
        return made.back();
    }
    std::vector<std::shared_ptr<FakePanel>> made;
    std::vector<std::pair<double, double>> sizes;
    std::vector<std::string> registered;
    std::optional<DragPasteboardContent> content;
};

struct FrontWindows final : NativeDragWindowServer {
    uint64_t windowNumberAtPoint(Point) override { return 0x4400001; }
};

struct ScriptedLocator final : SeamCaptureCursorLocating {
    SeamCapturePlacement seamPlacement() override { return {{1439, 500}, {1439, 400}, {1438, 400}}; }
};

// Counts left-button releases and escapes and ignores other mouse events. A release count of 0
// therefore means that the drag was not let go, not that nothing was posted.
struct CountingPoster final : SeamCaptureInputPosting {
    void postMouseEvent(platform::InputEventType type, Point) override {
        if (type == platform::InputEventType::leftMouseUp)
            ++ups;
    }
    void postEscape() override { ++escapes; }
    int ups = 0;
    int escapes = 0;
};

// Stands still at 1. Advancing the manual queues does not move this clock, which is the one handed
// to the in-memory store.
struct ZeroClock final : DragClock {
    uint64_t nowNanos() override { return 1; }
};

// No ghost drag of this Mac holds the drag pasteboard.
struct NoGhostStamp final : GhostPasteboardStampReading {
    LocalGhostDragPasteboardStamp::Claim ghostPasteboardClaim() const override { return {}; }
};

// A vault that answers when the test says, or at once.
struct ScriptedVault final : DragPayloadCapturing {
    // Keeps the snapshot for the test to inspect and ignores the cancellation token. Even an
    // answer "at once" is posted to the reply queue, so it arrives only when that queue runs. With
    // answerAtOnce off the completion is dropped and never called.
    void capture(DragInventorySnapshot snapshot, std::shared_ptr<CancellationToken>,
                 std::shared_ptr<platform::DispatchQueue> reply, DragStoreCompletion<DragManifest> completion) override {
        captured.push_back(snapshot);
        // The manifest carries just the session and generation, with no items, so tests that count
        // items use the in-memory store.
        DragManifest manifest;
        manifest.sessionID = snapshot.sessionID;
        manifest.generation = snapshot.generation;
        if (answerAtOnce)
            reply->async([completion, manifest] { completion(manifest, nullptr); });
    }
    // This and the remaining calls leave their completions uncalled; the fixture's tests need
    // nothing from the vault but capture().
    void currentManifest(DragManifest, std::shared_ptr<platform::DispatchQueue>, DragStoreCompletion<DragManifest>) override {}
    void issueLease(DragRepresentationRequest, std::shared_ptr<platform::DispatchQueue>,
                    DragStoreCompletion<DragPayloadLease>) override {}
    void fileURL(DragSessionID, uint64_t, std::shared_ptr<platform::DispatchQueue>,
                 DragStoreCompletion<std::filesystem::path>) override {}
    void dropSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
    void endSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
    std::vector<DragInventorySnapshot> captured;
    bool answerAtOnce = true;
};

// What a capture's completion received. `calls` is counted so that the tests can check for exactly
// one answer, even after later cancels, exits or deadlines.
struct Answer {
    int calls = 0;
    DragManifest manifest;
    std::exception_ptr error;
    std::optional<Kind> kind() const { return kindOf(error); }
};

// Builds an idle adapter over the fakes. Calling build() again replaces the adapter, while the
// pasteboard, panels, poster, queues and recorded events carry on. Counts therefore add up across
// adapters within one test, which is why later steps look at made.back().
class SeamCaptureAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes matter to the source check: a.txt has 5 bytes and b.bin has 10.
        a = folder.path() / "a.txt";
        b = folder.path() / "b.bin";
        write(a, "alpha");
        write(b, "0123456789");
        pasteboard->drag = fileDrag({a, b}, "two files");
        build(store);
    }
    // The parameter hides the member of the same name. Tests pass the member to return to the
    // in-memory store, or a ScriptedVault to control the answer.
    void build(std::shared_ptr<DragPayloadCapturing> store,
               std::shared_ptr<DragHostAccessProbe> hostAccess = nullptr) {
        // Without a probe of its own a test gets one that allows and records. The member keeps
        // hold of it, so a test can read which accesses were asked for.
        access = hostAccess ? hostAccess : DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
        vault = std::move(store);
        AppKitSeamCaptureAdapter::Parts parts;
        parts.hostAccess = access;
        parts.cursorLocator = std::make_shared<ScriptedLocator>();
        parts.inputPoster = poster;
        parts.hitTestHostAccess = access;
        parts.vault = vault;
        // Events are appended in the order they are reported, and the tests compare the whole
        // list, so one extra or misplaced event fails them.
        parts.diagnostics = std::make_shared<SystemNativeDragGateDiagnosticReporter>(
            [this](const Event& e) { events.push_back(e); });
        parts.dragPasteboard = pasteboard;
        // The lambda looks up `turn` at each call. A test can thus assign another `turn` after
        // build() and change what happens while the adapter waits inline.
        parts.directFiles = {std::make_shared<platform::PosixFileCalls>(), nullptr,
                             {queues, queues->clock(), [this] { turn(); }}};
        parts.panels = panels;
        parts.ghostStamp = std::make_shared<NoGhostStamp>();
        parts.interlock = NativeDragCaptureInterlock::make();
        parts.windowServer = std::make_shared<FrontWindows>();
        adapter = AppKitSeamCaptureAdapter::make(std::move(parts));
    }
    static void write(const std::filesystem::path& path, const std::string& contents) {
        // The temporary stream is closed at the end of this statement, so the new contents and
        // size are in the file before the next probe or check looks at it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    }
    // Starts a capture and returns at once with the record its completion will fill. A refused
    // capture has already answered by then; otherwise the test has to run the queues and play the
    // drag.
    std::shared_ptr<Answer> capture(uint64_t generation = 1,
                                    std::shared_ptr<CancellationToken> token = nullptr,
                                    const DragSessionID& id = seamSession) {
        auto answer = std::make_shared<Answer>();
        // The completion shares ownership of the record, so an answer that comes late still has
        // somewhere to go.
        adapter->capture(id, generation, std::move(token), [answer](DragManifest m, std::exception_ptr e) {
            ++answer->calls;
            answer->manifest = std::move(m);
            answer->error = e;
        });
        return answer;
    }
    // Probes, captures and lets the run bring the drag in and release it.
    std::shared_ptr<Answer> captureUntilReleased() {
        adapter->probe(seamSession, 1, mac);
        auto answer = capture();
        // The poster is shared by all captures of a test, so the release is checked as one more
        // escape than before and not as a total.
        const int escapes = poster->escapes;
        // The first run lets the capture get as far as waiting for the drag. dragDidEnter() then
        // gives the entry signal, and the second run carries on to the release.
        queues->runUntilIdle();
        adapter->dragDidEnter();
        queues->runUntilIdle();
        EXPECT_EQ(poster->escapes, escapes + 1) << "the run released the drag";
        // Drops the probe and entry events, so that a test can compare what follows directly with
        // dropEvents().
        events.clear();
        return answer;
    }
    // The events of one accepted drop in order: the drop is taken first, then the vault starts,
    // and the last event tells whether storing worked.
    std::vector<Event> dropEvents(bool stored) const {
        std::vector<Event> out{{Stage::drop, Outcome::started, Category::none},
                               {Stage::drop, Outcome::succeeded, Category::none},
                               {Stage::vault, Outcome::started, Category::none}};
        out.push_back(stored ? Event{Stage::vault, Outcome::succeeded, Category::none}
                             : Event{Stage::vault, Outcome::failed, Category::vaultCaptureFailed});
        return out;
    }

    // Declared first and so destroyed last: the files stay on disk until the adapter and the store
    // are gone.
    testsupport::TemporaryFolder folder;
    std::filesystem::path a, b;
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<FakeDragPasteboard> pasteboard = std::make_shared<FakeDragPasteboard>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::shared_ptr<CountingPoster> poster = std::make_shared<CountingPoster>();
    std::shared_ptr<DragHostAccessProbe> access;
    std::shared_ptr<DragPayloadCapturing> vault;
    // Has to stay below `queues`, because members are initialised in declaration order and this
    // initialiser dereferences it.
    const std::shared_ptr<InMemoryDragPayloadStore> store =
        InMemoryDragPayloadStore::make(std::make_shared<ZeroClock>(), *queues);
    std::vector<Event> events;
    std::shared_ptr<AppKitSeamCaptureAdapter> adapter;
    // One turn of the main loop while a wait spins.
    std::function<void()> turn = [this] { queues->runUntilIdle(); };
};

TEST_F(SeamCaptureAdapterTest, ACaptureOpensOnePanelAndAnswersWithTheStoredManifestAfterTheDrop) {
    // Opened before the probe so that it takes in the lines of the whole capture, including the
    // one that names the vault path.
    testsupport::TraceCapture trace;
    const DragManifest probed = adapter->probe(seamSession, 1, mac);
    EXPECT_EQ(probed.sessionID, seamSession);
    ASSERT_EQ(probed.items.size(), 2u) << "one item per file";
    EXPECT_EQ(events, (std::vector<Event>{{Stage::probe, Outcome::started, Category::none},
                                          {Stage::probe, Outcome::succeeded, Category::none}}));
    auto answer = capture();
    // The panel is made within the capture() call, before a queue has run. It is brought to the
    // front only when the queues run.
    ASSERT_EQ(panels->made.size(), 1u);
    EXPECT_EQ(panels->sizes.front(), (std::pair<double, double>{792, 792}));
    // The panel registers for the types the probe found on the pasteboard.
    EXPECT_EQ(panels->registered, adapter->probeState()->advertisedTypes);
    EXPECT_FALSE(panels->registered.empty());
    queues->runUntilIdle();
    EXPECT_EQ(panels->made.front()->fronted, 1);
    EXPECT_EQ(poster->ups, 0) << "no release before the drag entered";
    adapter->dragDidEnter();
    queues->runUntilIdle();
    EXPECT_EQ(poster->ups, 1);
    EXPECT_EQ(answer->calls, 0) << "waiting for the drop";

    events.clear();
    const auto drop = fileDrag({a, b}, "two files");
    EXPECT_TRUE(adapter->acceptDrop(drop));
    EXPECT_EQ(answer->calls, 0) << "answered before the vault finished";
    EXPECT_EQ(panels->made.front()->orderedOut, 1) << "the panel goes as soon as the drop is taken";
    // Taking the drop uses up the probe, so another capture needs a new probe first, as the end of
    // this test does.
    EXPECT_FALSE(adapter->probeState());
    EXPECT_TRUE(adapter->isStoring());
    EXPECT_FALSE(adapter->acceptDrop(drop)) << "a second drop is refused";
    queues->runUntilIdle();
    ASSERT_EQ(answer->calls, 1);
    ASSERT_FALSE(answer->error);
    EXPECT_EQ(answer->manifest.sessionID, seamSession);
    EXPECT_EQ(answer->manifest.items.size(), 2u);
    EXPECT_FALSE(adapter->isStoring());
    // The refused second drop reports its own pair of events while the first is still being
    // stored. The pair goes in at index 3, after drop started, drop succeeded and vault started,
    // and before vault succeeded.
    auto expected = dropEvents(true);
    expected.insert(expected.begin() + 3, {{Stage::drop, Outcome::started, Category::none},
                                           {Stage::drop, Outcome::failed, Category::sourceDropNotAccepted}});
    EXPECT_EQ(events, expected);
    const auto lines = trace.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "native-drag-gate: vault path=deferred requiresPromiseReadiness=false"),
              lines.end());

    // From idle again: a new probe and capture work.
    adapter->probe(seamSession, 1, mac);
    capture();
    EXPECT_EQ(panels->made.size(), 2u);
}

TEST_F(SeamCaptureAdapterTest, ADragEndedByEscapeIsDroppedWithTheContentHeldJustBeforeTheRelease) {
    // The held content has the two files but not the text that the probe saw. The capture still
    // succeeds with both items.
    DragPasteboardContent held;
    held.forms.emplace_back("text/uri-list",
                            seamBytesOf("file://" + a.string() + "\r\nfile://" + b.string() + "\r\n"));
    // Set before the capture, because FakePanels copies it into the panel as it makes it.
    panels->content = held;
    auto answer = captureUntilReleased();
    // The drag leaves after the release without acceptDrop() being called. As the panel held
    // content, that content is stored as the drop; without it the capture would wait for its
    // deadline.
    adapter->dragDidExit();
    queues->runUntilIdle();
    ASSERT_EQ(answer->calls, 1);
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(events, dropEvents(true));
    // Only the dragged files were held: both items cross, the text no longer carried.
    EXPECT_EQ(answer->manifest.items.size(), 2u);
    EXPECT_EQ(panels->made.front()->orderedOut, 1);
    adapter->dragDidExit();
    EXPECT_EQ(answer->calls, 1) << "answered once";
}

TEST_F(SeamCaptureAdapterTest, ACaptureNeedsAProbeOfTheSameSessionAndGeneration) {
    // No queue is run before the kind is read, so this refusal has to come from within the
    // capture() call.
    auto none = capture();
    EXPECT_EQ(none->kind(), Kind::notProbed);
    adapter->probe(seamSession, 1, mac);
    struct Case {
        DragSessionID id;
        uint64_t generation;
    };
    // One case differs from the probe only in the generation, the other only in the session. Both
    // are reported as sessionMismatch.
    for (const Case& c : {Case{seamSession, 2}, Case{{1, 3}, 1}}) {
        auto answer = capture(c.generation, nullptr, c.id);
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->kind(), Kind::sessionMismatch);
    }
    // The refusal comes before a panel is made and without an event of its own, so the two events
    // counted below are the probe's started and succeeded.
    EXPECT_TRUE(panels->made.empty());
    EXPECT_TRUE(adapter->probeState()) << "the probe stays";
    EXPECT_TRUE(events.size() == 2) << "only the probe's events";
}

TEST_F(SeamCaptureAdapterTest, AFailedProbeKeepsThePreviousOne) {
    adapter->probe(seamSession, 1, mac);
    events.clear();
    pasteboard->drag = {};  // nothing dragged: no item to cross
    // Probes under another session, so the check below can tell the kept probe from a new one that
    // replaced it.
    EXPECT_ANY_THROW(adapter->probe({5, 5}, 1, mac));
    ASSERT_TRUE(adapter->probeState());
    EXPECT_EQ(adapter->probeState()->sessionID, seamSession);
    EXPECT_EQ(events, (std::vector<Event>{{Stage::probe, Outcome::started, Category::none},
                                          {Stage::probe, Outcome::failed, Category::probeRejected}}));

    // A refused pasteboard fails the same way, and a good probe then replaces the old one.
    build(store, DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord));
    // The denial reaches the caller as its own type and is not turned into an
    // AppKitSeamCaptureError.
    EXPECT_THROW(adapter->probe(seamSession, 1, mac), DragHostAccessProbe::Denied);
    build(store);
    pasteboard->drag = fileDrag({a});
    adapter->probe(seamSession, 1, mac);
    pasteboard->drag = fileDrag({a, b});
    // The drag now has two files where the earlier probe had one, so the checks show that both the
    // session and the files were replaced.
    adapter->probe({9, 9}, 1, mac);
    EXPECT_EQ(adapter->probeState()->sessionID, (DragSessionID{9, 9}));
    EXPECT_EQ(adapter->probeState()->fileURLs.size(), 2u);
}

TEST_F(SeamCaptureAdapterTest, TheEntryWaitsByTheKindOfDrag) {
    // With the host's override, then without it, then a drag that only promises files.
    adapter->probe(seamSession, 1, mac);
    adapter->setEntryWaitOverride(1200 * ms);
    capture();
    // The override takes the place of the usual wait for one capture. After it is used, the next
    // capture of the same drag is back at 750 ms.
    EXPECT_EQ(adapter->entrySignal()->deadlineNanos(), 1200 * ms);
    EXPECT_FALSE(adapter->entryWaitOverride()) << "used once";
    // Ends the waiting capture and returns the adapter to idle, so that the next probe and capture
    // start afresh.
    adapter->cancel(seamSession);
    adapter->probe(seamSession, 1, mac);
    capture();
    EXPECT_EQ(adapter->entrySignal()->deadlineNanos(), 750 * ms);
    adapter->cancel(seamSession);

    platform::PasteboardItem promised;
    promised.values.emplace_back(platform::FilePromiseType::promisedFileContentType,
                                 seamBytesOf("public.jpeg"));
    auto promise = std::make_shared<platform::InMemoryFilePromise>(
        std::vector<platform::InMemoryFilePromise::File>{{"shot.jpg", "jpeg"}},
        std::vector<std::string>{"public.jpeg"});
    // One item and one promise with no file URLs: the files do not exist yet, which makes the
    // probe require promise readiness.
    pasteboard->drag = {{7, {promised}, {promise}}, {}};
    adapter->probe(seamSession, 1, mac);
    ASSERT_TRUE(adapter->probeState()->requiresPromiseReadiness);
    adapter->setEntryWaitOverride(1200 * ms);
    capture();
    // A drag of promises waits 1500 ms whatever the host asked for: the 1200 ms override does not
    // shorten it, yet it is cleared and does not carry over to a later capture.
    EXPECT_EQ(adapter->entrySignal()->deadlineNanos(), 1500 * ms);
    EXPECT_FALSE(adapter->entryWaitOverride()) << "cleared here too";
}

TEST_F(SeamCaptureAdapterTest, NoDropWithinTheDeadlineRejectsTheCapture) {
    auto answer = captureUntilReleased();
    // The deadline is exact. One nanosecond short of 1500 ms after the release the capture is
    // still open, and the next nanosecond rejects it.
    queues->advance(1500 * ms - 1);
    EXPECT_EQ(answer->calls, 0);
    queues->advance(1);
    ASSERT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->kind(), Kind::dropRejected);
    EXPECT_EQ(events, (std::vector<Event>{{Stage::drop, Outcome::started, Category::none},
                                          {Stage::drop, Outcome::failed, Category::sourceDropNotAccepted}}));
    EXPECT_EQ(panels->made.front()->orderedOut, 1);
    EXPECT_FALSE(adapter->probeState());
    EXPECT_FALSE(adapter->acceptDrop(fileDrag({a, b}, "two files"))) << "too late";
    // Time well past the deadline brings no second answer from a timer that might have been left
    // behind.
    queues->advance(5000 * ms);
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(SeamCaptureAdapterTest, ADragThatLeavesBeforeEnteringIsRejectedAndOneThatEnteredIsNot) {
    adapter->probe(seamSession, 1, mac);
    auto early = capture();
    queues->runUntilIdle();
    // The drag never entered, so its exit ends the capture at once: the answer is there before the
    // queues run again.
    adapter->dragDidExit();
    EXPECT_EQ(early->kind(), Kind::dropRejected);
    EXPECT_EQ(panels->made.back()->orderedOut, 1);

    // In and out again before the run looked: the run still goes on and releases the drag. (Text
    // only: the run's source check then has no files to probe from inside a queue task.)
    pasteboard->drag = fileDrag({}, "just text");
    adapter->probe(seamSession, 1, mac);
    auto entered = capture();
    // Both calls come before the queues run. The entry has to be remembered although the drag is
    // already outside again, or the run would never release it.
    adapter->dragDidEnter();
    adapter->dragDidExit();
    EXPECT_EQ(entered->calls, 0) << "left after entering: the deadline decides";
    queues->runUntilIdle();
    // The first capture was rejected before its release, so the one mouse-up counted here belongs
    // to the second.
    EXPECT_EQ(poster->ups, 1);
    queues->advance(1500 * ms);
    EXPECT_EQ(entered->kind(), Kind::dropRejected);
}

TEST_F(SeamCaptureAdapterTest, CancelDoesNothingWhenIdleAndEndsEveryStageOtherwise) {
    // Idle: not even the host access is asked.
    build(store, DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord));
    EXPECT_NO_THROW(adapter->cancel(seamSession));
    // The probe records what it is asked, so an empty list shows that cancel() returned before it
    // reached the host access.
    EXPECT_TRUE(access->entries().empty());
    build(store);

    // Probed only: the probe of that session goes, another session's cancel leaves it.
    adapter->probe(seamSession, 1, mac);
    adapter->cancel({7, 7});
    EXPECT_TRUE(adapter->probeState());
    adapter->cancel(seamSession);
    EXPECT_FALSE(adapter->probeState());

    // A panel up: cancelled whatever the session.
    adapter->probe(seamSession, 1, mac);
    auto capturing = capture();
    queues->runUntilIdle();
    adapter->cancel({7, 7});
    EXPECT_EQ(capturing->kind(), Kind::cancelled);
    EXPECT_EQ(panels->made.back()->orderedOut, 1);
    // The adapter detaches from the panel as well as hiding it, so later calls on that panel have
    // no owner to reach.
    EXPECT_TRUE(panels->made.back()->owner.expired());

    // Awaiting the drop: the deadline goes with it, and the answer stays the one given.
    auto awaiting = captureUntilReleased();
    adapter->cancel(seamSession);
    // Goes beyond the 1500 ms drop deadline. Had the timer survived the cancel, it would show as a
    // second answer or as dropRejected.
    queues->advance(3000 * ms);
    EXPECT_EQ(awaiting->calls, 1);
    EXPECT_EQ(awaiting->kind(), Kind::cancelled);

    // Storing: the vault's task is cancelled.
    auto scripted = std::make_shared<ScriptedVault>();
    // Keeps the adapter in its storing stage for as long as the test needs, since the vault will
    // not answer.
    scripted->answerAtOnce = false;
    build(scripted);
    auto storing = captureUntilReleased();
    ASSERT_TRUE(adapter->acceptDrop(fileDrag({a, b}, "two files")));
    EXPECT_TRUE(adapter->isStoring());
    adapter->cancel(seamSession);
    // The capture is answered by the cancel itself, without waiting for the vault, which never
    // calls back here.
    EXPECT_EQ(storing->kind(), Kind::cancelled);
    EXPECT_FALSE(adapter->isStoring());

    // After every ending a new capture works as from idle.
    build(store);
    auto fresh = captureUntilReleased();
    EXPECT_TRUE(adapter->acceptDrop(fileDrag({a, b}, "two files")));
    queues->runUntilIdle();
    EXPECT_EQ(fresh->calls, 1);
    EXPECT_FALSE(fresh->error);
}

TEST_F(SeamCaptureAdapterTest, CancellingTheWaitingCallRemovesThePanel) {
    adapter->probe(seamSession, 1, mac);
    auto token = CancellationToken::make();
    auto answer = capture(1, token);
    queues->runUntilIdle();
    // Cancelling the token only posts work, so the answer comes with the next run of the queue.
    // This differs from adapter->cancel(), which answers before it returns.
    token->cancel();
    EXPECT_EQ(answer->calls, 0) << "the cancel goes through the main queue";
    queues->runUntilIdle();
    ASSERT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->kind(), Kind::cancelled);
    EXPECT_EQ(panels->made.front()->orderedOut, 1);
    EXPECT_FALSE(adapter->capturePanel());
    EXPECT_FALSE(adapter->probeState());
    // Runs past both the entry wait and the drop deadline to show that neither is still armed.
    queues->advance(5000 * ms);
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(SeamCaptureAdapterTest, TheSourceCheckLetsAGrownFileGoOnAndRefusesAnyOtherChange) {
    testsupport::TraceCapture trace;
    adapter->probe(seamSession, 1, mac);
    // Grows the file from 10 to 19 bytes after the probe. Growth is let through and leaves a trace
    // line instead of an error.
    write(b, "0123456789 and more");
    EXPECT_NO_THROW(adapter->checkSourceUnchanged());
    const auto lines = trace.lines();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 tests for a prefix; the rest of the line is left open.
    EXPECT_EQ(lines.back().rfind("native-drag-gate: source grew before synthetic-up — ", 0), 0u) << lines.back();

    // The first round shrinks the file to 5 bytes and the second removes it. Each round probes
    // first, so the change is measured against the size at that probe: 19 bytes in the first
    // round, 10 in the second.
    for (const std::string& contents : {std::string("01234"), std::string()}) {
        adapter->probe(seamSession, 1, mac);
        if (contents.empty())
            std::filesystem::remove(b);
        else
            write(b, contents);
        auto answer = capture();
        queues->runUntilIdle();
        // The source check runs between the entry and the release. The capture starts normally and
        // fails only after the drag has entered, with no mouse-up posted.
        adapter->dragDidEnter();
        queues->runUntilIdle();
        EXPECT_EQ(answer->kind(), Kind::sourceChangedSinceProbe) << contents;
        EXPECT_EQ(poster->ups, 0) << "never released";
        EXPECT_FALSE(adapter->probeState());
        // Puts the file back so that the next round's probe finds it again.
        write(b, "0123456789");
    }
}

TEST_F(SeamCaptureAdapterTest, APromiseOnlyDragIsStoredInlineBeforeTheDropIsAnswered) {
    testsupport::TraceCapture trace;
    auto scripted = std::make_shared<ScriptedVault>();
    build(scripted);
    platform::PasteboardItem promised;
    promised.values.emplace_back(platform::FilePromiseType::promisedFileContentType,
                                 seamBytesOf("public.jpeg"));
    auto promise = std::make_shared<platform::InMemoryFilePromise>(
        std::vector<platform::InMemoryFilePromise::File>{{"shot.jpg", "jpeg"}},
        std::vector<std::string>{"public.jpeg"});
    // The same drag serves as the pasteboard's content and as the drop, so its items line up with
    // the probe.
    const SeamCaptureDrop drag{{7, {promised}, {promise}}, {}};
    pasteboard->drag = drag;
    adapter->probe(seamSession, 1, mac);
    ASSERT_TRUE(adapter->probeState()->requiresPromiseReadiness);
    auto answer = capture();
    queues->runUntilIdle();
    adapter->dragDidEnter();
    queues->runUntilIdle();
    events.clear();
    // The call returns only after the vault has answered. The answer is posted to a queue, so it
    // can arrive only because the wait calls turn(), which runs the queues.
    EXPECT_TRUE(adapter->acceptDrop(drag));
    ASSERT_EQ(answer->calls, 1) << "stored inline";
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(events, dropEvents(true));
    ASSERT_EQ(scripted->captured.size(), 1u);
    // Follows the promise into the snapshot that the vault received: it has to be backed by a
    // promised file whose receiver is the adapter's own wrapper.
    const auto& provider = scripted->captured[0].items[0].representations[0].provider;
    ASSERT_TRUE(std::holds_alternative<DragInventoryProvider::PromisedFile>(provider.backing));
    EXPECT_TRUE(std::dynamic_pointer_cast<NativeDragFilePromiseReceiver>(
        std::get<DragInventoryProvider::PromisedFile>(provider.backing).receiver));
    const auto lines = trace.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "native-drag-gate: vault path=inline requiresPromiseReadiness=true"),
              lines.end());

    // A vault that never answers times the inline capture out at 10 s; the main loop turns meanwhile.
    scripted->answerAtOnce = false;
    adapter->probe(seamSession, 1, mac);
    auto late = capture();
    queues->runUntilIdle();
    adapter->dragDidEnter();
    queues->runUntilIdle();
    events.clear();
    // Each turn of the wait now moves the virtual clock by 100 ms, so about 100 turns reach the 10
    // s limit. A turn that only ran the queues would leave the time where it is and the wait would
    // not end.
    turn = [this] { queues->advance(100 * ms); };
    const uint64_t before = queues->clock()->uptimeNanos();
    // The drop still counts as taken. The timeout is reported through the capture's answer and as
    // a failed vault event, not through this return value.
    EXPECT_TRUE(adapter->acceptDrop(drag));
    EXPECT_GE(queues->clock()->uptimeNanos() - before, 10'000 * ms);
    ASSERT_EQ(late->calls, 1);
    EXPECT_EQ(late->kind(), Kind::captureTimedOut);
    EXPECT_EQ(events, dropEvents(false));
    EXPECT_FALSE(adapter->capturePanel());
}

// ---- the intake ----

class SeamDropIntakeTest : public SeamCaptureAdapterTest {
protected:
    // Returns a copy of the probe, so a test can go on using it after the adapter has probed
    // another drag.
    SeamCaptureProbe probed(const SeamCaptureDrop& drag) {
        pasteboard->drag = drag;
        adapter->probe(seamSession, 1, mac);
        return *adapter->probeState();
    }
    // Counts the receivers made, which is how the sharing of one receiver between items is
    // checked.
    std::shared_ptr<FilePromiseReceiving> wrap(std::shared_ptr<platform::PlatformFilePromise> promise) {
        ++wraps;
        return std::make_shared<NativeDragFilePromiseReceiver>(std::move(promise), access, queues, queues->clock());
    }
    SeamCapturePromiseWrapping wrapper() {
        return [this](auto promise) { return wrap(std::move(promise)); };
    }
    int wraps = 0;
};

TEST_F(SeamDropIntakeTest, ADropThatDoesNotLineUpWithTheProbeIsRefused) {
    const auto probe = probed(fileDrag({a, b}, "two files"));
    struct Case {
        const char* name;
        SeamCaptureDrop drop;
        Kind kind;
    };
    // Only the URL list is shortened. The board still has two items, so the item counts agree and
    // the drop is refused for the missing file instead.
    auto missingFile = fileDrag({a, b}, "two files");
    missingFile.fileURLs.pop_back();
    const Case cases[] = {
        {"one item fewer", fileDrag({a}, "two files"), Kind::capturedItemMismatch},
        {"one item more", fileDrag({a, b, a}, "two files"), Kind::capturedItemMismatch},
        {"a dragged file missing", missingFile, Kind::missingCapturedRepresentation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind is checked as well as the throw. An exception of another type leaves this block
        // and fails the test.
        try {
            takeSeamDrop(c.drop, probe, wrapper());
            ADD_FAILURE() << "taken";
        } catch (const AppKitSeamCaptureError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
    // The unchanged drop is taken, so the refusals above come from what each case altered.
    EXPECT_NO_THROW(takeSeamDrop(fileDrag({a, b}, "two files"), probe, wrapper()));
}

TEST_F(SeamDropIntakeTest, PlainTextFallsBackToItsOtherTypesAndOtherwiseIsUnavailable) {
    // The type asked for comes first in its own list, so the fallbacks are tried only when it has
    // nothing to offer.
    EXPECT_EQ(plainTextFallbackTypes("public.utf8-plain-text"),
              (std::vector<std::string>{"public.utf8-plain-text", "public.plain-text", "public.url", "public.file-url"}));
    EXPECT_TRUE(plainTextFallbackTypes("public.html").empty());

    // A text and a file item; at the drop the text is only under the older plain-text type.
    platform::PasteboardItem text;
    text.values.emplace_back("public.utf8-plain-text", seamBytesOf("héllo"));
    auto drag = fileDrag({a});
    // Put in front, so the text is item 0 and the file item 1. The file URLs do not change, since
    // the text item has none.
    drag.board.items.insert(drag.board.items.begin(), text);
    const auto probe = probed(drag);
    ASSERT_EQ(probe.snapshot.items.size(), 2u);

    auto fallback = drag;
    fallback.board.items[0].values = {{"public.plain-text", seamBytesOf("héllo again")}};
    const auto captured = takeSeamDrop(fallback, probe, wrapper());
    const auto& r = captured.items[0].representations[0];
    // The representation keeps the type that the probe promised, although its bytes were found
    // under another one.
    ASSERT_EQ(r.uti, "public.utf8-plain-text");
    EXPECT_FALSE(r.isUnavailable);
    // "héllo again" has 11 characters but 12 bytes, as é takes two in UTF-8. The count comes from
    // the drop and not from the probe, where "héllo" had 6.
    EXPECT_EQ(r.declaredByteCount, 12u);
    ASSERT_TRUE(r.safeFileMetadata);
    EXPECT_EQ(r.safeFileMetadata->declaredByteCount, 12u);
    EXPECT_EQ(std::get<DragInventoryProvider::Value>(r.provider.backing).read(), seamBytesOf("héllo again"));

    // Empty under every type: that item has nothing live and fails; an item with another live
    // flavour still crosses with the text marked unavailable.
    auto empty = drag;
    // A form that is present but has no bytes counts as no text at all, so the item is left with
    // nothing to carry.
    empty.board.items[0].values = {{"public.plain-text", Bytes{}}};
    EXPECT_THROW(takeSeamDrop(empty, probe, wrapper()), AppKitSeamCaptureError);

    platform::PasteboardItem both;
    both.values = {{"public.utf8-plain-text", seamBytesOf("t")}, {"public.html", seamBytesOf("<b>t</b>")}};
    SeamCaptureDrop mixed{{7, {both}, {}}, {}};
    const auto mixedProbe = probed(mixed);
    // The text is gone at the drop and the HTML is still there. Both representations stay in their
    // probed places, so index 0 is the unavailable text and index 1 the HTML.
    mixed.board.items[0].values = {{"public.html", seamBytesOf("<b>t</b>")}};
    const auto kept = takeSeamDrop(mixed, mixedProbe, wrapper());
    ASSERT_EQ(kept.items[0].representations.size(), 2u);
    EXPECT_TRUE(kept.items[0].representations[0].isUnavailable);
    EXPECT_FALSE(kept.items[0].representations[1].isUnavailable);
}

TEST_F(SeamDropIntakeTest, ItemsNamingOnePromiseShareOneReceiver) {
    // One promise of two files: two items, each naming the promise at its own entry.
    platform::PasteboardItem item;
    item.values.emplace_back(platform::FilePromiseType::promisedFileContentType, seamBytesOf("public.jpeg"));
    auto promise = std::make_shared<platform::InMemoryFilePromise>(
        std::vector<platform::InMemoryFilePromise::File>{{"one.jpg", "1"}, {"two.jpg", "2"}},
        std::vector<std::string>{"public.jpeg"});
    SeamCaptureDrop drag{{7, {item}, {promise}}, {}};
    const auto probe = probed(drag);
    // The drag has a single pasteboard item, but the promise names two files, so the probe makes
    // two items, each with a binding.
    ASSERT_EQ(probe.bindings.size(), 2u);
    const auto captured = takeSeamDrop(drag, probe, wrapper());
    EXPECT_EQ(wraps, 1) << "one wrapper per promise per drop";
    const auto& p0 = std::get<DragInventoryProvider::PromisedFile>(captured.items[0].representations[0].provider.backing);
    const auto& p1 = std::get<DragInventoryProvider::PromisedFile>(captured.items[1].representations[0].provider.backing);
    // Both items carry the same identity because they name the same promise. entryIndex is what
    // tells their files apart.
    EXPECT_EQ(p0.identity, 1u);
    EXPECT_EQ(p1.identity, 1u);
    EXPECT_EQ(p0.receiver, p1.receiver);
    EXPECT_EQ(p0.entryIndex, 0);
    EXPECT_EQ(p1.entryIndex, 1);
    EXPECT_EQ(p1.expectedFilename, "two.jpg");

    // A drop without the promise cannot rebuild the items.
    SeamCaptureDrop without{{7, {item}, {}}, {}};
    // The pasteboard item is still in the drop, but the promise behind both probed items is not,
    // and the item alone cannot take its place.
    try {
        takeSeamDrop(without, probe, wrapper());
        ADD_FAILURE() << "taken";
    } catch (const AppKitSeamCaptureError& e) {
        EXPECT_EQ(e.kind(), Kind::missingCapturedRepresentation);
    }
}

// The live drag pasteboard asks a drag selection as a scripted one answers: how often, for what and
// with how much time.
class ScriptedDragSelection final : public platform::DragSelection {
public:
    std::vector<std::string> listed;  // what types() answers
    std::vector<std::pair<std::string, std::vector<uint8_t>>> forms;
    std::vector<uint64_t> typesTimeouts;
    std::vector<std::pair<std::vector<std::string>, uint64_t>> batches;  // forms asked at once, and the time
    // Counted in calls to contentsOfEach(): with 1, the first call answers nothing and the second
    // answers normally.
    int silentReads = 0;                 // the first ones answer nothing, as a source too busy does
    bool isOwned = true;
    bool takenDuringSilentRead = false;  // another drag takes the selection during one
    int64_t count = 1;

    int64_t changeCount() override { return count; }
    bool owned() override { return isOwned; }
    std::vector<std::string> types(uint64_t timeoutNanos) override {
        typesTimeouts.push_back(timeoutNanos);
        return listed;
    }
    // Reading form by form would give each form a full timeout and let a silent source hold the
    // reader many times over, so such a call fails the test.
    std::optional<std::vector<uint8_t>> contents(const std::string&, uint64_t) override {
        ADD_FAILURE() << "each form is asked on its own, with a time of its own";
        return std::nullopt;
    }
    std::vector<std::optional<std::vector<uint8_t>>> contentsOfEach(const std::vector<std::string>& types,
                                                                    uint64_t timeoutNanos) override {
        // Recorded before the silent check below, so the size already includes this call and is at
        // least 1 there.
        batches.emplace_back(types, timeoutNanos);
        std::vector<std::optional<std::vector<uint8_t>>> answers;
        if (static_cast<int>(batches.size()) <= silentReads) {
            // Moves the change count while the read is under way, as a new drag would. The reader
            // can notice this only by comparing the count before and after.
            count += takenDuringSilentRead ? 1 : 0;
            // A silent read still returns one empty entry for each type asked, so answers and
            // types stay matched by position.
            return std::vector<std::optional<std::vector<uint8_t>>>(types.size());
        }
        for (const auto& type : types) {
            const auto form =
                std::find_if(forms.begin(), forms.end(), [&](const auto& f) { return f.first == type; });
            answers.push_back(form == forms.end() ? std::nullopt : std::optional(form->second));
        }
        return answers;
    }
    int64_t clearContents() override { return 1; }
};

TEST(SystemSeamCaptureDragPasteboard, AllFormsAreAskedAtOnceWithinOneReadTime) {
    const std::string list = "file:///tmp/a%20b.txt\r\n";
    const std::vector<uint8_t> listBytes(list.begin(), list.end());
    struct Case {
        const char* name;
        std::vector<std::string> listed;
        std::vector<std::string> asked;
    };
    // In the second case five names are listed and two asked for: TARGETS and the unknown type are
    // dropped and the repeated text/html is asked for once.
    const Case cases[] = {
        // Qt's sources list nothing: the forms the items are made of, in a fixed order.
        {"a source that lists no targets",
         {},
         {"text/uri-list", "text/plain", "text/plain;charset=utf-8", "text/html", "text/rtf", "image/png",
          "image/tiff"}},
        // Only the forms the items use, once each, in the source's order.
        {"a source that lists its targets",
         {"TARGETS", "text/html", "application/x-other", "text/uri-list", "text/html"},
         {"text/html", "text/uri-list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = std::make_shared<ScriptedDragSelection>();
        selection->listed = c.listed;
        // Only the file list has content. The other forms answer nothing, and that alone does not
        // cause a second read.
        selection->forms = {{"text/uri-list", listBytes}};
        SystemSeamCaptureDragPasteboard pasteboard(selection);
        const SeamCaptureDrop drop = pasteboard.read();
        ASSERT_EQ(selection->batches.size(), 1u);
        EXPECT_EQ(selection->batches[0].first, c.asked);
        // The listing and the forms share one time: a source that answers neither holds the
        // reader no longer than that.
        ASSERT_EQ(selection->typesTimeouts.size(), 1u);
        EXPECT_EQ(selection->typesTimeouts[0], SystemSeamCaptureDragPasteboard::readTimeoutNanos);
        // The limit is an upper bound and not an exact value, because the listing may already have
        // used up part of the shared time.
        EXPECT_LE(selection->batches[0].second, SystemSeamCaptureDragPasteboard::readTimeoutNanos);
        // The file URL is decoded into a path: %20 becomes a space and the line ending is gone.
        EXPECT_EQ(drop.fileURLs, std::vector<std::filesystem::path>{"/tmp/a b.txt"});
    }
}

// A source that leaves a read unanswered (busy with its own drag on a loaded machine) is read again while
// it still holds the same drag, a bounded number of times: one slow answer at the seam does not make the
// drag one with nothing to carry. A selection given up or taken by another drag is not read again.
TEST(SystemSeamCaptureDragPasteboard, ASourceThatAnsweredNothingIsReadAgainWhileItHoldsTheSameDrag) {
    const std::string list = "file:///tmp/late.txt\r\n";
    struct Case {
        const char* name;
        int silentReads;
        bool owned;
        bool takenDuringSilentRead;
        size_t reads;
        bool fileRead;
    };
    // The reads column gives the batches expected. One silent read means two batches, and a source
    // that never answers is asked readAttempts times and then given up. In the last two cases the
    // source would stay silent too, but the reading stops after the first batch.
    const Case cases[] = {
        {"answers at the second read", 1, true, false, 2, true},
        {"answers at the last read", SystemSeamCaptureDragPasteboard::readAttempts - 1, true, false,
         size_t(SystemSeamCaptureDragPasteboard::readAttempts), true},
        {"never answers", 100, true, false, size_t(SystemSeamCaptureDragPasteboard::readAttempts), false},
        {"answers at once", 0, true, false, 1, true},
        {"the selection was given up", 100, false, false, 1, false},
        {"another drag took the selection", 100, true, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto selection = std::make_shared<ScriptedDragSelection>();
        selection->listed = {"text/uri-list"};
        selection->forms = {{"text/uri-list", std::vector<uint8_t>(list.begin(), list.end())}};
        selection->silentReads = c.silentReads;
        selection->isOwned = c.owned;
        // Ownership stays true in this case and only the change count moves, from 1 to 2, so each
        // of the two signs is tested on its own.
        selection->takenDuringSilentRead = c.takenDuringSilentRead;
        SystemSeamCaptureDragPasteboard pasteboard(selection);
        const SeamCaptureDrop drop = pasteboard.read();
        EXPECT_EQ(selection->batches.size(), c.reads);
        // A source that never answers gives a drop without files; the read does not throw.
        EXPECT_EQ(drop.fileURLs, c.fileRead ? std::vector<std::filesystem::path>{"/tmp/late.txt"}
                                            : std::vector<std::filesystem::path>{});
    }
}

}  // namespace
}  // namespace seamcaptureadapter
}  // namespace ferrovel
