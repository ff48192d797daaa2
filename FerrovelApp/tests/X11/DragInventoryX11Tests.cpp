// The drag pasteboard inventory of a real drag: a foreign Qt program drags two files over a window
// of ours, which copies what the drag offers when it enters, probes the files while the button is
// still held and reads the inventory from them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRasterWindow>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/SeamCaptureRuntime/DragInventory.h"
#include "FerrovelApp/SeamCaptureRuntime/DragPasteboardContent.h"
#include "FerrovelApp/tests/X11/QtDisplay.h"
#include "FerrovelApp/tests/X11/XTestPointer.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "FerrovelApp/tests/X11/DragSourceProgram.h"
#include "testsupport/LineProcess.h"
#include "testsupport/QtEventPump.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace draginventoryx11 {
namespace {

constexpr auto inventoryBound = std::chrono::seconds(30);

// A window that reads the inventory of the drag that enters it and accepts the drop.
class InventoryWindow final : public QRasterWindow {
public:
    explicit InventoryWindow(DirectFileProbeContext probe) : probe_(std::move(probe)) {}

    std::optional<DragPasteboardContent> content;
    std::optional<ProbedInventory> inventory;
    std::vector<DragProbedDirectFile> directFiles;
    bool dropped = false;
    int moves = 0;

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter: {
                auto* enter = static_cast<QDragEnterEvent*>(event);
                // Copied at once: Qt owns the mime data and may delete it while the probe waits.
                if (!content && enter->mimeData()) {
                    content = DragPasteboardContent::copy(*enter->mimeData());
                    const auto urls = content->fileURLs();
                    directFiles = probeDirectFiles(probe_, urls);
                    inventory = readDragInventory({1, 2}, 1, MachineID("mac-a"), content->pasteboardItems(),
                                                  urls, directFiles, {}, {});
                }
                enter->acceptProposedAction();
                return true;
            }
            case QEvent::DragMove:
                ++moves;
                static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
                return true;
            case QEvent::Drop:
                static_cast<QDropEvent*>(event)->acceptProposedAction();
                dropped = true;
                return true;
            default:
                return QRasterWindow::event(event);
        }
    }

private:
    DirectFileProbeContext probe_;
};

const testsupport::QtEventPump inventoryPumpUntil{inventoryBound};

TEST(DragInventoryX11, ReadsTheInventoryOfAForeignDragWhileItHovers) {
    std::string why;
    const auto* display = x11test::QtDisplay::get(&why);
    if (!display)
        GTEST_SKIP() << why;
    testsupport::TemporaryFolder folder;
    const auto first = folder.path() / "First file.txt";
    const auto second = folder.path() / "Second.png";
    std::ofstream(first) << "one";
    std::ofstream(second) << "12345678";

    auto source =
        x11test::startDragSource(display->name(), {"files", first.string(), second.string()}, inventoryBound);
    ASSERT_TRUE(source) << "the drag source did not start";

    auto workers = std::make_shared<platform::LiveDispatchQueueFactory>(2);
    InventoryWindow window({std::make_shared<platform::PosixFileCalls>(),
                            nullptr,
                            {workers, workers->clock(), [] { qtMainLoopTurn(); }}});
    window.setGeometry(600, 100, 300, 300);
    window.show();
    ASSERT_TRUE(inventoryPumpUntil([&] { return window.isExposed(); }));

    x11test::XTestPointer pointer(display->name());
    ASSERT_TRUE(pointer.ready());
    pointer.moveTo(100, 100);
    pointer.button(true);
    // Across to the window in small steps, until the drag has entered it and been read.
    ASSERT_TRUE(inventoryPumpUntil([&] {
        if (pointer.at().x < 750)
            pointer.moveBy(10, 2);
        else
            pointer.moveBy(pointer.at().y % 2 ? 1 : -1, 1);
        return window.inventory.has_value();
    })) << source->tail();
    // Read while the button is still held, before any drop.
    EXPECT_FALSE(window.dropped);
    // A few more moves over the window, then the drag ends (dropped or not: the source may not have
    // heard yet that the window takes it, which is no matter here).
    const int movesBefore = window.moves;
    ASSERT_TRUE(inventoryPumpUntil([&] {
        pointer.moveBy(pointer.at().y % 2 ? 1 : -1, 1);
        return window.moves >= movesBefore + 2;
    })) << source->tail();
    pointer.button(false);
    ASSERT_TRUE(inventoryPumpUntil([&] {
        const auto lines = source->lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.starts_with("exec "); });
    })) << source->tail();

    EXPECT_EQ(window.directFiles, (std::vector<DragProbedDirectFile>{
                                      {"public.plain-text", true, 3, DragDirectFileAvailability::readable},
                                      {"public.png", true, 8, DragDirectFileAvailability::readable}}));
    const auto& items = window.inventory->snapshot.items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].suggestedName, "First file.txt");
    EXPECT_EQ(items[1].suggestedName, "Second.png");
    std::vector<std::string> utis;
    for (const auto& representation : items[0].representations)
        utis.push_back(representation.uti);
    EXPECT_EQ(utis, (std::vector<std::string>{"public.file-url", "public.utf8-plain-text"}));
    EXPECT_EQ(items[0].representations[0].safeFileMetadata,
              (DragSafeFileMetadata{"First file.txt", "public.plain-text", 3}));
    EXPECT_EQ(items[1].representations.at(0).safeFileMetadata,
              (DragSafeFileMetadata{"Second.png", "public.png", 8}));
    // Their text: the paths, as the source offered them.
    const auto pasteboardItems = window.content->pasteboardItems();
    const auto& firstItem = pasteboardItems.at(0);
    ASSERT_EQ(firstItem.values.size(), 2u);
    EXPECT_EQ(std::string(firstItem.values[1].second.begin(), firstItem.values[1].second.end()),
              first.string() + "\n" + second.string());
    window.hide();
    workers->shutDown();
}

}  // namespace
}  // namespace draginventoryx11
}  // namespace ferrovel
