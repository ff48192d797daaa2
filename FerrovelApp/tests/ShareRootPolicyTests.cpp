/*
 * Checks which folders ShareRootPolicy::denial refuses to share, and with what reason. The answers
 * depend on HOME, XDG_RUNTIME_DIR and the defaults store, so the fixture fixes all three before a
 * test runs. A helper reduces a denial to its reason, which lets one table pair paths with a
 * reason or with nullopt for an allowed folder. The later tests compare the whole denial with its
 * cleaned path, and change settings between calls to see the next call follow them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FerrovelApp/QuickShare/ShareRootPolicy.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using Reason = ShareRootPolicy::Reason;

class ShareRootPolicyTest : public ::testing::Test {
protected:
    std::optional<Reason> reason(const std::string& folder) {
        const auto denial = ShareRootPolicy::denial(folder, defaults);
        return denial ? std::optional<Reason>(denial->reason) : std::nullopt;
    }

    // Declared before runtimeDirectory, which reads its path: members are built in this order and
    // destroyed in reverse.
    testsupport::TemporaryFolder runtime{"ferrovel-runtime"};
    testsupport::ScopedEnv home{"HOME", "/Users/me"};
    testsupport::ScopedEnv runtimeDirectory{"XDG_RUNTIME_DIR", runtime.path().string()};
    // The fixture stores no receive folder or mount point, so "/Users/me/Ferrovel" and
    // "/Users/me/Ferrovel Drive" in the table are the policy's fallbacks under HOME.
    platform::InMemoryDefaultsStore defaults;
};

TEST_F(ShareRootPolicyTest, RefusesTheFoldersThatMustNeverBeShared) {
    const std::string scratch = (runtime.path() / "ferrovel/FerrovelClipboardSend").string();
    struct Case {
        std::string folder;
        std::optional<Reason> expected;
    };
    // Near misses mark the edges of the rules. "/Users/me/Ferrovel/Inbox" is refused but
    // "/Users/me/FerrovelArchive" is not, so a match must end at a path component; "/srv/data" and
    // "/srvx" show the same. A volume's top is refused while a folder inside it is allowed.
    const Case cases[] = {
        {"/", Reason::homeOrUsersRoot},
        {"/Users/me", Reason::homeOrUsersRoot},
        {"/Users/me/", Reason::homeOrUsersRoot},
        {"/Users/me/../me", Reason::homeOrUsersRoot},
        {"/Users", Reason::homeOrUsersRoot},
        {"/home", Reason::homeOrUsersRoot},
        {"/Users/other", std::nullopt},
        {"/Users/me/Ferrovel", Reason::transferDestination},
        {"/Users/me/Ferrovel/Inbox", Reason::transferDestination},
        {"/Users/me/FerrovelArchive", std::nullopt},
        {"/Users/me/Ferrovel Drive", Reason::mountPoint},
        {"/Users/me/Ferrovel Drive/Studio/Photos", Reason::mountPoint},
        {scratch, Reason::clipboardScratch},
        {scratch + "/1F0C.png", Reason::clipboardScratch},
        {"/Users/me/Library", Reason::library},
        {"/Users/me/Library/Mobile Documents", Reason::library},
        {"/Library/Fonts", Reason::systemPath},
        {"/var/folders/xy/abc/T/Work", std::nullopt},
        {"/private/var/folders/xy/abc/T/Work", std::nullopt},
        {"/var/folders", Reason::systemPath},
        {"/private/var/db", Reason::systemPath},
        {"/usr/local", Reason::systemPath},
        {"/tmp", Reason::systemPath},
        {"/Users/me/.config", Reason::dotDirectoryAtHome},
        {"/Users/me/Projects/../.config", Reason::dotDirectoryAtHome},
        {"/Users/me/.config/app", std::nullopt},
        {"/Users/me/Projects/.git", std::nullopt},
        {"/Users/me/Projects", std::nullopt},
        {"/Volumes/Backup", Reason::volumeRoot},
        {"/Volumes/Backup/", Reason::volumeRoot},
        {"/Volumes/Backup/Photos", std::nullopt},
        {"/Volumes", std::nullopt},
        // This system's own folders and volume tops.
        {"/proc", Reason::systemPath},
        {"/sys/class/net", Reason::systemPath},
        {"/dev", Reason::systemPath},
        {"/run/user/1000", Reason::systemPath},
        {"/boot", Reason::systemPath},
        {"/srv/data", Reason::systemPath},
        {"/opt/tool", Reason::systemPath},
        {"/snap", Reason::systemPath},
        {"/media/me/USB", Reason::volumeRoot},
        {"/media/me/USB/", Reason::volumeRoot},
        {"/media/me/USB/Photos", std::nullopt},
        {"/media/me", std::nullopt},
        {"/mnt/disk", Reason::volumeRoot},
        {"/mnt/disk/Photos", std::nullopt},
        {"/mnt", std::nullopt},
        {"/run/media/me/USB", Reason::systemPath},  // below /run, which comes first
        {"/srvx", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(reason(c.folder), c.expected);
    }
}

TEST_F(ShareRootPolicyTest, ARefusalCarriesTheNormalisedPath) {
    // The "." drops out, "Projects/.." cancels itself and the last slash goes, which leaves the
    // home folder.
    EXPECT_EQ(ShareRootPolicy::denial("/Users/me/./Projects/../", defaults),
              (ShareRootPolicy::Denial{"/Users/me", Reason::homeOrUsersRoot}));
    EXPECT_EQ(ShareRootPolicy::denial("/Volumes//Backup/", defaults),
              (ShareRootPolicy::Denial{"/Volumes/Backup", Reason::volumeRoot}));
}

TEST_F(ShareRootPolicyTest, ReadsTheReceiveFolderAndMountPointAtEveryCheck) {
    // The mount point now lies inside the fallback receive folder, so both rules match; the
    // receive folder's reason must win.
    defaults.set(SettingsKey::quickShareMountPoint, "/Users/me/Ferrovel/Drive");
    EXPECT_EQ(reason("/Users/me/Ferrovel/Drive/Studio"), Reason::transferDestination);

    // Both folders move, so the old places become shareable and the new ones are refused with no
    // new policy object or reload in between.
    defaults.set(SettingsKey::transferDestinationPath, "/Users/me/Inbox");
    defaults.set(SettingsKey::quickShareMountPoint, "/Users/me/Drive");
    EXPECT_EQ(reason("/Users/me/Ferrovel"), std::nullopt);
    EXPECT_EQ(reason("/Users/me/Inbox/a"), Reason::transferDestination);
    EXPECT_EQ(reason("/Users/me/Ferrovel Drive"), std::nullopt);
    EXPECT_EQ(reason("/Users/me/Drive"), Reason::mountPoint);

    defaults.set(SettingsKey::transferDestinationPath, "");  // empty falls back to the default
    EXPECT_EQ(reason("/Users/me/Ferrovel"), Reason::transferDestination);
}

}  // namespace
}  // namespace ferrovel
