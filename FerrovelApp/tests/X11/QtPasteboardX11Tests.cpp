#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Clipboard/LazyFileItem.h"
#include "FerrovelApp/Clipboard/PasteboardAdapter.h"
#include "FerrovelApp/Clipboard/PasteboardChangeObserver.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/ManagedClipboardBridge.h"
#include "FerrovelApp/tests/RecordingClipboardManager.h"
#include "FerrovelApp/tests/X11/ClipboardTools.h"
#include "FerrovelApp/tests/X11/XcbSelectionOwner.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "platform/AppKit/QtPasteboard.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/ProcessRunner.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using namespace ferrovel::x11test;
namespace T = platform::PasteboardType;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the GUI thread's events until the condition holds or the bound passes.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The window owning the CLIPBOARD selection, asked of the server on the GUI's own connection.
xcb_window_t clipboardOwner() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const xcb_window_t window = owner ? owner->owner : XCB_NONE;
    std::free(atom);
    std::free(owner);
    return window;
}

class QtPasteboardX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!XvfbDisplay::available() || ::access("/usr/bin/xclip", X_OK) != 0 ||
            ::access("/usr/bin/xsel", X_OK) != 0)
            return;
        server_ = std::make_unique<std::optional<XvfbDisplay>>(XvfbDisplay::start());
        if (!*server_)
            return;
        display_ = new testsupport::ScopedEnv("DISPLAY", (*server_)->name());
        platform_ = new testsupport::ScopedEnv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "FerrovelAppX11Tests";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
        delete platform_;
        delete display_;
        if (server_ && *server_)
            (*server_)->stop();
        server_.reset();
    }
    void SetUp() override {
        if (!app_)
            GTEST_SKIP() << "needs Xvfb, xclip and xsel";
        pb = std::make_shared<platform::QtPasteboard>(QGuiApplication::clipboard());
    }
    void TearDown() override {
        if (pb)
            pb->stop();
    }

    // Runs a clipboard tool to its end while the GUI thread keeps serving the clipboard.
    platform::ProcessResult run(std::vector<std::string> argv, std::string input = {}) {
        platform::ProcessResult result;
        std::atomic<bool> done{false};
        std::thread tool([&] {
            platform::ProcessOptions options;
            options.stdinBytes = std::move(input);
            options.timeout = std::chrono::seconds(10);
            options.environment["DISPLAY"] = (*server_)->name();
            result = platform::LiveProcessRunner().run(std::move(argv), options);
            done = true;
        });
        pumpUntil([&] { return done.load(); }, std::chrono::seconds(15));
        tool.join();
        return result;
    }

    // A program that copies and keeps owning the clipboard until another takes it or the test ends.
    std::unique_ptr<ForeignCopy> copyWith(std::vector<std::string> argv, std::string input) {
        return x11test::copyWith((*server_)->name(), std::move(argv), std::move(input));
    }
    // Another program's copy has arrived: counted, and its content readable (the previous owner's
    // exit is a change too, to an empty clipboard).
    bool waitForForeignChange(int64_t before) {
        return pumpUntil([&] {
            return pb->changeCount() > before && !QGuiApplication::clipboard()->ownsClipboard() &&
                   pb->types();
        });
    }

    std::shared_ptr<platform::QtPasteboard> pb;
    static inline std::unique_ptr<std::optional<XvfbDisplay>> server_;
    static inline testsupport::ScopedEnv* display_ = nullptr;
    static inline testsupport::ScopedEnv* platform_ = nullptr;
    static inline QGuiApplication* app_ = nullptr;
};

