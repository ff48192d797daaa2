// Reading a real drop on an X server: a foreign Qt program drags two real files, then an image, over a
// window of this process that builds a drop reader for every move; the inventory is read once per drag,
// and the drop prepares the two files in place and the image as a staged copy of the dragged bytes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRasterWindow>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/CoreGraphics/X11/X11DragSelection.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace dropreaderx11 {
namespace {

using Call = platform::FileCalls::Call;
// A bound, not a delay: a loaded machine's Qt source may be slow to answer.
constexpr auto readerBound = std::chrono::seconds(20);

class NoMount final : public DropMountPointReading {
public:
    std::optional<std::filesystem::path> dropMountPoint() const override { return std::nullopt; }
};

// A drop target: every entry and move, and the drop, hand the drag's data to the test.
class TargetWindow final : public QRasterWindow {
public:
    std::function<void(const QMimeData*)> onHover;
    std::function<void(const QMimeData*)> onDrop;

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* move = static_cast<QDragMoveEvent*>(event);
                if (onHover)
                    onHover(move->mimeData());
                move->acceptProposedAction();
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                if (onDrop)
                    onDrop(drop->mimeData());
                drop->acceptProposedAction();
                return true;
            }
            default:
                return QRasterWindow::event(event);
        }
    }
};

