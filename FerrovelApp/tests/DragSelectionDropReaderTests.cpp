// The drop reader over the drag pasteboard itself (a drag seen by the drag monitor, before it reaches
// a window of ours), and the notch's screen look-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/DragDetection/LocalGhostDragPasteboardStamp.h"
#include "FerrovelApp/DropRouter/DragSelectionDropReader.h"
#include "FerrovelApp/Notch/LiveNotchDropDesktop.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

// Reports no mount point at all, so what the reader finds cannot depend on the machine running the
// tests.
class NoDriveMount final : public DropMountPointReading {
public:
    std::optional<std::filesystem::path> dropMountPoint() const override { return std::nullopt; }
};

std::vector<uint8_t> selectionBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class DragSelectionDropReaderTest : public ::testing::Test {
protected:
    // Each call builds a new reader over the same selection, ghost stamp and reading memory, so a
    // stamp claimed or a selection written between two calls shows in the next reader.
    DragSelectionDropReader reader() {
        return DragSelectionDropReader(selection, {shared.ghostStamp, shared.promiseDump,
                                                   std::make_shared<NoDriveMount>(), shared.dropReadingMemory,
                                                   std::make_shared<platform::PosixFileCalls>()});
    }

    testsupport::TemporaryFolder folder;
    SharedDragObjects shared = SharedDragObjects::make();
    std::shared_ptr<platform::SimulatedDragSelection> selection =
        std::make_shared<platform::SimulatedDragSelection>();
};

TEST_F(DragSelectionDropReaderTest, ReadsTheFormatsADropReaderReadsThatTheOwnerAnswersFor) {
    const auto file = folder.path() / "dragged.txt";
    std::ofstream(file) << "dragged";
    // UTF8_STRING and text/plain hold different texts, so the plain text expected below shows
    // which of the two was read. The image/png bytes are ordinary text: the format is offered, but
    // its contents are no picture.
    selection->write({{"TARGETS", selectionBytes("\x01\x02")},
                      {"text/uri-list", selectionBytes("file://" + file.string() + "\r\n")},
                      {"UTF8_STRING", selectionBytes("not this one")},
                      {"text/plain", selectionBytes("dragged text")},
                      {"image/png", selectionBytes("not a picture")}});
    auto drop = reader();
    const DropInventory inventory = drop.inventory();
    EXPECT_EQ(inventory.fileURLCount, 1);
    EXPECT_EQ(inventory.plainText, std::optional<std::string>("dragged text"));
    EXPECT_TRUE(inventory.imageTypes.empty()) << "bytes that are no PNG are left out";
    EXPECT_EQ(drop.fileURLs(), std::vector<std::string>{file.string()});
    EXPECT_EQ(DropRoute::from(inventory), DropRoute::files(1));

    DragSelectionMimeData data(selection);
    // The mime data still lists image/png although the inventory left it out, since the list goes
    // by the names offered and not by the bytes behind them.
    EXPECT_EQ(data.formats(), (QStringList{"text/uri-list", "text/plain", "image/png"}));
    EXPECT_FALSE(data.hasFormat("UTF8_STRING"));
}

TEST_F(DragSelectionDropReaderTest, OurOwnGhostsBoardReadsAsEmptyAndTheNextForeignDragDoesNot) {
    selection->write({{"text/plain", selectionBytes("the ghost's text")}});
    // The claim takes the change count as the write above left it, so it has to follow that write;
    // taken earlier, it would name the previous contents. Nothing withdraws the claim before the
    // second write, which still has to read as foreign.
    shared.ghostStamp->claim(selection->changeCount());
    EXPECT_EQ(reader().inventory(), DropInventory{});
    // The next drag is a foreign one again.
    selection->write({{"text/plain", selectionBytes("a foreign text")}});
    EXPECT_EQ(reader().inventory().plainText, std::optional<std::string>("a foreign text"));
}

TEST(NotchScreenLookUp, APointOnAScreensTopEdgeIsOnItAndOneBesideEveryScreenIsOnNone) {
    NotchPanelScreen primary{"primary", {}};
    // Here y grows upwards: the primary covers y from 0 to 800, with 800 its top edge, and the
    // second screen covers y from 100 to 700.
    primary.snapshot.frame = Rect{0, 0, 1280, 800};
    NotchPanelScreen right{"right", {}};
    right.snapshot.frame = Rect{1280, 100, 1000, 600};
    const std::vector<NotchPanelScreen> screens{primary, right};
    struct Case {
        const char* what;
        Point at;
        std::optional<std::string> screen;
    };
    // Left and top edges belong to a screen and right edges do not. So x = 1280 is on the second
    // screen and x = 2280 (1280 + 1000) is on none, while y = 700 (100 + 600) is still on it and
    // 701 is not.
    const Case cases[] = {
        {"the pointer pressed against the primary's top", {640, 800}, "primary"},
        {"the primary's bottom left corner", {0, 0}, "primary"},
        {"the second screen's left edge", {1280, 400}, "right"},
        {"the second screen's top edge", {2000, 700}, "right"},
        {"above the second screen", {2000, 701}, std::nullopt},
        {"beyond the right edge", {2280, 400}, std::nullopt},
        {"left of everything", {-1, 400}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = notchScreenContaining(c.at, screens);
        EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.screen);
    }
}

}  // namespace
}  // namespace ferrovel