TEST_F(QtPasteboardX11, TextCopiedByOtherProgramsIsReadWithANewCount) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> tools = {
        {"xclip", {"xclip", "-selection", "clipboard", "-i", "-quiet"}},
        {"xsel", {"xsel", "-b", "-i", "-n"}},
    };
    for (const auto& [name, argv] : tools) {
        SCOPED_TRACE(name);
        const std::string text = std::string("copied by ") + name + " \xe2\x9c\x93";
        const int64_t before = pb->changeCount();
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
    const int64_t before = pb->changeCount();
    ASSERT_TRUE(pb->setString(text, T::plainText));
    EXPECT_GT(pb->changeCount(), before);  // counted before it is read
    ASSERT_TRUE(pb->setString("{\\rtf1 ours}", T::rtf));
    ASSERT_TRUE(pb->setString("<b>ours</b>", T::html));
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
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
    const std::string display = (*server_)->name();
    const uint32_t earlier = XcbSelectionOwner::serverTime(display);
    ASSERT_NE(earlier, 0u);
    // The other program's copy must be stamped later than anything Qt has seen so far.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (XcbSelectionOwner::serverTime(display) <= earlier)
        ASSERT_LT(Clock::now(), deadline) << "the server's clock did not move";
    XcbSelectionOwner foreign(display, {{"UTF8_STRING", "theirs"}});
    ASSERT_TRUE(foreign.owning());

    ASSERT_TRUE(pb->setString("ours", T::plainText));  // before Qt has seen the other copy
    ASSERT_TRUE(pumpUntil([&] { return !foreign.ownsNow(); }));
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
    XcbSelectionOwner owner((*server_)->name(), {{"UTF8_STRING", "rich \xe2\x9c\x93"},
                                                 {"text/rtf", "{\\rtf1 rich}"},
                                                 {"text/html", "<i>rich</i>"},
                                                 {"x-kde-passwordManagerHint", "secret"}});
    ASSERT_TRUE(owner.owning());
    ASSERT_TRUE(waitForForeignChange(before));
    PasteboardAdapter adapter(pb);
    auto bundle = adapter.readRichBundle();
    ASSERT_TRUE(bundle);
    ASSERT_EQ(bundle->representations().size(), 3u);
    EXPECT_EQ(bundle->representations()[0].data, Bytes({'r', 'i', 'c', 'h', ' ', 0xe2, 0x9c, 0x93}));
    EXPECT_EQ(bundle->representations()[2].data,
              Bytes({'<', 'i', '>', 'r', 'i', 'c', 'h', '<', '/', 'i', '>'}));
    EXPECT_TRUE(adapter.isConcealed());
    EXPECT_TRUE(adapter.hasRichText());
}

TEST_F(QtPasteboardX11, LazyItemsPullOnlyWhenTheFileListIsPasted) {
    platform::LiveDispatchQueueFactory live(1);
    auto peer = live.makeQueue("test.peer");
    testsupport::TemporaryFolder folder;
    const auto landed = folder.path() / "landed file.txt";
    auto registry = std::make_shared<LazyPullRegistry>();
    std::atomic<int> requests{0};
    std::atomic<bool> lands{true};
    auto offer = [&](uint64_t offerID) {
        auto provider = LazyFileProvider::make(
            {offerID, 0}, registry,
            [&, offerID](uint64_t, int64_t) {
                ++requests;
                if (lands)  // the peer's file lands from the session's queue a little later
                    peer->asyncAfter(300'000'000, [&, offerID] { registry->resolve({offerID, 0}, landed); });
            },
            LazyFileProvider::defaultLocalBackstopSeconds, true, LazyFileProvider::blockingWait(),
            [&] { return live.isMainThread(); });
        pb->clearContents();
        pb->writeObjects({makeLazyFileItem(provider)});
        // A claim the server refused is made again from the event loop: wait until one holds.
        ASSERT_TRUE(pumpUntil([] { return clipboardOwner() != XCB_NONE; }));
    };

    offer(1);
    auto targets = run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
    EXPECT_NE(targets.standardOutput.find("text/uri-list"), std::string::npos)
        << targets.standardOutput << targets.standardError;
    (void)run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(requests, 0);

    auto pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(pasted.standardOutput, fileURLString(landed) + "\r\n");

    lands = false;
    offer(2);
    const auto start = Clock::now();
    pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(pasted.standardOutput, "");
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));

    // Stopped, the pasteboard gives up its lazy items and the providers answer nothing.
    pb->stop();
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsClipboard());
    live.shutDown();
}

