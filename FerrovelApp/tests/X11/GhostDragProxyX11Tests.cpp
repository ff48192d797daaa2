// The ghost drag on a real X server: the proxy, wired as the drag owner wires it over a real registry,
// cache, staging store, coordinator and bulk receive registry, is launched at a seam point, presses
// into its panel with a marked XTest press and drags what a scripted source Mac answers from real
// files onto a foreign Qt program, while another client's XTest pointer plays the other Mac's pointer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QRasterWindow>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/RemoteDragProxy/GhostDragProxy.h"
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Process.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace ghostproxyx11 {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using representation_rigs::digestOf;
using representation_rigs::patternBytes;
using representation_rigs::peerStream;

// A bound, not a delay.
constexpr auto proxyBound = std::chrono::seconds(30);
const DragSessionID proxySession{0x5EA, 0x31};
// The manifest and the calls to end() carry the same session and generation.
constexpr uint64_t proxyGeneration = 2;
const MachineID sourceMac{"source-mac"};
// The seam point, inside the target's reach: the target covers (600, 100) to (900, 400).
constexpr Point seam{600, 400};
// The limit is inclusive: 262,144 bytes still go inline and 262,145 go by bulk.
constexpr int inlineLimit = 262'144;

// A file that cannot be opened reads as empty bytes, not as an error.
Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so a later read finds the whole content.
void writeAll(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The source Mac as the requests see it: each is answered on a thread of its own from a real file,
// inline up to 262,144 bytes, larger through bulk records fed to the real bulk receive registry.
class ScriptedSource {
public:
    ScriptedSource() : thread_([this] { run(); }) {}
    ~ScriptedSource() {
        {
            // The flag is set under the lock so that the worker cannot miss it between testing its
            // condition and going to sleep. Requests still queued are dropped, since the worker
            // looks at the flag before the queue.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // The worker reads the files, the registry and the bulk registry without the lock, so serve()
    // and attach() must be finished before the first request arrives. The tests serve, then build,
    // then launch.
    void serve(uint32_t itemID, fs::path file) { files_[itemID] = std::move(file); }
    void attach(std::shared_ptr<DragRepresentationProviderRegistry> registry,
                std::shared_ptr<DragBulkReceiveRegistry> bulk) {
        registry_ = std::move(registry);
        bulk_ = std::move(bulk);
    }
    // The handler only queues the request and returns, so the requester never waits for a file to
    // be read. It holds a bare pointer to this source, which is why TearDown lets the proxy go
    // before the source.
    DragRepresentationRequestHandler handler() {
        return [this](const DragRepresentationRequest& request) {
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(request);
            }
            changed_.notify_all();
        };
    }

private:
    void run() {
        // Incremented before use, so the first bulk transfer is 101 and no two transfers of one
        // source share a number.
        uint64_t transfer = 100;
        for (;;) {
            DragRepresentationRequest request;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;
                // The request is copied out and the lock released before any file is read, so new
                // requests can be queued during a long transfer.
                request = queue_.front();
                queue_.pop_front();
            }
            // The lookup is by item, not by representation: an item has one file whatever type is
            // asked for. An item that was not served is failed at once, so its request does not
            // stay open.
            const auto found = files_.find(request.itemID);
            if (found == files_.end()) {
                registry_->fail(request.requestID,
                                DragRepresentationProviderError(DragRepresentationProviderError::Kind::io));
                continue;
            }
            const Bytes bytes = readAll(found->second);
            if (bytes.size() <= inlineLimit) {
                registry_->completeInline(request.requestID, bytes);
                continue;
            }
            const uint64_t id = ++transfer;
            // The transfer has to be accepted, with its size and digest, before its first record
            // is fed in. Without a receiver, or if it is refused, the request is failed and no
            // record is sent.
            auto receiver = registry_->attachedReceiver(request.requestID);
            if (!receiver || !registry_->acceptProviderBulk(request.requestID, id, bytes.size(),
                                                            digestOf(bytes), receiver)) {
                registry_->fail(request.requestID,
                                DragRepresentationProviderError(DragRepresentationProviderError::Kind::io));
                continue;
            }
            for (const auto& record : peerStream(id, bytes, 256 * 1024))
                bulk_->handle(record, sourceMac);
        }
    }

    std::map<uint32_t, fs::path> files_;
    std::shared_ptr<DragRepresentationProviderRegistry> registry_;
    std::shared_ptr<DragBulkReceiveRegistry> bulk_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DragRepresentationRequest> queue_;
    bool stopping_ = false;
    // Declared last so that the mutex, the condition, the queue and the flag exist before the
    // thread starts using them.
    std::thread thread_;
};

// Size and digest are taken from the bytes themselves, so the file served for the item must hold
// exactly the same bytes as those passed here.
DragRepresentationDescriptor descriptorOf(uint32_t id, const char* uti, DragStorageClass storage,
                                          const Bytes& bytes,
                                          std::optional<std::string> filename = std::nullopt) {
    DragRepresentationDescriptor d;
    d.id = DragRepresentationID{id};
    d.uti = uti;
    d.storage = storage;
    d.declaredByteCount = bytes.size();
    d.sha256 = digestOf(bytes);
    d.suggestedFilename = std::move(filename);
    return d;
}

class GhostDragProxyX11 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        display = x11test::QtDisplay::get(&why);
        if (!display)
            GTEST_SKIP() << why;
        std::string failure;
        events = platform::X11EventSystem::open({display->name(), nullptr}, &failure);
        ASSERT_TRUE(events) << failure;
        dragSelection = platform::X11DragSelection::open(display->name());
        ASSERT_TRUE(dragSelection);
        // The factory stores this wakeup, so a strong pointer in it would make the factory keep
        // itself alive. The posted call locks the weak pointer again because it may run after the
        // factory is gone.
        const std::weak_ptr<platform::LiveDispatchQueueFactory> weak = queues;
        // Main queue work is run from Qt's event loop: the wakeup posts a queued call to the
        // application object, and that call drains the queue on the application's thread. This
        // also works while a nested loop, such as a drag's, is running.
        queues->setMainQueueWakeup([weak] {
            QMetaObject::invokeMethod(
                qApp,
                [weak] {
                    if (auto alive = weak.lock())
                        alive->drainMainQueue();
                },
                Qt::QueuedConnection);
        });
        bulk = DragBulkReceiveRegistry::make(
            16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
            [clock = queues->clock()] { return clock->uptimeNanos(); }, *queues);
        fs::create_directories(sourceFolder);
    }
    // The order matters: the monitor and the proxy stop first, then the source's thread is joined,
    // then the target and the coordinator's work end. The null checks are there because a skipped
    // or failed SetUp, or a test that made no monitor, also ends here.
    void TearDown() override {
        if (monitor)
            monitor->stop();
        proxy.reset();
        source.reset();
        target.reset();
        if (coordinator)
            coordinator->abandonAll();
        // The condition is never true, so this runs the event loop for the full 50 ms and lets
        // calls posted by the steps above finish while the queues still work.
        pump([] { return false; }, std::chrono::milliseconds(50));
        // Cleared before the shutdown so that the queues post no further calls to the application.
        queues->setMainQueueWakeup(nullptr);
        queues->shutDown();
    }

    const testsupport::QtEventPump pump{proxyBound};

    void startTarget(std::vector<std::string> arguments) {
        // The program's own path goes in front as its argv[0]; what the test passes follows it.
        arguments.insert(arguments.begin(), FERROVEL_DROP_TARGET);
        // The target is a separate process, so it is pointed at the test's display through its
        // environment. Waiting for its "ready" line keeps a drag from starting before it can take
        // one.
        target = testsupport::LineProcess::start(
            FERROVEL_DROP_TARGET, arguments,
            {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        ASSERT_TRUE(target);
        ASSERT_TRUE(
            target->waitForLine([](const std::string& line) { return line == "ready"; }, 0, proxyBound))
            << target->tail();
    }

    // The proxy over the live pieces, for the manifest; the source answers from the files served.
    void build(const DragManifest& dragManifest) {
        manifest = dragManifest;
        // The registry and the proxy share this one cache, so what the source delivers to the
        // registry is there for the proxy to hand out.
        auto cache = DragRepresentationCache::make();
        auto registry = DragRepresentationProviderRegistry::make(
            {manifest, cache, std::make_shared<SystemDragIDGenerator>(probe), bulk, sourceMac, nullptr,
             files});
        // Attached before the proxy gets the source's handler, because a request answered earlier
        // would find no registry.
        source->attach(registry, bulk);
        auto store = DragStagedFileStore::make(proxySession, probe, receiveFolder,
                                               temporary.path() / "CrossedDrops", files);
        coordinator = DropMaterializationCoordinator::make(
            {proxySession,
             probe,
             store,
             DropAdmissionController::make([] { return std::optional<uint64_t>(); }),
             nullptr,
             {},
             files},
            *queues);
        const NativeDragDisplay displays(events);
        GhostDragProxy::Parts parts;
        parts.cache = cache;
        parts.providerRegistry = registry;
        parts.hostAccess = probe;
        parts.requestHandler = source->handler();
        parts.iconRenderer = std::make_shared<SystemDragProxyIconRenderer>(probe);
        parts.inputPoster = std::make_shared<SystemSeamCaptureInputPoster>(probe, events);
        parts.pressPoster = std::make_shared<SystemDragProxyPressPoster>(probe, events);
        parts.hitTester = std::make_shared<SystemDragProxyHitTester>(
            probe, std::make_shared<SystemNativeDragWindowServer>());
        parts.landingSite = std::make_shared<SystemDragProxyLandingDescriber>(
            &platform::onScreenWindows, displays, static_cast<int64_t>(::getpid()));
        parts.panels = std::make_shared<SystemGhostDragPanelMaker>();
        parts.stagedFiles = store;
        parts.materializations = coordinator;
        // The stamp and the drag selection are the same objects the monitor is given in the
        // delivery test. That is how the ghost's drag can be told from a local one.
        parts.stamp = stamp;
        parts.dragPasteboard = dragSelection;
        parts.queues = queues;
        parts.mainDisplayHeight = [displays] { return mainDisplayHeight(displays); };
        parts.waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(
            RunLoopDragDeferredValueWaiter::live(queues->clock()));
        parts.files = files;
        parts.processRunner = std::make_shared<platform::ScriptedProcessRunner>();
        parts.valuePromiseQueue = ValueFilePromiseDelegate::makeSharedQueue();
        parts.receiveFolder = receiveFolder;
        proxy = GhostDragProxy::make(std::move(parts));
        // Only the policy is replaced; the rest of the acknowledgement goes back as the proxy
        // supplied it.
        auto acknowledgement = proxy->launchAcknowledgement();
        acknowledgement.policy = DragNativeLaunchAcknowledgementPolicy::nativeLaunch;
        proxy->setLaunchAcknowledgement(acknowledgement);
        proxy->setOnSessionBegan([this](const DragSessionID&, uint64_t) { began = true; });
        proxy->setOnSessionEnded(
            [this](const DragSessionID&, uint64_t, DragOperation operation, std::optional<Point> point) {
                // The ending is stored before the flag is raised. The driver thread reads only the
                // atomic flag, while the vector is left to the test's own thread.
                endings.push_back({operation, point});
                over = true;
            });
    }

    // Launches the ghost at the seam; once its drag began, `drive` plays the other Mac's pointer on a
    // thread of its own with the button held by the ghost's press, and the test waits for the end.
    void launchAndDrive(const std::function<void(x11test::XTestPointer&)>& drive) {
        proxy->prepare(manifest);
        proxy->activate(manifest);
        proxy->launch(seam);
        std::atomic<bool> driven{false};
        // The pointer needs a thread and an X connection of its own, because the test's thread is
        // busy with the event loop and the toolkit's drag loop while the drag runs.
        std::thread driver([&] {
            x11test::XTestPointer pointer(display->name());
            const auto deadline = Clock::now() + proxyBound;
            while (!began.load() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a flag, bounded
            pointer.moveTo(static_cast<int16_t>(seam.x), static_cast<int16_t>(seam.y));
            // If the drag never began, the driver skips the moves but still goes through the wait
            // below, which releases the button at its end.
            if (began.load())
                drive(pointer);
            // A drag that does not end within the bound is dropped where it is, so the test fails
            // rather than stays in the drag loop.
            const auto ends = Clock::now() + proxyBound;
            while (!over.load() && Clock::now() < ends)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a flag, bounded
            if (!over.load())
                pointer.button(false);
            driven = true;
        });
        // Both are needed: the driver may finish before the ending is reported, and the ending may
        // arrive while the driver is still running.
        const bool ended = pump([&] { return driven.load() && !endings.empty(); });
        // Joined before the assertion, which returns on failure; destroying a thread that is still
        // joinable would terminate the whole test program.
        driver.join();
        ASSERT_TRUE(ended) << "the ghost drag ended";
    }

    // Moves to the point in small steps, then about it until `until` holds or the bound passes.
    static void glide(x11test::XTestPointer& pointer, xcb_point_t to, const std::function<bool()>& until) {
        // When the bound passes, glide simply returns without reporting it; the caller carries on
        // and its later checks show the failure.
        const auto deadline = Clock::now() + proxyBound;
        while (Clock::now() < deadline) {
            const auto at = pointer.at();
            if (at.x == to.x && at.y == to.y) {
                // One pixel down and back keeps motion events coming while the pointer stays on
                // its point, so the drag goes on being processed until the condition holds.
                pointer.moveBy(0, 1);
                pointer.moveBy(0, -1);
                if (until())
                    return;
            } else {
                // Each axis moves at most 12 pixels a step. From the seam (600, 400) to (750, 250)
                // both need 150, which is twelve steps of 12 and a last one of 6. An axis that
                // arrives first gets 0 from then on.
                const int dx = std::clamp(to.x - at.x, -12, 12), dy = std::clamp(to.y - at.y, -12, 12);
                pointer.moveBy(static_cast<int16_t>(dx), static_cast<int16_t>(dy));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing the moves
        }
    }

    struct Ending {
        DragOperation operation;
        std::optional<Point> point;
    };

    const x11test::QtDisplay* display = nullptr;
    // Must stay above the two folders, whose initial values are built from its path.
    testsupport::TemporaryFolder temporary{"ferrovel-ghost-x11"};
    fs::path sourceFolder = temporary.path() / "Source";
    fs::path receiveFolder = temporary.path() / "Ferrovel";
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues =
        std::make_shared<platform::LiveDispatchQueueFactory>(2);
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::X11EventSystem> events;
    std::shared_ptr<platform::X11DragSelection> dragSelection;
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<DragBulkReceiveRegistry> bulk;
    std::unique_ptr<ScriptedSource> source = std::make_unique<ScriptedSource>();
    std::shared_ptr<DropMaterializationCoordinator> coordinator;
    std::shared_ptr<SystemDragActivityMonitor> monitor;
    std::unique_ptr<testsupport::LineProcess> target;
    DragManifest manifest;
    std::shared_ptr<GhostDragProxy> proxy;
    // Both flags are atomic because the proxy's callbacks set them while the driver thread polls
    // them.
    std::atomic<bool> began{false};
    std::atomic<bool> over{false};
    std::vector<Ending> endings;
};

// Whether the server's pointer has its first button down, as any client sees it.
bool firstButtonDown(const std::string& displayName) {
    // A fresh connection for each call, so the answer is the server's state and not something Qt
    // has cached.
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto* reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
    const bool down = reply && (reply->mask & XCB_BUTTON_MASK_1);
    std::free(reply);
    xcb_disconnect(connection);
    return down;
}

DragManifest manifestOf(std::vector<DragManifestItem> items) {
    DragManifest manifest;
    manifest.sessionID = proxySession;
    manifest.generation = proxyGeneration;
    manifest.sourceMachineID = sourceMac;
    // The count has to be read before the items are moved out of the vector two lines on.
    manifest.preview.itemCount = static_cast<uint16_t>(items.size());
    manifest.preview.primaryUTI = "public.data";
    manifest.items = std::move(items);
    return manifest;
}

}  // namespace

TEST_F(GhostDragProxyX11, TheHitTestFindsTheLaunchedPanelUnlessAWindowIsAboveIt) {
    // The panel gets an empty owner: this test is about where its window is found, not about a
    // drag.
    GhostDragView panel{std::weak_ptr<GhostDragViewOwning>()};
    const double height = mainDisplayHeight(NativeDragDisplay(events));
    ASSERT_EQ(height, 800);
    // The seam is measured from the top and the panel's origin from the bottom. On a display 800
    // high, 400 from the top is also 400 from the bottom, so the numbers stay the same here.
    const Point appKit = flippedAgainstMainDisplay(seam, height);
    panel.setFrameOrigin({appKit.x - GhostDragPanel::side / 2, appKit.y - GhostDragPanel::side / 2});
    panel.setIgnoresMouseEvents(false);
    panel.orderFrontRegardless();
    // Showing a window is asynchronous on X, so the hit test has to wait until the panel is
    // exposed.
    ASSERT_TRUE(pump([&] { return panel.isExposed(); }));
    SystemDragProxyHitTester tester(probe, std::make_shared<SystemNativeDragWindowServer>());
    EXPECT_EQ(tester.windowNumber(appKit), std::optional<uint64_t>(panel.windowNumber()));
    // With a side of 134 the corner lies at 600 - 67 = 533 and 400 - 67 = 333.
    EXPECT_EQ(panel.geometry(), QRect(533, 333, 134, 134)) << "centred on the seam point";

    {
        QRasterWindow above;
        // Bypassing the window manager lets the window keep its exact place and its position on
        // top.
        above.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint |
                       Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
        // Covers 560 to 639 across and 360 to 439 down, so the seam point (600, 400) is inside
        // both this window and the panel, and only the stacking decides.
        above.setGeometry(560, 360, 80, 80);
        above.show();
        above.raise();
        ASSERT_TRUE(pump([&] { return above.isExposed(); }));
        EXPECT_EQ(tester.windowNumber(appKit), std::optional<uint64_t>(above.winId()));
    }
    // Ignoring the pointer again, the panel is not where the seam point goes.
    ASSERT_TRUE(
        pump([&] { return tester.windowNumber(appKit) == std::optional<uint64_t>(panel.windowNumber()); }));
    panel.setIgnoresMouseEvents(true);
    EXPECT_NE(tester.windowNumber(appKit), std::optional<uint64_t>(panel.windowNumber()));
    panel.orderOut();
}

TEST_F(GhostDragProxyX11, AGhostDropDeliversAFileATextAndAPictureIntoAnotherProgram) {
    testsupport::TraceCapture capture;
    startTarget({"formats", "text/plain", "text/uri-list"});
    // The source Mac's files: 20 MiB by bulk transfer, a 3 KiB text and a PNG inline.
    const Bytes big = patternBytes(20 * 1024 * 1024);
    Bytes text(3 * 1024);
    // The phrase has 14 characters, so the remainder leaves out its closing zero byte. 3,072 bytes
    // hold it 219 times and then "crossi", so a text cut short or shifted would not compare equal.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>("crossing text "[i % 14]);
    QImage drawn(40, 30, QImage::Format_ARGB32);
    drawn.fill(QColor(20, 120, 200));
    drawn.setPixelColor(3, 4, Qt::yellow);
    ASSERT_TRUE(drawn.save(QString::fromStdString((sourceFolder / "picture.png").string()), "PNG"));
    // Read back from the saved file because the size and digest must describe the encoded PNG, not
    // the pixels.
    const Bytes picture = readAll(sourceFolder / "picture.png");
    ASSERT_GT(picture.size(), 8u);
    writeAll(sourceFolder / "big.bin", big);
    writeAll(sourceFolder / "text.txt", text);
    // The numbers must match the item numbers in the manifest below, since the source looks files
    // up by item. The representation number is 1 in all three items.
    source->serve(1, sourceFolder / "big.bin");
    source->serve(2, sourceFolder / "text.txt");
    source->serve(3, sourceFolder / "picture.png");
    build(manifestOf({
        DragManifestItem{1,
                         std::string("Big.bin"),
                         {descriptorOf(1, "public.data", DragStorageClass::promisedFile, big, "Big.bin")}},
        DragManifestItem{2,
                         std::nullopt,
                         {descriptorOf(1, "public.utf8-plain-text", DragStorageClass::boundedValue, text)}},
        DragManifestItem{3,
                         std::string("Picture.png"),
                         {descriptorOf(1, "public.png", DragStorageClass::boundedValue, picture)}},
    }));

    // This Mac's drag monitor watches too: the ghost's drag is not a local drag.
    std::vector<DragActivityReport> reports;
    monitor = SystemDragActivityMonitor::make(
        {events, dragSelection, stamp, NativeDragCaptureInterlock::make(), queues, queues->clock(), false});
    monitor->setOnEvent([&](const DragActivityReport& report) { reports.push_back(report); });
    monitor->start();
    ASSERT_TRUE(monitor->isStarted());

    const xcb_point_t drop{750, 250};
    // Remembers how much the target had already printed, so that only lines caused by this drag
    // are looked at.
    const size_t from = target->lines().size();
    launchAndDrive([&](x11test::XTestPointer& pointer) {
        // Each try waits up to 10 ms for the target to say "over" and then nudges the pointer
        // again. The button is let go after that line, so the drop does not come before the target
        // has noticed the drag.
        glide(pointer, drop, [&] {
            return target
                ->waitForLine([](const std::string& line) { return line == "over"; }, from,
                              std::chrono::milliseconds(10))
                .has_value();
        });
        pointer.button(false);
    });
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].operation, DragOperation::copy);
    EXPECT_EQ(endings[0].point, (Point{static_cast<double>(drop.x), static_cast<double>(drop.y)}));

    // The target reads after the drag loop returned: the answers come from what outlived it.
    std::optional<size_t> dropped;
    // Polled through the pump in waits of 1 ms instead of one long wait: this process has to keep
    // running its event loop to answer the target's reads.
    ASSERT_TRUE(pump([&] {
        dropped = target->waitForLine([](const std::string& line) { return line == "dropped"; }, from,
                                      std::chrono::milliseconds(1));
        return dropped.has_value();
    })) << target->tail();
    std::map<std::string, QByteArray> read;
    const auto lines = target->lines();
    for (size_t i = from; i < *dropped; ++i) {
        const std::string& line = lines.at(i);
        if (line.rfind("read ", 0) != 0)
            continue;
        // A line has the form "read", type, hex. In "read text/plain 63726f" the type starts at 5
        // and the next space is at 15, which gives "text/plain" and the bytes "cro".
        const size_t space = line.find(' ', 5);
        read[line.substr(5, space - 5)] =
            QByteArray::fromHex(QByteArray::fromStdString(line.substr(space + 1)));
    }
    EXPECT_EQ(read["text/plain"],
              QByteArray(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size())));
    // A URI list ends its lines with CRLF, so the empty part after the last one is skipped. Two
    // entries are expected because the text item travels as text/plain and not as a file.
    const QStringList uris = QString::fromUtf8(read["text/uri-list"]).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(uris.size(), 2) << read["text/uri-list"].toStdString();
    const fs::path landedBig = QUrl(uris[0]).toLocalFile().toStdString();
    const fs::path landedPicture = QUrl(uris[1]).toLocalFile().toStdString();
    // A promised file lands in the receive folder, in a subfolder named after the session, under
    // the name from its manifest item.
    EXPECT_EQ(landedBig, receiveFolder / dragSessionHex(proxySession) / "Big.bin");
    EXPECT_EQ(landedPicture.filename(), "Picture.png");
    EXPECT_EQ(digestOf(readAll(landedBig)), digestOf(big)) << "byte-identical";
    EXPECT_EQ(fs::file_size(landedBig), big.size());
    EXPECT_TRUE(readAll(landedPicture) == picture);

    // Nothing here took the ghost's drag for one of this Mac's own.
    pump([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(reports.empty()) << reports.size() << " drag reports";
    EXPECT_TRUE(stamp->owns(dragSelection->changeCount())) << "the board is the ghost's";

    // A turn later the trace says where the drop landed: the target's window, not ours.
    std::string landing;
    // The landing line is written only after the drop, so the captured trace is searched again on
    // each turn until it appears.
    ASSERT_TRUE(pump([&] {
        for (const auto& line : capture.messages(GhostDragProxy::traceCategory))
            if (line.rfind("drop landed over ", 0) == 0)
                landing = line;
        return !landing.empty();
    }));
    EXPECT_NE(landing.find("drop-target"), std::string::npos) << landing;
    EXPECT_EQ(landing.find("FerrovelApp"), std::string::npos) << landing;
    EXPECT_TRUE(capture.has("ghost launched from a real press at the seam"));
    EXPECT_TRUE(capture.has("ghost board items=3 types=[\"text/uri-list\", \"text/plain\""));
}

// No target is started here, and the drop point (200, 650) is well away from the place where one
// would be.
TEST_F(GhostDragProxyX11, ADropOnTheBareRootIsNoneAndLetsTheSessionsPromisesGo) {
    const Bytes bytes = patternBytes(4096);
    writeAll(sourceFolder / "file.bin", bytes);
    source->serve(1, sourceFolder / "file.bin");
    build(manifestOf(
        {DragManifestItem{1,
                          std::string("File.bin"),
                          {descriptorOf(1, "public.data", DragStorageClass::promisedFile, bytes)}}}));
    launchAndDrive([&](x11test::XTestPointer& pointer) {
        // The condition is true at once, so the glide ends after the first nudge at the drop point
        // and the button is released there. The 400 pixels across take 34 steps, and the 250 down
        // are done after 21.
        glide(pointer, {200, 650}, [] { return true; });
        pointer.button(false);
    });
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].operation, DragOperation::none);
    EXPECT_EQ(endings[0].point, (Point{200, 650}));
    EXPECT_EQ(proxy->promiseLifetimes()->count(), 0u);
    EXPECT_EQ(proxy->launchPhase(), DragProxyLaunchPhase::retired);
    // This is the folder in which the delivery test finds its promised file, so its absence shows
    // that the promise was never fulfilled.
    EXPECT_FALSE(fs::exists(receiveFolder / dragSessionHex(proxySession))) << "nothing was written";
}

