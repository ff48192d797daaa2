/*
 * Starts real child processes and inspects them through /proc to check how they are spawned, ended
 * and reaped, then checks the lock file of a folder and the launch time read for a process. A
 * child reaches its final state a moment after the spawn returns, so the tests poll with waitFor
 * before they assert on it. The lock tests work in a temporary folder of their own, and both
 * holders there are this same process.
 */
#include "platform/Foundation/DetachedProcess.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/Foundation/InstanceLock.h"
#include "testsupport/ChildProcesses.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel::platform;
using ferrovel::testsupport::childProcesses;
using ferrovel::testsupport::openDescriptorsOf;
using ferrovel::testsupport::TemporaryFolder;
using ferrovel::testsupport::waitFor;
using namespace std::string_literals;

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Field n (counted from 1) of /proc/<pid>/stat.
std::string statField(pid_t pid, int n) {
    const std::string line = readAll("/proc/" + std::to_string(pid) + "/stat");
    // The command name, field 2, stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the split starts after the last one. In "7 (a) b) S 1 7 7" the rest begins
    // at the S.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return "";
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // The text after the name starts at field 3, so n = 6 takes four reads: state, parent, process
    // group, session.
    for (int i = 3; i <= n; ++i)
        rest >> field;
    return field;
}

bool isChild(pid_t pid) {
    const auto children = childProcesses();
    return std::find(children.begin(), children.end(), pid) != children.end();
}

}  // namespace

TEST(DetachedProcess, RunsInItsOwnSessionOnTheNullDeviceAndTerminateLeavesNoChild) {
    DetachedSpawnOptions options;
    options.environment["FERROVEL_DETACHED_TEST"] = "seen here";
    auto child = spawnDetached({"sleep", "30"}, options);
    const std::string proc = "/proc/" + std::to_string(child.pid());
    for (const char* stream : {"/fd/0", "/fd/1", "/fd/2"})
        EXPECT_EQ(std::filesystem::read_symlink(proc + stream), "/dev/null") << stream;
    // The kernel fills in the new program's environment a moment after the spawn returns.
    EXPECT_TRUE(waitFor([&] {
        // Entries in environ end with a NUL. One is put in front so that the first entry matches
        // too, and the NULs around the needle make it match a whole entry. The s suffix keeps
        // them, where a plain literal would end at the first.
        return ("\0"s + readAll(proc + "/environ")).find("\0FERROVEL_DETACHED_TEST=seen here\0"s) !=
               std::string::npos;
    }));
    // Field 6 is the session id, which equals the pid just for the process that leads the session.
    EXPECT_EQ(statField(child.pid(), 6), std::to_string(child.pid())) << "not a session leader";
    EXPECT_TRUE(child.running());

    const auto start = std::chrono::steady_clock::now();
    child.terminate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(isChild(child.pid()));
    child.terminate();  // a second call does nothing
}

// The child may outlive us: it keeps none of our descriptors, close-on-exec or not, so none of our
// sockets stays open in it.
TEST(DetachedProcess, TheChildHoldsItsThreeStreamsAndNothingOfOurs) {
    // Created without SOCK_CLOEXEC, so an exec alone would leave it open in the child.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    auto child = spawnDetached({"sleep", "30"}, {});
    ::close(listener);
    const std::vector<int> streams{0, 1, 2};
    EXPECT_TRUE(waitFor([&] { return openDescriptorsOf(child.pid()) == streams; }))
        << "the child holds " << openDescriptorsOf(child.pid()).size() << " descriptors";
    child.terminate();
}

TEST(DetachedProcess, AChildThatEndsIsReapedWithItsStatus) {
    auto child = spawnDetached({"/bin/sh", "-c", "exit 3"}, {});
    // No terminate here: the child ends by itself, and polling running() must be enough for its
    // status to be known and its process entry to be gone.
    ASSERT_TRUE(waitFor([&] { return !child.running(); }));
    EXPECT_EQ(child.exitCode(), 3);
    EXPECT_FALSE(isChild(child.pid())) << "left a zombie";
}