// Two Macs over their real managers on pinned TLS loopback: A's bridge on this display's clipboard,
// B's on an in-memory pasteboard (one process holds one Qt clipboard), B on a main queue of its own so
// that it serves while this thread waits in a paste. Every bulk connection runs through a relay a
// test can pause.
struct PullingMacs {
    struct Source {
        std::string name;
        std::string bytes;
    };

    managertest::ManagerHarness h{true};
    testsupport::TemporaryFolder folder;
    std::shared_ptr<platform::LiveDispatchQueueFactory> bQueues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::thread bLoop;
    std::mutex relaysMutex;
    std::vector<std::unique_ptr<testsupport::TcpRelay>> relays;
    std::atomic<bool> paused{false};
    cliptest::ManagedBridge a;
    cliptest::ManagedBridge b;
    std::shared_ptr<platform::InMemoryPasteboard> bPasteboard =
        std::make_shared<platform::InMemoryPasteboard>();
    std::shared_ptr<ClipboardBridge> aBridge;
    std::shared_ptr<ClipboardBridge> bBridge;

    explicit PullingMacs(std::shared_ptr<platform::QtPasteboard> aPasteboard) {
        bLoop = std::thread([this] { bQueues->runMainLoop(); });
        for (size_t mac = 0; mac < 2; ++mac)
            h.macs[mac].network->routeTcp([this, port = h.macs[1 - mac].port()](
                                              const platform::NetworkEndpoint&,
                                              size_t index) -> std::optional<platform::NetworkEndpoint> {
                if (index == 0)
                    return std::nullopt;  // the control connection goes direct
                auto relay = std::make_unique<testsupport::TcpRelay>(port);
                if (paused)
                    relay->pause();
                auto endpoint = platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port());
                std::lock_guard lock(relaysMutex);
                relays.push_back(std::move(relay));
                return endpoint;
            });
        a = cliptest::makeManagedBridge(h.a(), std::move(aPasteboard), h.live, folder.path() / "a");
        b = cliptest::makeManagedBridge(h.b(), bPasteboard, bQueues, folder.path() / "b");
        aBridge = a.bridge;
        bBridge = b.bridge;
    }
    ~PullingMacs() {
        bQueues->stopMainLoop();
        bLoop.join();
        aBridge.reset();
        bBridge.reset();
        a.bridge.reset();
        b.bridge.reset();
        h.live->drainMainQueue();
        h.shutDown();
        bQueues->shutDown();
    }

    void setPaused(bool pause) {
        paused = pause;
        std::lock_guard lock(relaysMutex);
        for (auto& relay : relays)
            pause ? relay->pause() : relay->resume();
    }
    bool pumpFor(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
        return pumpUntil(
            [&] {
                h.live->drainMainQueue();
                return condition();
            },
            bound);
    }
    // B copies the files (of the given sizes, patterned bytes) and A installs B's offer.
    std::vector<Source> copyOnB(const std::vector<std::pair<std::string, size_t>>& files) {
        std::vector<Source> sources;
        std::string list;
        for (const auto& [name, size] : files) {
            const auto path = folder.path() / name;
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i * 131 + size) % 251);
            std::ofstream(path, std::ios::binary) << bytes;
            sources.push_back({name, bytes});
            list += fileURLString(path) + "\r\n";
        }
        const auto before = aBridge->installedOfferID();
        bPasteboard->copyFromElsewhere(
            {{{T::fileURL, platform::PasteboardBytes(list.begin(), list.end())}}, {}, nullptr});
        bQueues->mainQueue()->async([this] { bBridge->pollTick(); });
        EXPECT_TRUE(pumpFor(
            [&] {
                return aBridge->installedOfferID() && aBridge->installedOfferID() != before &&
                       clipboardOwner() != XCB_NONE;
            },
            std::chrono::seconds(15)));
        return sources;
    }
    std::optional<fs::path> landed(int64_t index) {
        return aBridge->lazyPullRegistry()->cachedResult({aBridge->installedOfferID().value_or(0), index});
    }
    bool rowListed(const std::string& id) {
        const auto& active = a.rows->active();
        return std::any_of(active.begin(), active.end(),
                           [&](const PullTransferRow& r) { return r.id == id; });
    }
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// B offers three copied files. A text paste pulls nothing; a paste of the file list answers the two
// small ones (pulled as soon as the offer arrived) and starts the large one; once all three have
// landed, the clipboard holds the files themselves.
TEST_F(QtPasteboardX11, OfferedFilesArePulledWhenAProgramPastesTheFileList) {
    PullingMacs macs(pb);
    ASSERT_TRUE(macs.h.linkUp(macs.h.a(), macs.h.b()));
    auto sources = macs.copyOnB({{"one.bin", 1 << 20}, {"large file.bin", 10 << 20}, {"small.txt", 100}});
    const uint64_t offerID = macs.aBridge->installedOfferID().value_or(0);

    auto text = run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(text.standardOutput, "");
    macs.h.live->drainMainQueue();
    EXPECT_FALSE(macs.rowListed(ClipboardBridge::pullRowID(offerID, 1)))
        << "a text paste pulled the large file";

    auto pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    const auto first = macs.landed(0);
    const auto third = macs.landed(2);
    ASSERT_TRUE(first && third) << pasted.standardOutput << pasted.standardError;
    EXPECT_EQ(pasted.standardOutput, fileURLString(*first) + "\r\n" + fileURLString(*third) + "\r\n");
    EXPECT_EQ(PullingMacs::contents(*first), sources[0].bytes);
    EXPECT_EQ(PullingMacs::contents(*third), sources[2].bytes);

    auto gnome = run({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"});
    // The large file joins the list only once it has landed.
    const std::string head = "copy\n" + fileURLString(*first) + "\n";
    const auto large = macs.landed(1);
    EXPECT_TRUE(
        gnome.standardOutput == head + fileURLString(*third) ||
        (large && gnome.standardOutput == head + fileURLString(*large) + "\n" + fileURLString(*third)))
        << gnome.standardOutput;

    ASSERT_TRUE(macs.pumpFor([&] { return !macs.aBridge->installedOfferID(); }, std::chrono::seconds(30)));
    pasted = run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
    auto paths = PasteboardAdapter::filePathsInURIList(
        Bytes(pasted.standardOutput.begin(), pasted.standardOutput.end()));
    ASSERT_TRUE(paths && paths->size() == 3) << pasted.standardOutput;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fs::path((*paths)[i]).filename(), sources[i].name);
        EXPECT_EQ(PullingMacs::contents((*paths)[i]), sources[i].bytes) << sources[i].name;
    }
    EXPECT_EQ(macs.aBridge->pullTimeoutState()->armedCount(), 0u);
}

