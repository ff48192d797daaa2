/*
 * Drives the Qt-backed pasteboard on a live X server, with command-line tools and raw XCB clients
 * as the other programs that copy and paste. Each test puts a new pasteboard over the shared
 * application's clipboard and uses it directly, through an adapter, or under a whole clipboard
 * bridge whose manager and poll scheduler only record. The GUI thread's event loop answers other
 * programs' paste requests, so a wait for such a program has to pump that loop instead of
 * blocking. Tests that put work on the dispatch main queue also drain it inside their pump
 * conditions.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/SelectionOwnerWatcher.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "platform/AppKit/QtPasteboard.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using namespace ferrovel::x11test;
namespace T = platform::PasteboardType;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the GUI thread's events until the condition holds or the bound passes.
const testsupport::QtEventPump pasteboardPumpUntil{std::chrono::seconds(5)};

// The window owning the CLIPBOARD selection, asked of the server on the GUI's own connection.
xcb_window_t clipboardOwner() {
    // This interface exists only on the xcb platform, which the shared application is started
    // with. Sharing Qt's connection also matters for order: the server handles one connection's
    // requests in sequence, so a claim Qt has already sent is settled before this question is
    // answered.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    // The 0 asks the server to create the atom if nobody has used it yet, so a new display still
    // answers with one; 9 is the length of the name.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    // A failed reply and a selection nobody owns both give XCB_NONE, so callers see either as "not
    // owned".
    const xcb_window_t window = owner ? owner->owner : XCB_NONE;
    std::free(atom);
    std::free(owner);
    return window;
}

// The clipboard outlives each test while the pasteboard does not, so tests compare change counts
// with one read beforehand and never with a fixed number.
class QtPasteboardX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // Missing tools skip the test, but once they are present a display that does not come up
        // fails it.
        if (!XvfbDisplay::available() || ::access("/usr/bin/xclip", X_OK) != 0 ||
            ::access("/usr/bin/xsel", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb, xclip and xsel";
        std::string why;
        display_ = QtDisplay::get(&why);
        ASSERT_TRUE(display_) << why;
        // This has to follow QtDisplay::get, which makes the application that the clipboard
        // belongs to.
        pb = std::make_shared<platform::QtPasteboard>(QGuiApplication::clipboard());
    }
    void TearDown() override {
        // gtest runs TearDown after a skipped or failed SetUp too, and then there is no pasteboard
        // yet.
        if (pb)
            pb->stop();
    }

    // Runs a clipboard tool to its end while the GUI thread keeps serving the clipboard.
    platform::ProcessResult run(std::vector<std::string> argv, std::string input = {}) {
        // The tool's thread writes the result and the test reads it only after the join, so it
        // needs no lock; the atomic flag only ends the pumping.
        platform::ProcessResult result;
        std::atomic<bool> done{false};
        std::thread tool([&] {
            platform::ProcessOptions options;
            options.stdinBytes = std::move(input);
            // This bound is shorter than the 15 s of pumping below, so a tool that hangs is given
            // up while the GUI thread is still serving.
            options.timeout = std::chrono::seconds(10);
            options.environment["DISPLAY"] = display_->name();
            result = platform::LiveProcessRunner().run(std::move(argv), options);
            done = true;
        });
        // A tool that pastes asks this process for the content. Joining at once would leave it
        // waiting for a GUI thread that is itself waiting for the tool.
        pasteboardPumpUntil([&] { return done.load(); }, std::chrono::seconds(15));
        // The join is needed even when the pump ran out: destroying a thread that is still
        // joinable ends the program, and the thread refers to locals of this call.
        tool.join();
        return result;
    }

    // A program that copies and keeps owning the clipboard until another takes it or the test ends.
    std::unique_ptr<ForeignCopy> copyWith(std::vector<std::string> argv, std::string input) {
        // The qualified name is required, because inside the class the plain name finds this
        // member and hides the free function.
        return x11test::copyWith(display_->name(), std::move(argv), std::move(input));
    }
    // Another program's copy has arrived: counted, and its content readable (the previous owner's
    // exit is a change too, to an empty clipboard).
    bool waitForForeignChange(int64_t before) {
        // A raised count alone is not enough. If `before` is 4 and the previous owner's exit makes
        // it 5, there are no types to read and the wait goes on until the new copy is there; the
        // ownership test rules out a count raised by our own write.
        return pasteboardPumpUntil([&] {
            return pb->changeCount() > before && !QGuiApplication::clipboard()->ownsClipboard() &&
                   pb->types();
        });
    }

    std::shared_ptr<platform::QtPasteboard> pb;
    // Not owned: the global test environment keeps it until the last test has ended.
    const QtDisplay* display_ = nullptr;
};

TEST_F(QtPasteboardX11, TextCopiedByOtherProgramsIsReadWithANewCount) {
    // The -quiet of xclip and the -n of xsel keep each tool in the foreground. Otherwise it would
    // fork, and the process started here would not be the one that owns the selection.
    const std::vector<std::pair<const char*, std::vector<std::string>>> tools = {
        {"xclip", {"xclip", "-selection", "clipboard", "-i", "-quiet"}},
        {"xsel", {"xsel", "-b", "-i", "-n"}},
    };
    for (const auto& [name, argv] : tools) {
        SCOPED_TRACE(name);
        // The text ends in a character that takes three bytes in UTF-8 and has no Latin-1 form, so
        // a conversion through a narrower encoding would not compare equal.
        const std::string text = std::string("copied by ") + name + " \xe2\x9c\x93";
        // Read before the tool starts. Taken afterwards, the count could already include a quick
        // copy, and the wait would never see it grow.
        const int64_t before = pb->changeCount();
        // Held to the end of the loop body, because an X selection's content stays with its owner
        // and has to be fetched from it while it lives.
        auto copy = copyWith(argv, text);
        ASSERT_TRUE(waitForForeignChange(before));
        EXPECT_EQ(pb->string(T::plainText), text);
        PasteboardAdapter adapter(pb);
        EXPECT_EQ(adapter.contentKind(), PasteboardContentKind::text);
        EXPECT_FALSE(adapter.isConcealed());
    }
}

TEST_F(QtPasteboardX11, WhatWeWriteIsPastedByOtherPrograms) {
    const std::string text = "ours \xe2\x9c\x93";
    pb->clearContents();
    // Taken after the clear, so the growth checked below comes from setString alone.
    const int64_t before = pb->changeCount();
    ASSERT_TRUE(pb->setString(text, T::plainText));
    EXPECT_GT(pb->changeCount(), before);  // counted before it is read
    ASSERT_TRUE(pb->setString("{\\rtf1 ours}", T::rtf));
    ASSERT_TRUE(pb->setString("<b>ours</b>", T::html));
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    // Without -t both tools ask for text, and with it xclip asks for that one format. Together the
    // rows show that the later setString calls added RTF and HTML beside the text instead of
    // replacing it.
    const std::vector<Case> cases = {
        {{"xclip", "-selection", "clipboard", "-o"}, text},
        {{"xsel", "-b", "-o"}, text},
        {{"xclip", "-selection", "clipboard", "-o", "-t", "text/rtf"}, "{\\rtf1 ours}"},
        {{"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}, "<b>ours</b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto result = run(c.argv);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.expected);
    }
}

// Qt claims the clipboard with the time of the last X event it handled; a write made before it has
// handled another program's later copy is refused by the server, and must still land.
TEST_F(QtPasteboardX11, AWriteRightAfterAnotherProgramsCopyStillLands) {
    ASSERT_TRUE(pb->setString("earlier", T::plainText));
    const std::string display = display_->name();
    // This is the server's own clock, the one selection claims are compared by; 0 is taken as a
    // failure to read it.
    const uint32_t earlier = XcbSelectionOwner::serverTime(display);
    ASSERT_NE(earlier, 0u);
    // The other program's copy must be stamped later than anything Qt has seen so far.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // The clock counts milliseconds, so two questions in a row can get the same answer. With
    // `earlier` at 5000, another 5000 goes round again and 5001 ends the loop.
    while (XcbSelectionOwner::serverTime(display) <= earlier)
        ASSERT_LT(Clock::now(), deadline) << "the server's clock did not move";
    XcbSelectionOwner foreign(display, {{"UTF8_STRING", "theirs"}});
    ASSERT_TRUE(foreign.owning());

    // No events are pumped between the foreign claim and this write, which keeps Qt's last seen
    // time behind that claim. Pumping here would remove the case under test.
    ASSERT_TRUE(pb->setString("ours", T::plainText));  // before Qt has seen the other copy
    // The write above has returned true, but that does not yet mean the server accepted the claim.
    // Only the pumped event loop gives it the chance to be made again.
    ASSERT_TRUE(pasteboardPumpUntil([&] { return !foreign.ownsNow(); }));
    auto pasted = run({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_EQ(pasted.standardOutput, "ours");
}

TEST_F(QtPasteboardX11, CopiedURIListsAreFilesOrLinks) {
    struct Case {
        const char* name;
        std::string list;
        PasteboardContentKind kind;
        std::optional<std::vector<std::string>> paths;
    };
    // The first list has to be split at CRLF and percent-decoded, so %20 becomes a space, and its
    // final CRLF must not add a third, empty path. For web addresses the paths are absent, which
    // is not the same as an empty list.
    const std::vector<Case> cases = {
        {"files", "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n", PasteboardContentKind::files,
         std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}},
        {"web addresses", "https://example.com/\r\n", PasteboardContentKind::link, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = pb->changeCount();
        auto copy =
            copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/uri-list"}, c.list);
        ASSERT_TRUE(waitForForeignChange(before));
        PasteboardAdapter adapter(pb);
        EXPECT_EQ(adapter.contentKind(), c.kind);
        EXPECT_EQ(adapter.readFilePaths(), c.paths);
    }
}

TEST_F(QtPasteboardX11, ARichCopyGivesTheWholeBundleAndItsPasswordHint) {
    const int64_t before = pb->changeCount();
    // A raw owner is used because one xclip run offers its input under a single target, while this
    // copy needs four side by side.
    XcbSelectionOwner owner(display_->name(), {{"UTF8_STRING", "rich \xe2\x9c\x93"},
                                               {"text/rtf", "{\\rtf1 rich}"},
                                               {"text/html", "<i>rich</i>"},
                                               {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(owner.owning());
    ASSERT_TRUE(waitForForeignChange(before));
    PasteboardAdapter adapter(pb);
    auto bundle = adapter.readRichBundle();
    ASSERT_TRUE(bundle);
    // Four targets are offered and three representations come back: the password hint is not
    // carried as content and shows only through isConcealed. Text is at index 0 and HTML at index
    // 2.
    ASSERT_EQ(bundle->representations().size(), 3u);
    EXPECT_EQ(bundle->representations()[0].data, Bytes({'r', 'i', 'c', 'h', ' ', 0xe2, 0x9c, 0x93}));
    EXPECT_EQ(bundle->representations()[2].data,
              Bytes({'<', 'i', '>', 'r', 'i', 'c', 'h', '<', '/', 'i', '>'}));
    EXPECT_TRUE(adapter.isConcealed());
    EXPECT_TRUE(adapter.hasRichText());
}

// One counter of requests runs through the whole test, and each stage checks its running total, so
// adding or removing a paste shifts the numbers of all later stages.
TEST_F(QtPasteboardX11, LazyItemsPullOnlyWhenTheFileListIsPasted) {
    platform::LiveDispatchQueueFactory live(1);
    auto peer = live.makeQueue("test.peer");
    testsupport::TemporaryFolder folder;
    const auto landed = folder.path() / "landed file.txt";
    // Shared by the providers and the test: a paste waits on the key of offer number and file
    // index, and resolving that same key gives it the path.
    auto registry = std::make_shared<LazyPullRegistry>();
    std::atomic<int> requests{0};
    // How the peer's file comes once asked for: a little later from the session's queue, when the
    // test lets it, or never.
    enum class Landing { soon, onCue, never };
    std::atomic<Landing> landing{Landing::soon};
    // The offer number is copied into the inner callbacks because they run after this call has
    // returned. What they take by reference belongs to the test body, which outlives them.
    auto offer = [&](uint64_t offerID, bool small) {
        auto provider = LazyFileProvider::make(
            {offerID, 0}, registry,
            [&, offerID](uint64_t, int64_t) {
                ++requests;
                if (landing == Landing::soon)
                    peer->asyncAfter(300'000'000, [&, offerID] { registry->resolve({offerID, 0}, landed); });
            },
            LazyFileProvider::defaultLocalBackstopSeconds, small, LazyFileProvider::blockingWait(),
            [&] { return live.isMainThread(); });
        pb->clearContents();
        pb->writeObjects({makeLazyFileItem(provider)});
        // A claim the server refused is made again from the event loop: wait until one holds.
        ASSERT_TRUE(pasteboardPumpUntil([] { return clipboardOwner() != XCB_NONE; }));
    };

    offer(1, true);
    auto targets = run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
    EXPECT_NE(targets.standardOutput.find("text/uri-list"), std::string::npos)
        << targets.standardOutput << targets.standardError;
    (void)run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    // Listing the formats and asking for text both leave the count at 0. Programs that only look
    // at the clipboard must not start a transfer.
    EXPECT_EQ(requests, 0);

    auto pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    EXPECT_EQ(requests, 1);
    // A URI list ends each entry with CRLF. The other file format, checked next, has a line with
    // the operation, then the URL, and no line end after it.
    EXPECT_EQ(pasted.standardOutput, fileURLString(landed) + "\r\n");

    // A large file is waited for as well: nothing is held while a paste waits.
    offer(2, false);
    pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"});
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(pasted.standardOutput, "copy\n" + fileURLString(landed));

    // While a paste waits for its file, the GUI thread serves everything else: another program's
    // paste, and its own timers.
    landing = Landing::onCue;
    offer(3, true);
    platform::ProcessResult waiting;
    std::atomic<bool> answered{false};
    // The run helper cannot be used here: it returns only when its tool has ended, and this tool
    // cannot end until the file is resolved further down.
    std::thread tool([&] {
        platform::ProcessOptions options;
        options.timeout = std::chrono::seconds(10);
        options.environment["DISPLAY"] = display_->name();
        waiting = platform::LiveProcessRunner().run(
            {"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"}, options);
        answered = true;
    });
    // Once the third request is counted, the paste is known to be waiting for its file, so what
    // follows really happens during that wait.
    EXPECT_TRUE(pasteboardPumpUntil([&] { return requests == 3; }));
    bool timerRan = false;
    QTimer::singleShot(10, [&] { timerRan = true; });
    targets = run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
    EXPECT_NE(targets.standardOutput.find("text/uri-list"), std::string::npos) << targets.standardError;
    // The other paste can be over before the timer is due.
    EXPECT_TRUE(pasteboardPumpUntil([&] { return timerRan; }));
    EXPECT_FALSE(answered) << "the file list was answered before its file came";
    // The key must match offer 3, file 0. The pump after it is still needed, since the answer goes
    // out to the tool from the GUI thread.
    registry->resolve({3, 0}, landed);
    EXPECT_TRUE(pasteboardPumpUntil([&] { return answered.load(); }));
    tool.join();
    EXPECT_EQ(waiting.standardOutput, fileURLString(landed) + "\r\n") << waiting.standardError;

    // A file that does not come within the bound: the paste is refused, not answered empty, so that
    // the pasting program knows it failed.
    landing = Landing::never;
    offer(4, true);
    // Both file formats are tried, because each is answered in its own form and both have to
    // refuse.
    for (const std::string target : {"text/uri-list", "x-special/gnome-copied-files"}) {
        SCOPED_TRACE(target);
        const auto start = Clock::now();
        pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", target});
        const auto elapsed = Clock::now() - start;
        EXPECT_FALSE(pasted.succeeded());
        EXPECT_NE(pasted.standardError.find("not available"), std::string::npos) << pasted.standardError;
        EXPECT_EQ(pasted.standardOutput, "");
        // The lower bound shows that the paste waited for the file instead of refusing at once.
        // The upper one shows that the wait ended by its own limit, well before the tool's 10 s
        // timeout.
        EXPECT_GE(elapsed, std::chrono::seconds(2));
        EXPECT_LT(elapsed, std::chrono::seconds(4));
    }
    // Offers 1 to 3 made one request each and the two refused pastes one each: 3 + 2 = 5. A count
    // of 4 would mean that the first failure was remembered.
    EXPECT_EQ(requests, 5) << "a small file that did not come is asked for again by the next paste";

    // Stopped, the pasteboard gives up its lazy items and the providers answer nothing.
    pb->stop();
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    // Shut down while the locals that queued blocks refer to still exist.
    live.shutDown();
}

TEST_F(QtPasteboardX11, TheChangeHookSeesForeignCopies) {
    platform::LiveDispatchQueueFactory live(1);
    // The observer is given the main queue, so the pump condition below drains that queue on every
    // try before it looks at the count.
    auto observer = PasteboardChangeObserver::make(live.mainQueue());
    std::atomic<int> changes{0};
    ASSERT_TRUE(observer->install(*pb, [&] { ++changes; }));
    auto copy = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "hooked");
    EXPECT_TRUE(pasteboardPumpUntil([&] {
        live.drainMainQueue();
        return changes.load() == 1;
    }));
    live.shutDown();
}

// The bridge on the Qt pasteboard: once started, other programs' copies reach it through the change
// hook, with the poll loop stopped, and the loop's interval stays 10 s. Text and rich text go as one
// bundle each, a copy marked as a password not at all, copied files as one offer, an image staged.
TEST_F(QtPasteboardX11, TheBridgeHearsForeignCopiesThroughTheChangeHook) {
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    testsupport::TemporaryFolder folder;
    auto manager = std::make_shared<cliptest::RecordingClipboardManager>();
    auto scheduler = std::make_shared<cliptest::RecordingPollScheduler>(live->mainQueue());
    ClipboardBridgeServices services;
    services.queues = live;
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    SettingsDefaults::registerInto(*defaults);
    services.defaults = defaults;
    // Real file calls are used because the offer's sizes and the staged image are checked against
    // files on disk.
    services.files = std::make_shared<platform::PosixFileCalls>();
    services.changeObserver = PasteboardChangeObserver::make(live->mainQueue());
    services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*live);
    services.secureInputActive = [] { return false; };
    services.openURL = [](const std::string&) { return false; };
    services.revealURLs = [](const std::vector<std::filesystem::path>&) {};
    auto staging = std::make_shared<platform::PrivateFolder>(
        platform::PrivateFolder::openOrCreate(folder.path() / "FerrovelClipboardSend"));
    services.sendStagingFolder = [staging] { return staging; };
    auto bridge = ClipboardBridge::make(manager, pb, nullptr, nullptr,
                                        std::make_shared<TransferProgressModel>(live->clock()), scheduler,
                                        std::move(services));
    bridge->install();
    bridge->start();
    ASSERT_TRUE(bridge->changeHookInstalled());
    EXPECT_EQ(scheduler->delays(), std::vector<double>{10});
    // With the loop stopped, whatever the manager records next can only have come through the
    // hook, until a tick is made by hand near the end.
    bridge->pollLoop()->stop();

    auto copy = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "copied \xe2\x9c\x93");
    // Gives the first representation of each recorded bundle as a string. A bundle without any
    // makes at() throw, which fails the test.
    auto sentPlain = [&] {
        std::vector<std::string> plain;
        for (const auto& sent : manager->bundles())
            plain.emplace_back(sent.bundle.representations().at(0).data.begin(),
                               sent.bundle.representations().at(0).data.end());
        return plain;
    };
    EXPECT_TRUE(pasteboardPumpUntil([&] {
        live->drainMainQueue();
        return !sentPlain().empty();
    }));
    EXPECT_EQ(sentPlain(), std::vector<std::string>{"copied \xe2\x9c\x93"});
    auto pumpFor = [&](const std::function<bool()>& condition) {
        return pasteboardPumpUntil([&] {
            live->drainMainQueue();
            return condition();
        });
    };

    // The password copy is skipped: the rich copy after it is the next bundle.
    {
        // The inner scope ends both owners before the file copies begin.
        XcbSelectionOwner secret(display_->name(),
                                 {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
        ASSERT_TRUE(secret.owning());
        // Waits until this copy can be read here before the next one replaces it. Without that,
        // the bridge might never meet it, and its absence from the bundles would prove nothing.
        ASSERT_TRUE(pumpFor([&] { return pb->string(T::plainText) == "hunter2"; }));
        XcbSelectionOwner rich(
            display_->name(),
            {{"UTF8_STRING", "rich"}, {"text/rtf", "{\\rtf1 rich}"}, {"text/html", "<i>rich</i>"}});
        ASSERT_TRUE(rich.owning());
        // The first bundle is the plain copy and the second must be the rich one. Had the
        // concealed copy been sent, it would be second and the check of the last text would fail.
        ASSERT_TRUE(pumpFor([&] { return manager->bundles().size() == 2; }));
        EXPECT_EQ(sentPlain().back(), "rich");
        EXPECT_EQ(manager->bundles().back().bundle.representations().size(), 3u);
    }

    const auto one = folder.path() / "one.txt";
    const auto two = folder.path() / "two.png";
    // Each stream is a temporary that closes at the end of its statement, so the sizes of 1 and 2
    // bytes are on disk before the files are copied.
    std::ofstream(one) << "1";
    std::ofstream(two) << "22";
    auto files = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/uri-list"},
                          fileURLString(one) + "\r\n" + fileURLString(two) + "\r\n");
    ASSERT_TRUE(pumpFor([&] { return manager->offers().size() == 1; }));
    EXPECT_EQ(manager->offers()[0].second,
              (std::vector<WireClipboardFileMeta>{{"one.txt", "public.plain-text", 1},
                                                  {"two.png", "public.png", 2}}));

    // The length is given because the data contains zero bytes: built from the literal alone, the
    // string would stop after 8 bytes instead of holding all 16.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    auto image = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "image/png"}, png);
    ASSERT_TRUE(pumpFor([&] { return manager->fileBatches().size() == 1; }));
    const auto staged = manager->fileBatches()[0].at(0);
    EXPECT_EQ(staged.parent_path(), staging->path());
    EXPECT_EQ(staged.extension(), ".png");
    std::ifstream in(staged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
    // Still the plain and the rich copy: neither the files nor the image also went out as a
    // bundle.
    EXPECT_EQ(manager->bundles().size(), 2u);

    // What peers send is pasted by other programs, and is not sent back.
    manager->roles["machine-r"] = DeviceRole::client;
    manager->richPeers.insert("machine-r");
    bridge->receiveClipboardBundle("machine-r", 1,
                                   {{"public.utf8-plain-text", Bytes{'p', 'e', 'e', 'r'}},
                                    {"public.html", Bytes{'<', 'b', '>', 'p', '<', '/', 'b', '>'}}});
    const std::vector<std::pair<std::vector<std::string>, std::string>> pastes = {
        {{"xclip", "-selection", "clipboard", "-o"}, "peer"},
        {{"xsel", "-b", "-o"}, "peer"},
        {{"xclip", "-selection", "clipboard", "-o", "-t", "text/html"}, "<b>p</b>"},
    };
    for (const auto& [argv, expected] : pastes)
        EXPECT_EQ(run(argv).standardOutput, expected) << argv.back();
    bridge->enqueueInboundClipboard("machine-r", T::plainText, Bytes{'t', 'e', 'x', 't'}, false);
    // This write goes through a queue, so it has to be pumped for before another program pastes
    // it.
    ASSERT_TRUE(pumpFor([&] { return pb->string(T::plainText) == "text"; }));
    EXPECT_EQ(run({"xsel", "-b", "-o"}).standardOutput, "text");
    // A tick by hand makes the bridge look at a pasteboard that now holds the peer's text. The
    // bundle count staying at 2 shows that it was not taken for a local copy.
    bridge->pollTick();
    live->drainMainQueue();
    EXPECT_EQ(manager->bundles().size(), 2u) << "a peer's copy went back out";
    EXPECT_EQ(scheduler->delays(), std::vector<double>{10});
    // The bridge is released before the queues it was given are shut down.
    bridge.reset();
    live->shutDown();
}

// Each write of what a peer sent takes the clipboard from its owner straight to the new content:
// another program watching the clipboard sees one change of owner, never an empty clipboard between.
TEST_F(QtPasteboardX11, EachWriteOfWhatAPeerSentChangesTheOwnerOnce) {
    auto live = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    testsupport::TemporaryFolder folder;
    auto manager = std::make_shared<cliptest::RecordingClipboardManager>();
    manager->roles["machine-r"] = DeviceRole::client;
    ClipboardBridgeServices services;
    services.queues = live;
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    SettingsDefaults::registerInto(*defaults);
    services.defaults = defaults;
    services.files = std::make_shared<platform::PosixFileCalls>();
    services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*live);
    services.secureInputActive = [] { return false; };
    services.openURL = [](const std::string&) { return false; };
    services.revealURLs = [](const std::vector<std::filesystem::path>&) {};
    auto bridge = ClipboardBridge::make(
        manager, pb, nullptr, nullptr, std::make_shared<TransferProgressModel>(live->clock()),
        std::make_shared<cliptest::RecordingPollScheduler>(live->mainQueue()), std::move(services));
    // The bridge is installed but not started, and it gets no change observer, so this test
    // exercises only the writes for peers.
    bridge->install();
    SelectionOwnerWatcher watcher(display_->name());
    ASSERT_TRUE(watcher.watching());
    // Another program holds the clipboard first.
    const int64_t before = pb->changeCount();
    // Gives the first case a foreign owner to take the clipboard from; the later cases replace
    // content the bridge itself wrote.
    auto other = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "elsewhere");
    ASSERT_TRUE(waitForForeignChange(before));

    const auto received = folder.path() / "received.txt";
    std::ofstream(received) << "received";
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const auto image = folder.path() / "image.png";
    std::ofstream(image, std::ios::binary) << png;
    // The writes can finish later on the main queue, so each case brings its own test for when its
    // content has arrived.
    struct Case {
        const char* name;
        std::function<void()> write;
        std::function<bool()> landed;
    };
    const std::vector<Case> cases = {
        {"text",
         [&] {
             bridge->enqueueInboundClipboard("machine-r", T::plainText, Bytes{'t', 'e', 'x', 't'}, false);
         },
         [&] { return pb->string(T::plainText) == "text"; }},
        {"file offer",
         [&] {
             // Only the offer's description exists at this point, with no file behind it, so
             // arrival is judged by the installed offer number.
             bridge->receiveClipboardOffer("machine-r", 7, {{"one.txt", "public.plain-text", 3}});
         },
         [&] { return bridge->installedOfferID() == 7u; }},
        {"received file",
         [&] {
             bridge->handleBulkReceived({"machine-r", received, "public.plain-text"});
         },
         [&] { return pb->string(T::fileURL).value_or("").find("received.txt") != std::string::npos; }},
        {"image",
         [&] {
             // The same entry point as for the received file, but the image type makes the bytes
             // themselves appear on the pasteboard.
             bridge->handleBulkReceived({"machine-r", image, "public.png"});
         },
         [&] { return pb->data("public.png") == platform::PasteboardBytes(png.begin(), png.end()); }},
        {"notch drop",
         [&] { bridge->receiveNotchDropPayload("machine-r", 9, WireNotchDropKind::text, {'n'}); },
         [&] { return pb->string(T::plainText) == "n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)watcher.changes();
        c.write();
        ASSERT_TRUE(pasteboardPumpUntil([&] {
            live->drainMainQueue();
            return c.landed();
        }));
        // The discarded read before the write starts the count afresh, so this figure belongs to
        // one write. Clearing first and claiming afterwards would give 2.
        EXPECT_EQ(watcher.changes(), 1);
    }
    bridge.reset();
    live->shutDown();
}

}  // namespace
