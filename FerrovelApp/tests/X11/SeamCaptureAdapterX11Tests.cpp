// The seam capture of a real drag: a foreign Qt program drags two files with the button held on the
// server's own pointer device and stops at the right edge; the adapter probes the drag selection, puts
// its column at the seam, brings the drag in, ends it with the tagged Escape and hands what the drag
// carried to the real payload vault, whose manifest must measure the files as python does.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureCursorLocator.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/ProcessRunner.h"
#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace seamcaptureadapterx11 {
namespace {

constexpr auto adapterBound = std::chrono::seconds(30);

using Event = NativeDragGateDiagnosticEvent;

std::string adapterHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// Length and SHA-256 of the file, as python's hashlib reads them.
std::string oracle(const std::filesystem::path& path) {
    const auto result = platform::runProcess(
        {"python3", "-c",
         "import hashlib,sys\nb=open(sys.argv[1],'rb').read()\nprint(len(b), hashlib.sha256(b).hexdigest())\n",
         path.string()});
    EXPECT_TRUE(result.succeeded()) << result.error << result.standardError;
    return result.standardOutput;
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SeamCaptureAdapterX11, ARealDragOfTwoFilesIsCapturedAtTheSeamAndMeasuredByTheVault) {
    std::string why;
    const auto* display = x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    testsupport::TemporaryFolder folder;
    const auto random = folder.path() / "random.bin";
    const auto note = folder.path() / "note one \xc3\xbc.txt";
    {
        std::mt19937_64 generator(std::random_device{}());
        std::string bytes(1 << 20, '\0');
        for (auto& byte : bytes)
            byte = static_cast<char>(generator());
        std::ofstream(random, std::ios::binary) << bytes;
        std::ofstream(note, std::ios::binary) << "a note \xe2\x80\x94 with a dash\n";
    }
    const std::string randomBefore = contentsOf(random), noteBefore = contentsOf(note);

    std::string failure;
    std::shared_ptr<platform::X11EventSystem> events =
        platform::X11EventSystem::open({display->name(), nullptr}, &failure);
    ASSERT_TRUE(events) << failure;
    std::shared_ptr<platform::X11DragSelection> dragSelection = platform::X11DragSelection::open(display->name());
    ASSERT_TRUE(dragSelection);
    x11test::X11Hardware hardware(display->name());
    ASSERT_TRUE(hardware.ready());

    auto source =
        x11test::startDragSource(display->name(), {"files", random.string(), note.string()}, adapterBound);
    ASSERT_TRUE(source) << "the drag source did not start";

    auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    const testsupport::QtEventPump pump{adapterBound, [&] { queues->drainMainQueue(); }};

    // The real vault over a staging root of the test's own.
    auto access = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto files = std::make_shared<platform::PosixFileCalls>();
    const auto stagingRoot = folder.path() / "staging";
    auto staging = std::make_shared<SystemDragStagingFileSystem>(
        access, files, std::make_shared<platform::LiveProcessRunner>(), std::make_shared<platform::SystemClock>(),
        [stagingRoot] { return platform::PrivateFolder::openOrCreate(stagingRoot); });
    auto vault = SystemDragPayloadVault::make(access, staging, std::make_shared<SystemMonotonicDragClock>(access, queues->clock()),
                                              DragSourceOriginLedger::make(DragFilesystemIdentityProbes::standard(files)),
                                              *queues);

    std::vector<Event> reported;
    AppKitSeamCaptureAdapter::Parts parts;
    parts.hostAccess = access;
    parts.cursorLocator = std::make_shared<SystemSeamCaptureCursorLocator>(access, events);
    parts.inputPoster = std::make_shared<SystemSeamCaptureInputPoster>(access, events);
    parts.hitTestHostAccess = access;
    parts.vault = vault;
    parts.diagnostics = std::make_shared<SystemNativeDragGateDiagnosticReporter>(
        [&](const Event& event) { reported.push_back(event); });
    parts.dragPasteboard = std::make_shared<SystemSeamCaptureDragPasteboard>(dragSelection);
    parts.directFiles = {files, nullptr, {queues, queues->clock(), [] { qtMainLoopTurn(); }}};
    parts.panels = std::make_shared<SystemSeamCapturePanelMaker>();
    parts.interlock = NativeDragCaptureInterlock::make();
    parts.windowServer = std::make_shared<SystemNativeDragWindowServer>();
    // A thin column at the seam.
    parts.panelWidth = 4;
    parts.panelHeight = 800;
    auto adapter = AppKitSeamCaptureAdapter::make(parts);

    // Pressed in the source's window on the hardware pointer, then dragged right to the screen's edge.
    events->warpCursor({100, 150});
    ASSERT_TRUE(events->sync());
    const int64_t selectionBefore = dragSelection->changeCount();
    hardware.button(1, true);
    // Let go however the test ends, so that nothing stays pressed for the next one.
    struct Release {
        x11test::X11Hardware& hardware;
        ~Release() {
            hardware.button(1, false);
            hardware.roundTrip();
        }
    } release{hardware};
    ASSERT_TRUE(pump([&] {
        if (events->cursorLocation().x < 1279)
            hardware.moveBy(20, 0);
        return events->cursorLocation().x >= 1279 && dragSelection->changeCount() > selectionBefore;
    })) << "the drag started and reached the edge\n"
        << source->tail();

    // The drag hovers no drop target at the edge: the probe's read becomes the drag's target.
    const DragSessionID session{0x1122, 0x3344};
    const DragManifest probed = adapter->probe(session, 1, MachineID("mac-a"));
    ASSERT_EQ(probed.items.size(), 2u);
    EXPECT_EQ(probed.items[0].suggestedName, "random.bin");
    EXPECT_EQ(probed.items[1].suggestedName, note.filename().string());

    adapter->setEntryWaitOverride(1'200'000'000);
    std::optional<std::exception_ptr> outcome;
    DragManifest stored;
    adapter->capture(session, 1, nullptr, [&](DragManifest manifest, std::exception_ptr error) {
        stored = std::move(manifest);
        outcome = error;
    });
    ASSERT_TRUE(pump([&] { return outcome.has_value(); })) << source->tail();
    std::ostringstream lines;
    for (const auto& event : reported)
        lines << gateDiagnosticLine(event) << '\n';
    ASSERT_FALSE(*outcome) << lines.str();

    // Each dragged file as the vault measured it.
    const std::filesystem::path dragged[] = {random, note};
    ASSERT_EQ(stored.items.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(dragged[i].string());
        const auto& representations = stored.items[i].representations;
        const auto file = std::find_if(representations.begin(), representations.end(), [](const auto& r) {
            return r.storage == DragStorageClass::directFile;
        });
        ASSERT_NE(file, representations.end());
        ASSERT_TRUE(file->declaredByteCount && file->sha256);
        EXPECT_EQ(std::to_string(*file->declaredByteCount) + " " + adapterHex(*file->sha256) + "\n",
                  oracle(dragged[i]));
    }

    // The source's drag was cancelled, the column is gone and the files are as they were.
    ASSERT_TRUE(
        source->waitForLine([](const std::string& line) { return line == "exec 0"; }, 0, adapterBound))
        << source->tail();
    EXPECT_FALSE(adapter->capturePanel());
    EXPECT_EQ(parts.interlock->activeCount(), 0);
    EXPECT_EQ(contentsOf(random), randomBefore);
    EXPECT_EQ(contentsOf(note), noteBefore);

    hardware.button(1, false);
    hardware.roundTrip();
    EXPECT_TRUE(pump([&] { return !events->buttonIsDown(0); }));
    source.reset();
    adapter.reset();
    pump([] { return true; });
    queues->shutDown();
}

}  // namespace
}  // namespace seamcaptureadapterx11
}  // namespace ferrovel
