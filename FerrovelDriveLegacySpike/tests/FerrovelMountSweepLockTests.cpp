/*
 * Checks who may unmount exports that are not their own: whoever holds an exclusive lock on one
 * file, asked again at each call. A lock held elsewhere means no, without a message, while a lock
 * that cannot be opened or placed means yes, with a message passed to the callback. The tests use
 * a real second process, a second instance in this one, and folders that are missing or have the
 * wrong mode.
 */
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/Foundation/DetachedProcess.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using ferrovel::testsupport::ScopedEnv;
using ferrovel::testsupport::TemporaryFolder;
using ferrovel::testsupport::waitFor;

TEST(FerrovelMountSweepLock, AnotherProcessHoldingTheFileSaysNoUntilItEnds) {
    TemporaryFolder folder;
    const auto file = folder.path() / "drive-mount-sweep.lock";
    // Touched only after flock has succeeded, so its appearance proves the lock is taken. The
    // shell then becomes the sleep, so terminate() ends the very process that holds the
    // descriptor.
    const auto held = folder.path() / "held";
    // Only the holder keeps the locked descriptor: the marker is written with it closed, so once
    // terminate() has reaped the holder no straggling child of it can still share the lock.
    auto holder = platform::spawnDetached(
        {"/bin/sh", "-c", "exec 9>>\"$1\"; flock -n 9 && touch \"$2\" 9>&- && exec sleep 30", "sh",
         file.string(), held.string()},
        {});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(held); }));

    std::vector<std::string> messages;
    FerrovelMountSweepLock lock(file, [&](const std::string& m) { messages.push_back(m); });
    EXPECT_FALSE(lock.mayUnmountForeignExports());
    EXPECT_FALSE(lock.mayUnmountForeignExports()) << "each call asks again";
    holder.terminate();
    EXPECT_TRUE(lock.mayUnmountForeignExports());
    // Being refused is an ordinary answer and is not reported.
    EXPECT_TRUE(messages.empty());

    // Held now by us: a second instance, standing for another process, is refused until we let go.
    FerrovelMountSweepLock other(file, {});
    EXPECT_FALSE(other.mayUnmountForeignExports());
    lock.releaseForTesting();
    // Letting go a second time must be harmless.
    lock.releaseForTesting();
    EXPECT_TRUE(other.mayUnmountForeignExports());
}

TEST(FerrovelMountSweepLock, ALockThatCannotBeKeptDoesNotStopSweeps) {
    TemporaryFolder folder;
    std::vector<std::string> messages;
    // The parent folder does not exist and is not created for the lock, so opening fails with
    // errno 2, ENOENT. Two calls give a single message.
    FerrovelMountSweepLock lock(folder.path() / "missing" / "drive-mount-sweep.lock",
                                [&](const std::string& m) { messages.push_back(m); });
    EXPECT_TRUE(lock.mayUnmountForeignExports());
    EXPECT_TRUE(lock.mayUnmountForeignExports());
    EXPECT_EQ(messages,
              std::vector<std::string>{"mount sweep lock at " +
                                       (folder.path() / "missing" / "drive-mount-sweep.lock").string() +
                                       " could not be opened (errno 2); sweeping as if alone"});

    // The default place is the application support folder; one that is not private is no place.
    ScopedEnv data("XDG_DATA_HOME", folder.path().string());
    // The mode is set explicitly after this, so the umask has no say: 0755 lets others in and is
    // refused, 0700 is accepted.
    std::filesystem::create_directory(folder.path() / "ferrovel");
    ::chmod((folder.path() / "ferrovel").c_str(), 0755);
    messages.clear();
    FerrovelMountSweepLock unplaced(std::nullopt, [&](const std::string& m) { messages.push_back(m); });
    EXPECT_TRUE(unplaced.mayUnmountForeignExports());
    EXPECT_EQ(messages,
              std::vector<std::string>{"no place to keep the mount sweep lock; sweeping as if alone"});

    ::chmod((folder.path() / "ferrovel").c_str(), 0700);
    FerrovelMountSweepLock placed(std::nullopt, {});
    EXPECT_TRUE(placed.mayUnmountForeignExports());
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() / "ferrovel" / "drive-mount-sweep.lock").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits, so the mode must be
    // exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FerrovelMountSweepLock, AFixedAuthorityAnswersAsToldWithNoFile) {
    FixedFerrovelMountSweepAuthority yes(true);
    FixedFerrovelMountSweepAuthority no(false);
    EXPECT_TRUE(yes.mayUnmountForeignExports());
    EXPECT_FALSE(no.mayUnmountForeignExports());
    EXPECT_FALSE(no.mayUnmountForeignExports());
}
