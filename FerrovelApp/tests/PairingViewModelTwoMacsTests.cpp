// Two app models that pin each other, end to end over loopback TLS: they find and dial each other on
// their own, come back together after one loses sight of the other, keep the shared arrangement's
// seats apart, carry a nudge in one's arrangement editor to the other's document, and carry the shared
// settings from one to the other, and a large rich copy across a change of the receive folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "FerrovelApp/Arrangement/ArrangementEditorModel.h"
#include "FerrovelApp/Clipboard/ClipboardBridge.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelApp/tests/TwoModelsOverLoopback.h"
#include "FerrovelCore/Mesh/MeshArrangement.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"
#include "platform/AppKit/Pasteboard.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using modeltest::TwoModelsOverLoopback;

namespace {

bool discovers(const PairingViewModel& model, const std::string& peer) {
    const std::string hash = DiscoveryTXT::serviceInstanceName(peer);
    const auto& peers = model.discoveredPeers();
    return std::any_of(peers.begin(), peers.end(),
                       [&](const DiscoveredPeer& entry) { return entry.machineIDHash == hash; });
}

}  // namespace

TEST_F(TwoModelsOverLoopback, TheyDialEachOtherOnTheirOwnAndTheDialingSideRedialsAMacBackFromAnAbsence) {
    makeModels();
    ASSERT_TRUE(pumpUntil([&] { return discovers(*a, "m-b") && discovers(*b, "m-a"); }));
    ASSERT_TRUE(linked()) << "auto-dial from the side whose machine ID sorts first";

    // B ends the link, and A loses sight of B for 3 s by A's own clock: B's advertisement is gone and
    // nothing answers A's dials.
    TraceCapture traces;
    networkA->setHidden(DiscoveryTXT::serviceInstanceName("m-b"), true);
    b->sessionManager()->disconnect("m-a");
    ASSERT_TRUE(pumpUntil(
        [&] { return !discovers(*a, "m-b") && a->reachability()->pinnedAbsentSince().count("m-b"); }));
    ASSERT_TRUE(pumpUntil([&] {
        const auto& absent = a->reachability()->pinnedAbsentSince();
        const auto since = absent.find("m-b");
        return since == absent.end() || a->reachability()->currentDate() - since->second >= 3.0;
    }));
    networkA->setHidden(DiscoveryTXT::serviceInstanceName("m-b"), false);
    ASSERT_TRUE(pumpUntil([&] { return discovers(*a, "m-b"); }));
    EXPECT_TRUE(linked());
    EXPECT_TRUE(traces.has("connect: redial-rediscovered peer=m-b"))
        << ::testing::PrintToString(traces.lines());
}

TEST_F(TwoModelsOverLoopback, ASeatOverThePeersScreenIsRefusedAndPublishedAndOneBesideItClearsTheNotice) {
    giveOneScreen(testA, "UUID-A");
    giveOneScreen(testB, "UUID-B");
    makeModels();
    ASSERT_TRUE(linked());
    const ScreenID screenA(MachineID("m-a"), "UUID-A", "1:2:3");
    const ScreenID screenB(MachineID("m-b"), "UUID-B", "1:2:3");
    std::optional<Point> seatB;
    ASSERT_TRUE(pumpUntil([&] {
        const auto document = a->sessionManager()->meshArrangementDocument();
        seatB = document ? document->seat(screenB) : std::nullopt;
        return document && document->seat(screenA) && seatB;
    })) << "A's manager holds a mesh document seating both screens";

    a->commitMeshSeat(screenA, *seatB);
    EXPECT_TRUE(a->arrangementSeatRefused());
    a->commitMeshSeat(screenA, Point{seatB->x - 1000, seatB->y});
    EXPECT_FALSE(a->arrangementSeatRefused());
}

TEST_F(TwoModelsOverLoopback, ANudgeOfThePeersTileInTheEditorLandsInThePeersMeshDocument) {
    giveOneScreen(testA, "UUID-A");
    giveOneScreen(testB, "UUID-B");
    makeModels();
    ASSERT_TRUE(linked());
    const ScreenID screenB(MachineID("m-b"), "UUID-B", "1:2:3");
    ArrangementEditorModel editor;
    editor.setPairing(a);
    // B's tile comes into A's editor by itself, as B's screens and the document reach A.
    std::optional<ArrangementScreenRow> tile;
    ASSERT_TRUE(pumpUntil([&] {
        tile.reset();
        for (const ArrangementScreenRow& row : editor.screenRows())
            if (row.screenID == screenB && !row.isOffline)
                tile = row;
        return tile.has_value();
    })) << "B's tile is shown in A's editor";

    // Down by one step: B stays beside A, its seat moved by the step alone.
    editor.nudgeScreen(QString::fromStdString(tile->id), QPointF(0, 64));
    EXPECT_FALSE(editor.showsSeatRefused());
    const Point expected{tile->rect.minX(), tile->rect.minY() + 64};
    std::optional<Point> seat;
    EXPECT_TRUE(pumpUntil([&] {
        const auto document = b->sessionManager()->meshArrangementDocument();
        seat = document ? document->seat(screenB) : std::nullopt;
        return seat == expected;
    })) << "B's seat: " << ::testing::PrintToString(seat) << ", expected "
        << ::testing::PrintToString(expected);
}

