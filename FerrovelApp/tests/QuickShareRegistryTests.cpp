/*
 * Drives a registry of shared folders through its public calls and checks what it leaves in the
 * defaults store, on disk and in the trace. Folders are real ones below a temporary root, while a
 * recording store counts writes per key, so a needless save fails as surely as a lost one. A
 * second start is played by building another registry over the same store. The longer cases add
 * shares, change their flags and ask for the shares to serve, then use the returned stores as a
 * peer would.
 */
#include <gtest/gtest.h>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/QuickShare/QuickShareRegistry.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "testsupport/RecordingDefaults.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using platform::DefaultsValue;

constexpr const char* recordsKey = SettingsKey::quickShareRecords;
constexpr const char* masterKey = SettingsKey::quickShareMasterEnabled;
constexpr const char* channelKey = SettingsKey::quickShareDriveChannelEnabled;
// A start leaves this set to true. A later start that finds it ignores the stored channel value,
// so the fold cannot undo a later choice.
constexpr const char* markerKey = QuickShareRegistry::driveChannelFoldMarkerKey;

DefaultsValue::Data dataOf(const nlohmann::json& json) {
    const std::string text = json.dump();
    return DefaultsValue::Data(text.begin(), text.end());
}

// Gives a null JSON value when the key holds no data, which differs from the empty array saved
// after the last share is removed. Bytes that are not JSON make the parse throw and fail the
// calling test.
nlohmann::json storedList(const platform::DefaultsStore& defaults) {
    const auto data = defaults.dataForKey(recordsKey);
    return data ? nlohmann::json::parse(data->begin(), data->end()) : nlohmann::json();
}

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary root is declared first because the trash is given a path inside it. Members are
// destroyed in reverse order, so the root goes last.
class QuickShareRegistryTest : public ::testing::Test {
protected:
    // Reads the defaults member at the time of the call. A test that wants other stored values
    // replaces that member first; one that wants a restart calls this again without replacing it.
    std::unique_ptr<QuickShareRegistry> makeRegistry() {
        return std::make_unique<QuickShareRegistry>(defaults, files, trash);
    }
    fs::path folder(const std::string& relative) {
        const fs::path path = root.path() / relative;
        fs::create_directories(path);
        return path;
    }

    testsupport::TemporaryFolder root{"ferrovel-quickshare"};
    std::shared_ptr<testsupport::RecordingDefaultsStore> defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>();
    std::shared_ptr<platform::FileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<const platform::Trash> trash =
        std::make_shared<platform::Trash>(root.path() / "Trash", std::make_shared<platform::ManualClock>());
};

TEST_F(QuickShareRegistryTest, FirstStartHasNoSharesSharesAndWritesOnlyTheFoldMarker) {
    const auto registry = makeRegistry();
    EXPECT_TRUE(registry->shares().empty());
    EXPECT_TRUE(registry->sharingFromThisMac());
    EXPECT_EQ(defaults->writes(recordsKey), 0u);
    EXPECT_EQ(defaults->writes(masterKey), 0u);
    EXPECT_EQ(defaults->persistentValues(), (DefaultsValue::Dictionary{{markerKey, true}}));
}

