// Which transfers a peer starts this Mac takes, and the folder received files go to.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "FerrovelApp/Model/BulkAcceptanceGate.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/Transfers/ReceiveDestination.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;

namespace {

// What a case stores before asking the gate. An empty member leaves its key unwritten, so the gate
// falls back to its own default, which is not the same as storing false or 0.
struct Settings {
    std::optional<bool> fileDrag;
    std::optional<bool> autoAccept;
    // Signed, so that a case can store a negative limit.
    std::optional<int64_t> clipboardMaxBytes;
};

void storeSettings(platform::InMemoryDefaultsStore& defaults, const Settings& settings) {
    if (settings.fileDrag)
        defaults.set(SettingsKey::fileDragAcrossScreens, *settings.fileDrag);
    if (settings.autoAccept)
        defaults.set(SettingsKey::transferAutoAccept, *settings.autoAccept);
    if (settings.clipboardMaxBytes)
        defaults.set(SettingsKey::clipboardMaxBytes, *settings.clipboardMaxBytes);
}

}  // namespace

// Drags follow only the file drag setting and notch drops only auto-accept, both at sizes up to 1
// GiB. A native drag representation is refused even when requested with both settings on. The
// clipboard needs auto-accept and, unless this Mac asked for the data, a size within the limit.
TEST(BulkAcceptanceGate, DecidesByOriginSettingsAndDeclaredSize) {
    // The clipboard limit when none is stored, or when the stored one is 0 or negative. It is
    // inclusive: 1,048,576 bytes pass and 1,048,577 do not.
    constexpr uint64_t oneMiB = 1'048'576;
    // The highest limit a setting can give, 32 times the default. With 100,000,000 stored,
    // 33,554,432 bytes are still taken and one more is refused.
    constexpr uint64_t cap = 33'554'432;
    struct Case {
        const char* what;
        Settings settings;
        BulkOrigin origin;
        uint64_t total;
        // Lifts the size limit for the clipboard but does not stand in for auto-accept: with that
        // off, even a requested single byte is refused.
        bool requestedPull;
        bool accepted;
    };
    const Case cases[] = {
        {"drag, nothing stored", {}, BulkOrigin::drag, 1u << 30, false, true},
        {"drag with file drags off", {false, true, {}}, BulkOrigin::drag, 1, false, false},
        {"drag ignores auto-accept", {true, false, {}}, BulkOrigin::drag, 1, false, true},
        {"notch drop, auto-accept on", {false, true, {}}, BulkOrigin::notchDrop, 1u << 30, false, true},
        {"notch drop, auto-accept off", {true, false, {}}, BulkOrigin::notchDrop, 1, false, false},
        {"native drag representation, all on",
         {true, true, {}},
         BulkOrigin::nativeDragRepresentation,
         1,
         true,
         false},
        {"clipboard at the default limit", {}, BulkOrigin::clipboard, oneMiB, false, true},
        {"clipboard one byte over the default limit", {}, BulkOrigin::clipboard, oneMiB + 1, false, false},
        {"clipboard limit 0 gives the default", {{}, {}, 0}, BulkOrigin::clipboard, oneMiB + 1, false, false},
        {"clipboard limit 0, at the default", {{}, {}, 0}, BulkOrigin::clipboard, oneMiB, false, true},
        {"clipboard limit -5 gives the default",
         {{}, {}, -5},
         BulkOrigin::clipboard,
         oneMiB + 1,
         false,
         false},
        {"clipboard limit -5, at the default", {{}, {}, -5}, BulkOrigin::clipboard, oneMiB, false, true},
        {"clipboard limit 100,000,000 is capped, at the cap",
         {{}, {}, 100'000'000},
         BulkOrigin::clipboard,
         cap,
         false,
         true},
        {"clipboard limit 100,000,000 is capped, over it",
         {{}, {}, 100'000'000},
         BulkOrigin::clipboard,
         cap + 1,
         false,
         false},
        {"a pull this Mac requested lifts the limit", {}, BulkOrigin::clipboard, 1u << 30, true, true},
        {"clipboard with auto-accept off, small", {true, false, {}}, BulkOrigin::clipboard, 1, false, false},
        {"requested pull with auto-accept off", {true, false, {}}, BulkOrigin::clipboard, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, so that a key written by one can't hide the default the next
        // relies on.
        platform::InMemoryDefaultsStore defaults;
        storeSettings(defaults, c.settings);
        EXPECT_EQ(BulkAcceptanceGate::shouldAccept(defaults, c.origin, c.total, c.requestedPull), c.accepted);
    }
}

TEST(ReceiveDestination, ResolvesTheSettingOrTheDefaultFolderAndFailsWhenAFileIsInTheWay) {
    testsupport::TemporaryFolder home;
    // Points the default folder into the temporary one, so the test never touches the real home.
    // Declared after the folder, so it goes out of scope first.
    testsupport::ScopedEnv homeVariable("HOME", home.path().string());

    // Nothing stored: home + "/Ferrovel", made on the first call and returned again on the second.
    platform::InMemoryDefaultsStore defaults;
    defaults.set(SettingsKey::transferDestinationPath, std::string());
    EXPECT_EQ(ReceiveDestination::resolvedFolder(defaults), home.path() / "Ferrovel");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Ferrovel"));
    EXPECT_EQ(ReceiveDestination::resolvedFolder(defaults), home.path() / "Ferrovel");

    // A set path is made with its missing parents.
    const auto chosen = home.path() / "Inbox" / "From Macs";
    defaults.set(SettingsKey::transferDestinationPath, chosen.string());
    EXPECT_EQ(ReceiveDestination::resolvedFolder(defaults), chosen);
    EXPECT_TRUE(std::filesystem::is_directory(chosen));
    // Masked to the nine permission bits, the mode must equal 0700: everything for the owner,
    // nothing for group or others. This holds for the default folder and for a chosen one.
    for (const auto& made : {home.path() / "Ferrovel", chosen})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made << ": the bulk receiver refuses a root others can read";

    // A regular file at the path, or in the way of a parent: the file system's error, nothing made.
    const auto file = home.path() / "notes.txt";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the loop uses it.
    std::ofstream(file) << "x";
    // The first path is the file itself; the second would need notes.txt to be a directory.
    for (const auto& path : {file, file / "inside"}) {
        SCOPED_TRACE(path.string());
        defaults.set(SettingsKey::transferDestinationPath, path.string());
        EXPECT_THROW(ReceiveDestination::resolvedFolder(defaults), std::filesystem::filesystem_error);
        // The failed call must leave the user's file in place, not replace it with a folder.
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
    }
}