TEST_F(TwoModelsOverLoopback, ASharedSettingChangedOnOneMacArrivesInTheOthersDefaultsAndALocalOneNever) {
    makeModels();
    ASSERT_TRUE(linked());
    ASSERT_TRUE(testB.defaults->boolForKey(SettingsKey::edgePeek));

    testA.defaults->set(SettingsKey::appearance, std::string("dark"));
    testA.defaults->set(SettingsKey::edgePeek, false);
    EXPECT_TRUE(pumpUntil([&] { return !testB.defaults->boolForKey(SettingsKey::edgePeek); }));
    // The local-only key was changed first, so it would have travelled by now.
    EXPECT_FALSE(testB.defaults->hasObject(SettingsKey::appearance) &&
                 testB.defaults->stringForKey(SettingsKey::appearance) == std::optional<std::string>("dark"));
}

namespace {

// Letters that barely compress, in an RTF of 64 KiB: too large to travel inline.
std::string largeRtf(uint32_t state) {
    std::string rtf = "{\\rtf1 ";
    while (rtf.size() < 64 * 1024) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        rtf += static_cast<char>('a' + state % 26);
    }
    return rtf + "}";
}

platform::PasteboardItem richItem(const std::string& plain, const std::string& rtf) {
    namespace T = platform::PasteboardType;
    return {{{T::plainText, platform::PasteboardBytes(plain.begin(), plain.end())},
             {T::rtf, platform::PasteboardBytes(rtf.begin(), rtf.end())}},
            {},
            nullptr};
}

size_t bundlePartsIn(const std::filesystem::path& folder) {
    size_t count = 0;
    if (std::filesystem::exists(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            count += entry.path().filename().string().starts_with(".clipboard-bundle-") ? 1 : 0;
    return count;
}

}  // namespace

// The parts of a large rich copy land in the receive folder of the moment the link came up: a copy
// made after the user picked another folder is applied, and leaves no part behind in either folder.
TEST_F(TwoModelsOverLoopback, ALargeRichCopyArrivesWholeAfterTheReceiveFolderChanges) {
    namespace T = platform::PasteboardType;
    testsupport::TemporaryFolder folders;
    const auto first = folders.path() / "first";
    const auto secondOne = folders.path() / "second";
    testA.defaults->set(SettingsKey::transferDestinationPath, (folders.path() / "a").string());
    testB.defaults->set(SettingsKey::transferDestinationPath, first.string());
    const auto pasteboardA = std::make_shared<platform::InMemoryPasteboard>();
    const auto pasteboardB = std::make_shared<platform::InMemoryPasteboard>();
    configureOptions = [&](PairingViewModel::Options& options, const std::string& id) {
        options.pasteboard = id == "m-a" ? pasteboardA : pasteboardB;
    };
    makeModels();
    ASSERT_TRUE(a->clipboardBridge() && b->clipboardBridge());
    testB.defaults->set(SettingsKey::transferDestinationPath, secondOne.string());
    ASSERT_TRUE(linked());

    for (const auto& [plain, seed] :
         {std::pair<std::string, uint32_t>{"one", 2463534242u}, {"two", 88675123u}}) {
        SCOPED_TRACE(plain);
        const std::string rtf = largeRtf(seed);
        pasteboardA->copyFromElsewhere(richItem(plain, rtf));
        a->clipboardBridge()->pollTick();
        EXPECT_TRUE(pumpUntil([&] { return pasteboardB->string(T::rtf) == rtf; }))
            << "parts left in the new folder: " << bundlePartsIn(secondOne);
        EXPECT_EQ(pasteboardB->string(T::plainText), plain);
        EXPECT_EQ(bundlePartsIn(first), 0u);
        EXPECT_EQ(bundlePartsIn(secondOne), 0u);
    }
}