const testsupport::QtEventPump readerPumpUntil{readerBound};

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class DropReaderX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11test::XvfbDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed";
        std::string why;
        display = x11test::QtDisplay::get(&why);
        ASSERT_TRUE(display) << why;
        selection = platform::X11DragSelection::open(display->name());
        ASSERT_TRUE(selection);
        pointer = std::make_unique<x11test::XTestPointer>(display->name());
        ASSERT_TRUE(pointer->ready());
        target = std::make_unique<TargetWindow>();
        target->setGeometry(600, 100, 300, 300);
        target->onHover = [this](const QMimeData* data) { inventories.push_back(reader(data)->inventory()); };
        target->onDrop = [this](const QMimeData* data) {
            auto drop = reader(data);
            const auto route = DropRoute::from(drop->inventory());
            dropRoute = route;
            if (route)
                materializer->prepare(*route, drop,
                                      [this](DropPreparationResult r) { prepared = std::move(r); });
        };
        target->show();
        ASSERT_TRUE(readerPumpUntil([&] { return target->isExposed(); }));
    }

    std::shared_ptr<SystemDropPasteboardReader> reader(const QMimeData* data) {
        return std::make_shared<SystemDropPasteboardReader>(
            data, selection, SystemDropPasteboardReader::Services{stamp, dump, mount, memory, files});
    }

    void startSource(const std::vector<std::string>& args) {
        std::vector<std::string> argv{FERROVEL_DRAG_SOURCE};
        argv.insert(argv.end(), args.begin(), args.end());
        source = testsupport::LineProcess::start(
            FERROVEL_DRAG_SOURCE, argv,
            {"DISPLAY=" + display->name(), "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        ASSERT_TRUE(source);
        ASSERT_TRUE(
            source->waitForLine([](const std::string& line) { return line == "ready"; }, 0, readerBound))
            << source->tail();
    }

    // Presses in the source's window, drags over the target until it has seen `moves` hover events
    // and the source has heard the target take the drag, and drops there; true once the source's drag
    // has ended. The target answers each move as it sees it, but a loaded source can read the release
    // before that answer, and a release the source has no answer for is a drag refused.
    bool dragOntoTarget(size_t moves) {
        const int64_t before = selection->changeCount();
        const size_t linesBefore = source->lineCount();
        pointer->moveTo(100, 100);
        pointer->button(true);
        int stepped = 0;
        if (!readerPumpUntil([&] {
                if (stepped++ < 100)
                    pointer->moveBy(2, 1);
                return selection->changeCount() > before;
            }))
            return false;
        // On to the target, then about inside it.
        if (!readerPumpUntil([&] {
                if (pointer->at().x < 700)
                    pointer->moveBy(20, 2);
                else
                    pointer->moveBy(0, stepped++ % 2 ? 3 : -3);
                return inventories.size() >= moves && pointer->at().x >= 700 &&
                       source
                           ->waitForLine([](const std::string& line) { return line == "action 1"; },
                                         linesBefore, std::chrono::milliseconds(0))
                           .has_value();
            }))
            return false;
        hoverOpens = files->count(Call::openAt);
        pointer->button(false);
        // The target is this process's window: it must go on answering (the drop, then the data it
        // asks for while the source still serves it) while the source's drag ends.
        return readerPumpUntil([&] {
            return source
                ->waitForLine([](const std::string& line) { return line.rfind("exec ", 0) == 0; }, 0,
                              std::chrono::milliseconds(10))
                .has_value();
        });
    }
    bool awaitPrepared() {
        return readerPumpUntil([&] {
            queues->runUntilIdle();
            return prepared.has_value();
        });
    }

    const x11test::QtDisplay* display = nullptr;
    std::shared_ptr<platform::X11DragSelection> selection;
    std::unique_ptr<x11test::XTestPointer> pointer;
    // Made once the application is there.
    std::unique_ptr<TargetWindow> target;
    testsupport::TemporaryFolder folder;
    std::shared_ptr<LocalGhostDragPasteboardStamp> stamp = std::make_shared<LocalGhostDragPasteboardStamp>();
    std::shared_ptr<FilePromiseDump> dump = std::make_shared<FilePromiseDump>(stamp);
    std::shared_ptr<NoMount> mount = std::make_shared<NoMount>();
    std::shared_ptr<DropReadingMemory> memory = std::make_shared<DropReadingMemory>();
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<DropMaterializer> materializer =
        DropMaterializer::make(folder.path() / "Ferrovel-NotchDrop", queues, files);
    std::unique_ptr<testsupport::LineProcess> source;
    std::vector<DropInventory> inventories;
    std::optional<DropRoute> dropRoute;
    std::optional<DropPreparationResult> prepared;
    int hoverOpens = 0;
};

TEST_F(DropReaderX11, TwoDraggedFilesAreReadOncePerDragAndPreparedInPlace) {
    const auto first = folder.path() / "First file.txt";
    const auto second = folder.path() / "second.pdf";
    std::ofstream(first) << "first";
    std::ofstream(second) << "second";
    ASSERT_NO_FATAL_FAILURE(startSource({"files", first.string(), second.string()}));
    ASSERT_TRUE(dragOntoTarget(4)) << source->tail();
    ASSERT_TRUE(awaitPrepared()) << "dropped: " << dropRoute.has_value();

    ASSERT_GE(inventories.size(), 4u);
    // The source also offers the list as text; the files decide the route.
    EXPECT_EQ(inventories.front().fileURLCount, 2);
    EXPECT_TRUE(inventories.front().explicitURLStrings.empty());
    for (const auto& inventory : inventories)
        EXPECT_TRUE(inventory == inventories.front()) << "one reading for the whole drag";
    EXPECT_EQ(hoverOpens, 2) << "each file opened once for all the moves";
    EXPECT_EQ(dropRoute, DropRoute::files(2));
    ASSERT_TRUE(prepared->ok());
    EXPECT_EQ(prepared->drop->payload, PreparedDropPayload::bulk({first.string(), second.string()}));
    EXPECT_EQ(prepared->drop->stagingDirectory, std::nullopt);
}

TEST_F(DropReaderX11, ADraggedImageIsStagedByteForByte) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 5000; ++i)
        png.push_back(static_cast<char>(i * 7));
    const auto image = folder.path() / "picture.png";
    std::ofstream(image, std::ios::binary) << png;
    ASSERT_NO_FATAL_FAILURE(startSource({"image", image.string()}));
    ASSERT_TRUE(dragOntoTarget(2)) << source->tail();
    ASSERT_TRUE(awaitPrepared()) << "dropped: " << dropRoute.has_value();

    EXPECT_EQ(inventories.front().imageTypes, std::vector<std::string>{"public.png"});
    EXPECT_EQ(dropRoute, DropRoute::image("public.png"));
    ASSERT_TRUE(prepared->ok());
    ASSERT_TRUE(prepared->drop->stagingDirectory);
    const auto staged = std::filesystem::path(*prepared->drop->stagingDirectory) / "Image.png";
    EXPECT_EQ(prepared->drop->payload, PreparedDropPayload::bulk({staged.string()}));
    EXPECT_EQ(contents(staged), png);
    prepared->drop->cleanUp();
    EXPECT_FALSE(std::filesystem::exists(staged));
}

}  // namespace
}  // namespace dropreaderx11
}  // namespace ferrovel