TEST_F(QuickShareRegistryTest, FoldsTheEarlierDriveChannelSwitchOnce) {
    struct Case {
        const char* what;
        DefaultsValue::Dictionary stored;
        std::optional<DefaultsValue> master;  // persisted afterwards; none when absent
        bool sharing;
        // Counts writes made by the start itself. Seeding the store through its constructor is not
        // counted, as the row with a stored off and zero writes shows.
        size_t masterWrites;
    };
    // The fold acts when the channel is stored as off and the marker is absent; the master must
    // then end up off. From a stored on that takes one write, from a stored off none. With the
    // marker present the same channel value is ignored, so the master stays absent and sharing is
    // on.
    const Case cases[] = {
        {"channel off, master unset", {{channelKey, false}}, false, false, 1},
        {"channel off wins over a stored on", {{channelKey, false}, {masterKey, true}}, false, false, 1},
        {"channel absent", {}, std::nullopt, true, 0},
        {"channel on", {{channelKey, true}}, std::nullopt, true, 0},
        {"master already off", {{channelKey, false}, {masterKey, false}}, false, false, 0},
        {"fold already ran", {{channelKey, false}, {markerKey, true}}, std::nullopt, true, 0},
        {"master stored as text counts as on", {{masterKey, "off"}}, DefaultsValue("off"), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        defaults = std::make_shared<testsupport::RecordingDefaultsStore>(c.stored);
        const auto registry = makeRegistry();
        EXPECT_EQ(registry->sharingFromThisMac(), c.sharing);
        EXPECT_EQ(defaults->object(masterKey), c.master);
        EXPECT_EQ(defaults->object(markerKey), std::optional<DefaultsValue>(true));
        EXPECT_EQ(defaults->writes(masterKey), c.masterWrites);
    }

    // A second start leaves a switch the user turned back on alone.
    defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>(DefaultsValue::Dictionary{{channelKey, false}});
    EXPECT_FALSE(makeRegistry()->sharingFromThisMac());
    defaults->set(masterKey, true);
    const auto secondOne = makeRegistry();
    EXPECT_TRUE(secondOne->sharingFromThisMac());
    EXPECT_EQ(defaults->object(masterKey), std::optional<DefaultsValue>(true));

    // The switch is read again on request, and only a change is published.
    QSignalSpy changes(secondOne.get(), &QuickShareRegistry::sharingFromThisMacChanged);
    defaults->set(masterKey, false);
    // The return value says whether the value differed from the last one read: true for on to off,
    // then false for off again, which is why one signal is counted.
    EXPECT_TRUE(secondOne->reloadSharingFromThisMac());
    EXPECT_FALSE(secondOne->reloadSharingFromThisMac());
    EXPECT_FALSE(secondOne->sharingFromThisMac());
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(QuickShareRegistryTest, NewSharesAreReadOnlyActiveUniquelyNamedAndSaved) {
    const auto registry = makeRegistry();
    QSignalSpy changes(registry.get(), &QuickShareRegistry::sharesChanged);
    const QuickShareRecord first = registry->addShare(folder("a/Photos"), std::nullopt);
    registry->addShare(folder("b/Photos") / "", std::nullopt);  // a trailing slash names the same folder
    const QuickShareRecord third = registry->addShare(folder("c/Photos"), std::nullopt);
    const QuickShareRecord lower = registry->addShare(folder("d/photos"), std::nullopt);
    const QuickShareRecord named = registry->addShare(folder("e/Pics"), std::string("Photos"));

    std::vector<std::string> names;
    for (const auto& share : registry->shares())
        names.push_back(share.displayName);
    // Each clash takes the next number, starting from 2, and case counts, so "photos" is free. The
    // fifth folder is called Pics, but the name asked for is taken and becomes "Photos 4".
    EXPECT_EQ(names, (std::vector<std::string>{"Photos", "Photos 2", "Photos 3", "photos", "Photos 4"}));
    EXPECT_EQ(registry->shares()[1].folderPath, (root.path() / "b/Photos").string());
    EXPECT_TRUE(first.readOnly);
    EXPECT_TRUE(first.active);
    EXPECT_EQ(third.folderPath, (root.path() / "c/Photos").string());
    EXPECT_NE(first.id, lower.id);
    EXPECT_EQ(named.displayName, "Photos 4");
    EXPECT_EQ(changes.count(), 5);
    EXPECT_EQ(defaults->writes(recordsKey), 5u);

    // The stored form: five keys, the UUID in upper case; a new start reads the same list.
    const nlohmann::json stored = storedList(*defaults);
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0], (nlohmann::json{{"id", first.id.uuidString()},
                                         {"displayName", "Photos"},
                                         {"folderPath", first.folderPath},
                                         {"readOnly", true},
                                         {"active", true}}));
    EXPECT_EQ(makeRegistry()->shares(), registry->shares());

    // A folder that cannot be served is neither listed nor written; nor is one named relative to
    // whatever the working directory happens to be.
    for (const fs::path& unservable : {root.path() / "missing", fs::path(".")}) {
        try {
            registry->addShare(unservable, std::nullopt);
            ADD_FAILURE() << unservable << " was added";
        } catch (const DriveStoreError& error) {
            EXPECT_EQ(error.kind(), DriveStoreError::Kind::notFound);
        }
    }
    EXPECT_EQ(registry->shares().size(), 5u);
    EXPECT_EQ(defaults->writes(recordsKey), 5u);
}