TEST(DetachedProcess, AChildThatIgnoresTermIsKilledAfterTheGrace) {
    TemporaryFolder folder;
    const auto ready = folder.path() / "ready";
    // The "sh" after the script becomes $0 and the path $1, so the path needs no quoting inside
    // the script.
    auto child = spawnDetached(
        {"sh", "-c", "trap '' TERM; touch \"$1\"; while :; do sleep 1; done", "sh", ready.string()}, {});
    // The script makes the file after setting its trap. Without this wait, TERM could arrive while
    // its default action still holds, and the child would end without the kill being needed.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(ready); }));
    child.terminate(std::chrono::milliseconds(100));
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(isChild(child.pid()));
}

TEST(DetachedProcess, AProgramThatCannotStartThrows) {
    EXPECT_THROW(spawnDetached({"/nonexistent/ferrovel-program"}, {}), std::system_error);
    EXPECT_THROW(spawnDetached({"ferrovel-no-such-program"}, {}), std::system_error);
    EXPECT_THROW(spawnDetached({}, {}), std::invalid_argument);
}

TEST(InstanceLock, OneHolderAtATimeAndTheOthersLearnItsID) {
    TemporaryFolder root;
    auto folder = PrivateFolder::openOrCreate(root.path() / "locks");
    {
        auto first = InstanceLock::acquire(folder);
        ASSERT_TRUE(first.lock);
        struct stat st {};
        ASSERT_EQ(::stat((folder.path() / InstanceLock::fileName).c_str(), &st), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so this compares more
        // than the nine permission bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(readAll(folder.path() / InstanceLock::fileName), std::to_string(::getpid()) + "\n");

        // Another open of the file stands for another copy: flock holds per open file.
        auto second = InstanceLock::acquire(folder);
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(second.holder, ::getpid());
    }
    // Letting go of it frees it for the next copy.
    auto after = InstanceLock::acquire(folder);
    EXPECT_TRUE(after.lock);
    // The exact match means the file holds one line alone, whatever the first holder left in it.
    EXPECT_EQ(readAll(folder.path() / InstanceLock::fileName), std::to_string(::getpid()) + "\n");
}

TEST(InstanceLock, RefusesALinkInPlaceOfTheFile) {
    TemporaryFolder root;
    auto folder = PrivateFolder::openOrCreate(root.path() / "locks");
    std::ofstream(root.path() / "elsewhere") << "";
    // The target exists and can be written, so an open that followed the link would succeed and
    // nothing would throw.
    std::filesystem::create_symlink(root.path() / "elsewhere", folder.path() / InstanceLock::fileName);
    EXPECT_THROW(InstanceLock::acquire(folder), std::system_error);
}

TEST(InstanceLock, LaunchTimesCountAfterTheLastParenthesis) {
    const auto ours = processLaunchTimeMs(::getpid());
    ASSERT_TRUE(ours);
    EXPECT_LE(*ours, millisecondsSinceBoot());

    // A command name with spaces and parentheses must not shift the fields.
    TemporaryFolder folder;
    // The kernel keeps 15 bytes of a command name; these 7 fit, so the comparison with comm below
    // sees the whole name.
    const auto odd = folder.path() / "a) b (c";
    std::filesystem::copy_file("/bin/sleep", odd);
    std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
    const uint64_t before = millisecondsSinceBoot();
    auto child = spawnDetached({odd.string(), "30"}, {});
    // Until the exec the child still bears our name.
    ASSERT_TRUE(
        waitFor([&] { return readAll("/proc/" + std::to_string(child.pid()) + "/comm") == "a) b (c\n"; }));
    const auto launched = processLaunchTimeMs(child.pid());
    ASSERT_TRUE(launched);
    // Clock ticks are 10 ms at most here; the start is no earlier than a tick before we spawned it.
    EXPECT_GE(*launched + 20, before);
    EXPECT_LE(*launched, millisecondsSinceBoot());
    EXPECT_GE(*launched, *ours);
    child.terminate();
    // Once the child is reaped, its pid has no /proc entry to read, and the result is empty.
    EXPECT_FALSE(processLaunchTimeMs(child.pid()));
}