TEST_F(GhostDragProxyX11, EndDuringTheDragLoopCancelsItWithNone) {
    const Bytes bytes = patternBytes(64);
    writeAll(sourceFolder / "text.txt", bytes);
    source->serve(1, sourceFolder / "text.txt");
    build(manifestOf({DragManifestItem{
        1,
        std::nullopt,
        {descriptorOf(1, "public.utf8-plain-text", DragStorageClass::boundedValue, bytes)}}}));
    std::atomic<bool> endPosted{false};
    launchAndDrive([&](x11test::XTestPointer& pointer) {
        glide(pointer, {420, 420}, [] { return true; });
        // The owner retires the ghost while the toolkit's drag loop runs.
        queues->mainQueue()->async([this] {
            proxy->setOnSessionBegan(nullptr);
            proxy->end(proxySession, proxyGeneration, false);
            // The repeated call must change nothing: exactly one ending is expected below.
            proxy->end(proxySession, proxyGeneration, false);
        });
        // Says only that the call was posted. That it ran is shown by the ending and by the
        // retired phase.
        endPosted = true;
    });
    EXPECT_TRUE(endPosted.load());
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].operation, DragOperation::none);
    EXPECT_EQ(proxy->launchPhase(), DragProxyLaunchPhase::retired);
    // The driver releases the button only when the drag outlasts its bound, so a button still down
    // shows that end() finished the drag.
    EXPECT_TRUE(firstButtonDown(display->name())) << "Escape ended it, not a release";
    // The other Mac's button is still down; it lets go once the drag is over.
    x11test::XTestPointer(display->name()).button(false);
}

}  // namespace ghostproxyx11
}  // namespace ferrovel