TEST_F(QuickShareRegistryTest, WritesOnlyRealChangesAndReopensAStoreWhoseFlagChanged) {
    const auto registry = makeRegistry();
    const QuickShareRecord share = registry->addShare(folder("Work"), std::nullopt);
    const size_t afterAdd = defaults->writes(recordsKey);

    // A flag set to the value it already has, since new shares are read-only, and two calls with
    // ids that no share carries: none may cause a save.
    registry->setReadOnly(share.id, true);
    registry->setActive(UUID::random(), false);
    registry->setReadOnly(UUID::random(), false);
    EXPECT_EQ(defaults->writes(recordsKey), afterAdd);

    // Holding this list keeps the old store alive, so the pointer comparison further down cannot
    // be fooled by a new store placed at a freed address.
    const auto before = registry->servingShares();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(registry->servingShares()[0].store, before[0].store);  // cached between passes
    registry->setReadOnly(share.id, false);
    EXPECT_EQ(defaults->writes(recordsKey), afterAdd + 1);
    const auto after = registry->servingShares();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].store, before[0].store);
    EXPECT_FALSE(after[0].readOnly);
    EXPECT_FALSE(std::static_pointer_cast<LocalFolderDriveStore>(after[0].store)->isReadOnly());

    registry->setActive(share.id, false);
    EXPECT_TRUE(registry->servingShares().empty());
    EXPECT_EQ(defaults->writes(recordsKey), afterAdd + 2);
    registry->removeShare(share.id);
    EXPECT_TRUE(registry->shares().empty());
    // Removing the last share saves an empty array; if the key were dropped instead, this would be
    // null.
    EXPECT_EQ(storedList(*defaults), nlohmann::json::array());
}

TEST_F(QuickShareRegistryTest, ServesWhatCanBeServedAndTracesTheRest) {
    const auto registry = makeRegistry();
    const QuickShareRecord photos = registry->addShare(folder("Photos"), std::nullopt);
    const QuickShareRecord work = registry->addShare(folder("Work"), std::nullopt);
    const QuickShareRecord old = registry->addShare(folder("Old"), std::nullopt);
    registry->setReadOnly(work.id, false);
    registry->setActive(old.id, false);
    TraceCapture trace;

    registry->setSharingFromThisMac(false);
    EXPECT_TRUE(registry->servingShares().empty());
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{
                  "drive: serving nothing — “Share folders from this Mac” is off (3 share(s) configured)"}));

    registry->setSharingFromThisMac(true);
    const auto both = registry->servingShares();
    // The paused share is left out of the brackets and gets no line of its own. Such a line is for
    // an active share that cannot be served, as below.
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{"drive: serving 2 of 3 configured share(s) [Photos:ro, Work:rw]"}));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].shareID, photos.id);
    EXPECT_EQ(both[1].displayName, "Work");

    fs::remove_all(work.folderPath);
    const auto one = registry->servingShares();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].shareID, photos.id);
    EXPECT_EQ(trace.take(),
              (std::vector<std::string>{"drive: share “Work” is switched on but cannot be served — " +
                                            work.folderPath + " is missing or is not a folder",
                                        "drive: serving 1 of 3 configured share(s) [Photos:ro]"}));

    // The folder back at its path is served again; one made anew between two passes is the one
    // served, not the deleted folder the old store still holds.
    folder("Work");
    // This pass makes the registry hold a store for the recreated folder. The folder is then
    // replaced with no pass in between, so at the next one the path looks just as it did.
    ASSERT_EQ(registry->servingShares().size(), 2u);
    fs::remove_all(work.folderPath);
    folder("Work");
    const auto again = registry->servingShares();
    ASSERT_EQ(again.size(), 2u);
    // Writing through the store is the proof: a store still bound to the deleted folder could not
    // make a file appear at the path.
    again[1].store->createFile("made by a peer.txt", again[1].store->root());
    EXPECT_TRUE(fs::exists(fs::path(work.folderPath) / "made by a peer.txt"));
}