// Text copied on A while a large pulled file is still on its way: once it lands it is kept in the
// receive folder, under a name of its own beside a file of the same name, and the text stays.
TEST_F(QtPasteboardX11, ALargeFileLandingAfterAnotherCopyIsRescued) {
    PullingMacs macs(pb);
    ASSERT_TRUE(macs.h.linkUp(macs.h.a(), macs.h.b()));
    std::vector<fs::path> rescued;
    macs.aBridge->setOnPullRescued([&](const std::vector<fs::path>& urls) { rescued = urls; });
    const auto receive = macs.folder.path() / "a" / "Received";
    fs::create_directories(receive);
    std::ofstream(receive / "movie.mov") << "already here";
    auto sources = macs.copyOnB({{"movie.mov", 12 << 20}});

    macs.setPaused(true);
    (void)run({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});  // starts the pull
    const int64_t before = pb->changeCount();
    auto copy = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "meanwhile");
    ASSERT_TRUE(waitForForeignChange(before));
    macs.setPaused(false);

    ASSERT_TRUE(macs.pumpFor([&] { return !rescued.empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(rescued, std::vector<fs::path>{receive / "movie (1).mov"});
    EXPECT_EQ(PullingMacs::contents(receive / "movie (1).mov"), sources[0].bytes);
    EXPECT_EQ(PullingMacs::contents(receive / "movie.mov"), "already here");
    EXPECT_EQ(run({"xclip", "-selection", "clipboard", "-o"}).standardOutput, "meanwhile");
}

TEST_F(QtPasteboardX11, TheChangeHookSeesForeignCopies) {
    platform::LiveDispatchQueueFactory live(1);
    auto observer = PasteboardChangeObserver::make(live.mainQueue());
    std::atomic<int> changes{0};
    ASSERT_TRUE(observer->install(*pb, [&] { ++changes; }));
    auto copy = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "hooked");
    EXPECT_TRUE(pumpUntil([&] {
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
    services.files = std::make_shared<platform::PosixFileCalls>();
    services.changeObserver = PasteboardChangeObserver::make(live->mainQueue());
    services.pullTimeoutScheduler = std::make_shared<SystemPullTimeoutScheduler>(*live);
    services.secureInputActive = [] { return false; };
    services.bundleStagingFolder = folder.path();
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
    bridge->pollLoop()->stop();

    auto copy = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet"}, "copied \xe2\x9c\x93");
    auto sentPlain = [&] {
        std::vector<std::string> plain;
        for (const auto& sent : manager->bundles())
            plain.emplace_back(sent.bundle.representations().at(0).data.begin(),
                               sent.bundle.representations().at(0).data.end());
        return plain;
    };
    EXPECT_TRUE(pumpUntil([&] {
        live->drainMainQueue();
        return !sentPlain().empty();
    }));
    EXPECT_EQ(sentPlain(), std::vector<std::string>{"copied \xe2\x9c\x93"});
    auto pumpFor = [&](const std::function<bool()>& condition) {
        return pumpUntil([&] {
            live->drainMainQueue();
            return condition();
        });
    };

    // The password copy is skipped: the rich copy after it is the next bundle.
    {
        XcbSelectionOwner secret((*server_)->name(),
                                 {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
        ASSERT_TRUE(secret.owning());
        ASSERT_TRUE(pumpFor([&] { return pb->string(T::plainText) == "hunter2"; }));
        XcbSelectionOwner rich(
            (*server_)->name(),
            {{"UTF8_STRING", "rich"}, {"text/rtf", "{\\rtf1 rich}"}, {"text/html", "<i>rich</i>"}});
        ASSERT_TRUE(rich.owning());
        ASSERT_TRUE(pumpFor([&] { return manager->bundles().size() == 2; }));
        EXPECT_EQ(sentPlain().back(), "rich");
        EXPECT_EQ(manager->bundles().back().bundle.representations().size(), 3u);
    }

    const auto one = folder.path() / "one.txt";
    const auto two = folder.path() / "two.png";
    std::ofstream(one) << "1";
    std::ofstream(two) << "22";
    auto files = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "text/uri-list"},
                          fileURLString(one) + "\r\n" + fileURLString(two) + "\r\n");
    ASSERT_TRUE(pumpFor([&] { return manager->offers().size() == 1; }));
    EXPECT_EQ(manager->offers()[0].second,
              (std::vector<WireClipboardFileMeta>{{"one.txt", "public.plain-text", 1},
                                                  {"two.png", "public.png", 2}}));

    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    auto image = copyWith({"xclip", "-selection", "clipboard", "-i", "-quiet", "-t", "image/png"}, png);
    ASSERT_TRUE(pumpFor([&] { return manager->fileBatches().size() == 1; }));
    const auto staged = manager->fileBatches()[0].at(0);
    EXPECT_EQ(staged.parent_path(), staging->path());
    EXPECT_EQ(staged.extension(), ".png");
    std::ifstream in(staged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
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
    ASSERT_TRUE(pumpFor([&] { return pb->string(T::plainText) == "text"; }));
    EXPECT_EQ(run({"xsel", "-b", "-o"}).standardOutput, "text");
    bridge->pollTick();
    live->drainMainQueue();
    EXPECT_EQ(manager->bundles().size(), 2u) << "a peer's copy went back out";
    EXPECT_EQ(scheduler->delays(), std::vector<double>{10});
    bridge.reset();
    live->shutDown();
}

}  // namespace