TEST_F(QuickShareRegistryTest, KeepsTheGoodRecordsOfAListWithABadOneAndWritesTheBadOneBack) {
    const fs::path a = folder("A");
    const fs::path b = folder("B");
    const nlohmann::json good1 = {{"id", "0f8e1d2c-3b4a-4596-8778-695a4b3c2d1e"},  // lower case is read
                                  {"displayName", "A"},
                                  {"folderPath", a.string()},
                                  {"readOnly", true},
                                  {"active", true},
                                  {"colour", "blue"}};  // other keys are ignored
    const nlohmann::json bad = {{"id", UUID::random().uuidString()},
                                {"displayName", "No flag"},
                                {"folderPath", "/nowhere"},
                                {"readOnly", false}};
    const nlohmann::json good2 = {{"id", UUID::random().uuidString()},
                                  {"displayName", "B"},
                                  {"folderPath", b.string()},
                                  {"readOnly", false},
                                  {"active", false}};
    defaults->set(recordsKey, dataOf(nlohmann::json::array({good1, bad, good2})));
    TraceCapture trace;
    const auto registry = makeRegistry();

    ASSERT_EQ(registry->shares().size(), 2u);
    EXPECT_EQ(registry->shares()[0].id.uuidString(), "0F8E1D2C-3B4A-4596-8778-695A4B3C2D1E");
    EXPECT_EQ(registry->shares()[1], (QuickShareRecord{*UUID::parse(good2["id"].get<std::string>()), "B",
                                                       b.string(), false, false}));
    // The position is counted from 1 over the stored list, bad records included.
    EXPECT_TRUE(trace.has("drive: stored share 2 of 3 does not decode"));
    EXPECT_EQ(defaults->writes(recordsKey), 1u);  // loading wrote nothing

    registry->setActive(registry->shares()[1].id, true);
    const nlohmann::json saved = storedList(*defaults);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0]["id"], "0F8E1D2C-3B4A-4596-8778-695A4B3C2D1E");
    EXPECT_EQ(saved[1]["active"], true);
    // The bad record moves from the middle to the end: the readable ones are written first in
    // their order, then it follows with its content untouched.
    EXPECT_EQ(saved[2], bad);

    // Stored data that is no JSON array at all starts empty and is replaced by the next save.
    for (const DefaultsValue& unreadable : {DefaultsValue(dataOf({{"id", "x"}})), DefaultsValue("[]"),
                                            DefaultsValue(DefaultsValue::Data{'[', '{'})}) {
        defaults->set(recordsKey, unreadable);
        const auto fresh = makeRegistry();
        EXPECT_TRUE(fresh->shares().empty());
        EXPECT_EQ(defaults->object(recordsKey), std::optional<DefaultsValue>(unreadable));
        fresh->save();
        EXPECT_EQ(storedList(*defaults), nlohmann::json::array());
    }
}

TEST_F(QuickShareRegistryTest, APeersRemovalGoesToTheTrashWithItsOriginalPath) {
    const auto registry = makeRegistry();
    const fs::path shared = folder("Shared");
    std::ofstream(shared / "my doc.txt") << "first";
    const QuickShareRecord share = registry->addShare(shared, std::nullopt);
    // New shares are read-only, so a peer's removal needs this first. It comes before the serving
    // call because a changed flag gives a new store.
    registry->setReadOnly(share.id, false);
    const auto served = registry->servingShares();
    ASSERT_EQ(served.size(), 1u);
    const auto& store = served[0].store;

    store->remove("my doc.txt", store->root());
    // The same name again, so the trash has to find a second name and must not overwrite the first
    // file. The number goes before the extension: my doc 2.txt.
    std::ofstream(shared / "my doc.txt") << "second";
    store->remove("my doc.txt", store->root());

    const fs::path trashed = root.path() / "Trash/files/my doc.txt";
    EXPECT_FALSE(fs::exists(shared / "my doc.txt"));
    EXPECT_EQ(readText(trashed), "first");
    EXPECT_EQ(readText(root.path() / "Trash/files/my doc 2.txt"), "second");
    const std::string info = readText(root.path() / "Trash/info/my doc.txt.trashinfo");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The date that follows is left out of the comparison.
    EXPECT_EQ(
        info.rfind("[Trash Info]\nPath=" + platform::Trash::encodedPath((shared / "my doc.txt").string()) +
                       "\nDeletionDate=",
                   0),
        0u)
        << info;
    // The check above takes its encoded path from the trash class itself; this one spells out that
    // a space becomes %20.
    EXPECT_NE(info.find("my%20doc.txt\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(root.path() / "Trash/info/my doc 2.txt.trashinfo"));
}

}  // namespace
}  // namespace ferrovel
