// The mount tool for real: the program mounts a loopback NFS server's export through the kernel's
// FUSE, the tests reach it with plain file calls (and shell tools, as a throwaway normal user), and
// unmount it with the program's own unmount. Each skips, saying why, where FUSE is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveLegacySpike/Tool/ControlledDriveStore.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"
#include "testsupport/DriveFuseMount.h"
#include "testsupport/LineProcess.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TestServerProcess.h"
#include "testsupport/OpenFuseDevice.h"
#include "testsupport/ThrowawayUser.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace std::chrono_literals;

namespace {

const std::string mountProgram = FERROVEL_DRIVE_MOUNT_PROGRAM;
const std::string spikeProgram = FERROVEL_DRIVE_SPIKE_PROGRAM;

// Every call asks the server: no attribute times.
std::string driveOptions(uint16_t port, const std::string& extra) {
    return testsupport::driveMountOptions(port, testsupport::noAttributeTimes, extra);
}

Bytes patternedBytes(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t x = seed | 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    return bytes;
}

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool writeFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    return !file.fail();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Why the FUSE mount cannot be tried here, or nothing.
std::optional<std::string> whyNoFuse() {
    if (auto reason = platform::driveFUSEMountUnavailableReason(mountProgram))
        return reason;
    return std::nullopt;
}

// The export of an in-process loopback server over a fresh in-memory store that can be frozen.
class DriveMountProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = whyNoFuse())
            GTEST_SKIP() << "no FUSE mount here: " << *why;
        backing = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility);
        store = std::make_shared<ControlledDriveStore>(backing, std::chrono::hours(1), 0ns, 5ms);
        served.emplace(store, 2);
        server = &served->server();
        port = served->port();
        fuse.emplace(mountProgram, folder.path() / "Ferrovel Drive");
        mountPoint = fuse->mountPoint();
    }
    void TearDown() override {
        if (store)
            store->setFrozen(false);
        fuse.reset();
        served.reset();
    }
    // As the application mounts: the export path, which holds the secret, on standard input.
    platform::ProcessResult mount(const std::string& extra = "") {
        return fuse->mount(*served, driveOptions(port, extra), true);
    }
    platform::ProcessResult unmount(bool force) { return fuse->unmount(force); }

    std::shared_ptr<InMemoryDriveStore> backing;
    std::shared_ptr<ControlledDriveStore> store;
    std::optional<testsupport::LoopbackDriveServer> served;
    LoopbackNFSServer* server = nullptr;
    uint16_t port = 0;
    testsupport::TemporaryFolder folder{"ferrovel-fuse-mount"};
    std::optional<testsupport::DriveFuseMount> fuse;
    std::filesystem::path mountPoint;
};

}  // namespace

TEST_F(DriveMountProgram, FuseMountServesTheExportBothWaysAndUnmountsLeavingNothing) {
    const auto mounted = mount();
    ASSERT_EQ(mounted.exitCode, 0) << mounted.error << mounted.standardError;
    const auto entry = testsupport::mountAt(mountPoint);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->filesystemType, "fuse.ferrovel-drive");
    EXPECT_EQ(entry->source, "127.0.0.1:" + LegacyMountDriver::listedExportPath(server->exportPath()));
    // The mount driver counts it among its own loopback exports.
    EXPECT_EQ(LegacyMountDriver::ferrovelLoopbackNFSEntries({*entry}).size(), 1u);
    // Neither the mount table nor the program's command line, which every user reads, shows the secret.
    std::string secret = server->exportPath().substr(10, 32);
    ASSERT_TRUE(LegacyMountDriver::isFerrovelExportSecretDirectoryName(secret)) << server->exportPath();
    EXPECT_EQ(readFile("/proc/self/mountinfo").find(secret), std::string::npos);
    const auto programs = testsupport::mountProgramsAt(mountProgram, mountPoint);
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(readFile("/proc/" + std::to_string(programs.front()) + "/cmdline").find(secret),
              std::string::npos);

    // The store's root as a listing.
    std::set<std::string> expected;
    for (const auto& e : backing->enumerate(backing->root(), std::nullopt, 1000).entries)
        expected.insert(e.name);
    EXPECT_EQ(namesIn(mountPoint), expected);

    // 64 MiB in and out again, in the kernel's pieces.
    const Bytes big = patternedBytes(64 << 20, 7);
    const auto local = folder.path() / "big";
    ASSERT_TRUE(writeFileBytes(local, big));
    std::filesystem::create_directory(mountPoint / "Copies");
    std::filesystem::copy_file(local, mountPoint / "Copies" / "big");
    EXPECT_EQ(std::filesystem::file_size(mountPoint / "Copies" / "big"), big.size());
    std::filesystem::copy_file(mountPoint / "Copies" / "big", folder.path() / "back");
    EXPECT_TRUE(fileBytes(folder.path() / "back") == big);

    // Rename across folders, truncate, remove.
    std::filesystem::rename(mountPoint / "Copies" / "big", mountPoint / "moved");
    EXPECT_EQ(namesIn(mountPoint / "Copies"), std::set<std::string>{});
    std::filesystem::resize_file(mountPoint / "moved", 10);
    EXPECT_TRUE(fileBytes(mountPoint / "moved") == Bytes(big.begin(), big.begin() + 10));
    std::filesystem::remove(mountPoint / "moved");
    std::filesystem::remove(mountPoint / "Copies");
    EXPECT_EQ(namesIn(mountPoint), expected);
    std::error_code error;
    std::filesystem::create_directory(mountPoint / "Design", error);
    EXPECT_FALSE(std::filesystem::is_regular_file(mountPoint / "Design"));

    // A mount namespace made while the volume is mounted (a sandboxed service's, say) keeps a copy of
    // its mount, which the kernel does not end with the unmount here.
    const auto copyHolder = testsupport::LineProcess::start(
        "/usr/bin/unshare",
        {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", "echo copied; exec cat"},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(copyHolder);
    ASSERT_TRUE(copyHolder->waitForLine([](const std::string& line) { return line == "copied"; }, 0))
        << "no mount namespace could be made";

    const auto unmounted = unmount(false);
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.standardError;
    EXPECT_FALSE(testsupport::mountAt(mountPoint));
    // The client ends with its mount all the same: its program and its connection go.
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::mountProgramsAt(mountProgram, mountPoint).empty(); }))
        << "the mount program serves on";
    EXPECT_TRUE(testsupport::waitFor([&] { return server->activeConnectionCount() == 0; }));
}

TEST_F(DriveMountProgram, FuseMountGivesAStalledServersReaderTheTimeOutAndRecovers) {
    // One second for each of the two tries.
    const auto mounted = mount(",timeo=5,retrans=1");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    ASSERT_TRUE(writeFileBytes(mountPoint / "file", patternedBytes(1 << 20, 3)));

    store->setFrozen(true);
    const auto started = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] {
        const int fd = ::open((mountPoint / "file").c_str(), O_RDONLY);
        if (fd < 0)
            return errno;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        return error;
    });
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the reader hangs";
    const int error = reading.get();
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(error == ETIMEDOUT || error == EIO) << "errno " << error;
    EXPECT_LT(waited, 5s);

    // The same mount answers again once the server does.
    store->setFrozen(false);
    EXPECT_EQ(fileBytes(mountPoint / "file").size(), size_t{1} << 20);

    // A forced unmount takes away a mount whose server does not answer.
    store->setFrozen(true);
    const auto unmounted = unmount(true);
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.standardError;
    EXPECT_FALSE(testsupport::mountAt(mountPoint));
}

// A buffered read the server stops answering fails within the soft time-out, and once a call has timed
// out the calls that follow fail at once (as the kernel's second try for a page does) until the server
// answers again.
TEST_F(DriveMountProgram, FuseMountFailsAReadOnAStoppedServerWithinTheSoftTimeOut) {
    // A soft time-out of four seconds: two tries of two.
    const auto mounted = mount(",timeo=20,retrans=1");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    ASSERT_TRUE(writeFileBytes(mountPoint / "file", patternedBytes(16 << 20, 9)));
    const int fd = ::open((mountPoint / "file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(64 << 10);
    ASSERT_EQ(::pread(fd, buffer.data(), buffer.size(), 0), static_cast<ssize_t>(buffer.size()));
    // Stopped mid-read: the reads that follow reach pages the kernel asked for ahead of them.
    store->setFrozen(true);
    const auto started = std::chrono::steady_clock::now();
    ssize_t n = 0;
    int error = 0;
    for (off_t at = static_cast<off_t>(buffer.size()); at < (16 << 20); at += static_cast<off_t>(n)) {
        n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n <= 0) {
            error = errno;
            break;
        }
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(error == ETIMEDOUT || error == EIO) << "errno " << error;
    // The soft time-out with room for a loaded machine, well short of a second time-out.
    EXPECT_LT(waited, 6s) << "the read waited "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

    const auto again = std::chrono::steady_clock::now();
    struct stat st {};
    EXPECT_NE(::stat((mountPoint / "never looked up").c_str(), &st), 0);
    const auto waitedAgain = std::chrono::steady_clock::now() - again;
    EXPECT_LT(waitedAgain, 2s) << "the call after the time-out waited "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(waitedAgain).count()
                               << " ms";

    // Answering again, the server is waited for as before.
    store->setFrozen(false);
    EXPECT_TRUE(testsupport::waitFor([&] { return fileBytes(mountPoint / "file").size() == (16u << 20); }));
}

// Writes go on before the server has answered them: what is written shows at once through another
// descriptor of the same file and on the server once it is closed; a write the server never answers
// fails the close that follows, within the soft time-out, and the mount goes on.
TEST_F(DriveMountProgram, FuseMountWritesAheadYetReportsAWriteThatFailed) {
    const auto mounted = mount(",timeo=5,retrans=1");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    const auto path = mountPoint / "ahead.bin";
    const Bytes bytes = patternedBytes(8 << 20, 5);
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(writer, 0);
    for (size_t at = 0; at < bytes.size(); at += 1 << 20)
        ASSERT_EQ(::write(writer, bytes.data() + at, 1 << 20), 1 << 20);
    // Read back before the close: the reads wait for the writes ahead of them.
    EXPECT_TRUE(fileBytes(path) == bytes);
    ASSERT_EQ(::close(writer), 0);
    const auto node = backing->lookup("ahead.bin", backing->root()).id;
    const auto handle = backing->open(node, DriveOpenMode::read());
    Bytes stored;
    for (Bytes part; (part = backing->read(handle, stored.size(), 1 << 20)).size() > 0;)
        stored.insert(stored.end(), part.begin(), part.end());
    backing->close(handle);
    EXPECT_TRUE(stored == bytes);

    const int second = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(second, 0);
    store->setFrozen(true);
    const auto frozen = std::chrono::steady_clock::now();
    // Taken at once: the server's answer is not waited for here...
    EXPECT_EQ(::write(second, bytes.data(), 1 << 20), 1 << 20);
    // ...but the close hears that it never came.
    errno = 0;
    EXPECT_EQ(::close(second), -1);
    EXPECT_TRUE(errno == ETIMEDOUT || errno == EIO) << "errno " << errno;
    EXPECT_LT(std::chrono::steady_clock::now() - frozen, 10s);
    store->setFrozen(false);
    EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
}

// With folder handles kept (acdirmin), walks start at the nearest folder looked up before; a folder
// renamed or removed through the mount, or replaced behind the client's back, is never reached by its
// old handle under its old path.
TEST_F(DriveMountProgram, FuseMountKeptFolderHandlesFollowRenamesAndReplacements) {
    const auto mounted = mount(",acdirmin=60,acdirmax=60");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    const auto design = mountPoint / "Design";
    std::filesystem::create_directories(design / "Inner");
    std::ofstream(design / "Inner" / "a.txt") << "first";
    EXPECT_EQ(readFile(design / "Inner" / "a.txt"), "first");

    // Renamed through the mount: the old path is gone, the new one answers.
    std::filesystem::rename(design, mountPoint / "Renamed");
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "Design" / "Inner" / "a.txt"));
    EXPECT_EQ(readFile(mountPoint / "Renamed" / "Inner" / "a.txt"), "first");

    // Removed and made again through the mount: the new folder's file, not the old one.
    std::filesystem::remove_all(mountPoint / "Renamed" / "Inner");
    std::filesystem::create_directory(mountPoint / "Renamed" / "Inner");
    std::ofstream(mountPoint / "Renamed" / "Inner" / "b.txt") << "second";
    EXPECT_FALSE(std::filesystem::exists(mountPoint / "Renamed" / "Inner" / "a.txt"));
    EXPECT_EQ(readFile(mountPoint / "Renamed" / "Inner" / "b.txt"), "second");

    // Replaced behind the client's back, in the store itself.
    const auto renamed = backing->lookup("Renamed", backing->root()).id;
    const auto inner = backing->lookup("Inner", renamed).id;
    backing->remove("b.txt", inner);
    backing->remove("Inner", renamed);
    const auto again = backing->createDirectory("Inner", renamed).id;
    const auto file = backing->createFile("c.txt", again).id;
    const auto handle = backing->open(file, DriveOpenMode::readWrite());
    const std::string third = "third";
    backing->write(handle, 0, ByteView(reinterpret_cast<const uint8_t*>(third.data()), third.size()));
    backing->close(handle);
    EXPECT_EQ(readFile(mountPoint / "Renamed" / "Inner" / "c.txt"), "third");
}

// A listener of this user that answers every call with a record that is no RPC reply.
constexpr const char* garbageServerScript =
    "import socket, struct, sys\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', 0))\n"
    "s.listen(4)\n"
    "print(s.getsockname()[1], flush=True)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    while True:\n"
    "        mark = c.recv(4)\n"
    "        if len(mark) < 4:\n"
    "            break\n"
    "        left = struct.unpack('>I', mark)[0] & 0x7fffffff\n"
    "        call = b''\n"
    "        while len(call) < left:\n"
    "            call += c.recv(left - len(call))\n"
    "        body = call[:4] + struct.pack('>II', 7, 7)\n"
    "        c.sendall(struct.pack('>I', 0x80000000 | len(body)) + body)\n";

TEST_F(DriveMountProgram, FuseMountRefusesAsTheNFSMountToolWould) {
    // Its output stays read for its whole life: the port's line comes in more than one write, and a
    // server whose output is closed under it ends.
    const auto garbage = testsupport::LineProcess::start(
        "/usr/bin/python3", {"/usr/bin/python3", "-c", garbageServerScript}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(garbage);
    const auto portLine = garbage->waitForLine([](const std::string&) { return true; }, 0);
    ASSERT_TRUE(portLine) << "the listener did not start";
    const auto garbagePort = static_cast<uint16_t>(std::stoi(garbage->lines()[*portLine]));

    struct Case {
        const char* what;
        std::string source;
        std::string options;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"a missing export", "127.0.0.1:/ferrovel/00000000000000000000000000000000/Ferrovel Drive",
         driveOptions(port, ""), 32, "the export does not exist"},
        {"no server on the port", "127.0.0.1:" + server->exportPath(), driveOptions(1, ""), 32,
         "Connection refused"},
        // A connect that fails otherwise says so, not "refused".
        {"an address no route leads to", "255.255.255.255:" + server->exportPath(), driveOptions(port, ""), 32,
         "Network is unreachable"},
        {"a server that answers no RPC reply", "127.0.0.1:" + server->exportPath(),
         driveOptions(garbagePort, ""), 32, "not a valid RPC reply"},
        {"an option without a counterpart", "127.0.0.1:" + server->exportPath(),
         driveOptions(port, ",nolock"), 1, "\"nolock\""},
        {"a source without an address", server->exportPath(), driveOptions(port, ""), 1, "ADDRESS:/EXPORT"},
        {"no export path on standard input", "127.0.0.1:-", driveOptions(port, ""), 1, "no export path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            platform::runProcess({mountProgram, c.source, mountPoint.string(), "-o", c.options});
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_NE(result.standardError.find(c.says), std::string::npos) << result.standardError;
        EXPECT_FALSE(testsupport::mountAt(mountPoint));
    }
}

namespace {

// Runs a command as the user, its output and status.
platform::ProcessResult runAsUser(const testsupport::ThrowawayUser& user, std::vector<std::string> argv) {
    return platform::runProcess(user.asThisUser(std::move(argv)));
}

}  // namespace

TEST(DriveMountProgramAsAUser, FuseMountWorksForANormalUserWithFusermount3) {
    if (auto why = whyNoFuse())
        GTEST_SKIP() << "no FUSE mount here: " << *why;
    std::string whyNot;
    auto user = testsupport::ThrowawayUser::make(whyNot);
    if (!user)
        GTEST_SKIP() << "no throwaway user: " << whyNot;
    if (!testsupport::ThrowawayUser::canRunAsAnother())
        GTEST_SKIP() << "setpriv is missing";
    testsupport::OpenFuseDevice device;

    testsupport::TemporaryFolder folder("ferrovel-fuse-user");
    ASSERT_EQ(::chown(folder.path().c_str(), user->uid(), user->gid()), 0);
    const auto state = folder.path() / "state.json";
    const auto mountPoint = folder.path() / "Ferrovel Drive";

    // The user's own loopback server: it serves its owner only.
    const std::vector<std::string> serve = user->asThisUser({spikeProgram, "serve", "--state", state.string()});
    const std::vector<std::string> environment{"HOME=" + folder.path().string(), "PATH=/usr/bin:/bin"};
    const pid_t server = testsupport::TestServerProcess::spawnChild(serve.front(), serve, &environment, {});
    ASSERT_GT(server, 0);
    struct Ending {
        pid_t pid;
        ~Ending() {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } ending{server};
    nlohmann::json served;
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::ifstream file(state);
        served = nlohmann::json::parse(file, nullptr, false);
        return served.is_object() && served.contains("nfsPort");
    }));
    const std::string source =
        "127.0.0.1:/ferrovel/" + served.value("exportSecret", std::string()) + "/Ferrovel Drive";
    const uint16_t port = served.value("nfsPort", uint16_t{0});

    ASSERT_EQ(runAsUser(*user, {"/bin/mkdir", "-m", "0700", mountPoint.string()}).exitCode, 0);
    // Whatever fails below, the user's mount goes with the test.
    struct Unmounting {
        std::filesystem::path at;
        ~Unmounting() {
            if (testsupport::mountAt(at))
                platform::runProcess({"fusermount3", "-u", "-z", at.string()});
        }
    } unmounting{mountPoint};
    const auto mounted =
        runAsUser(*user, {mountProgram, source, mountPoint.string(), "-o", driveOptions(port, "")});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.error << mounted.standardError;
    ASSERT_TRUE(testsupport::mountAt(mountPoint));

    const std::string m = mountPoint.string();
    const auto used =
        runAsUser(*user, {"/bin/sh", "-c",
                          "cd \"$1\" && ls && echo written > note && cat note && mv note Design/ && "
                          "ls Design/note && rm Design/note",
                          "sh", m});
    EXPECT_EQ(used.exitCode, 0) << used.standardError;
    EXPECT_NE(used.standardOutput.find("Client Docs\nDesign\n"), std::string::npos) << used.standardOutput;
    EXPECT_NE(used.standardOutput.find("written\nDesign/note\n"), std::string::npos) << used.standardOutput;

    // Another user (root included) cannot reach into the user's mount.
    std::error_code error;
    std::filesystem::directory_iterator(mountPoint, error);
    EXPECT_TRUE(error) << "root listed the user's mount";

    const auto unmounted = runAsUser(*user, {mountProgram, "--unmount", m});
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.standardError;
    EXPECT_FALSE(testsupport::mountAt(mountPoint));
}

namespace {

// A listener of another user on the loopback port, counting into a file every byte it is sent.
struct Squatter {
    pid_t pid = -1;
    std::filesystem::path count;
    ~Squatter() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    size_t received() const {
        const std::string text = readFile(count);
        return text.empty() ? 0 : std::stoul(text);
    }
};

constexpr const char* squatterScript =
    "import socket, sys, time\n"
    "port, out = int(sys.argv[1]), sys.argv[2]\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "for _ in range(400):\n"
    "    try:\n"
    "        s.bind(('127.0.0.1', port))\n"
    "        break\n"
    "    except OSError:\n"
    "        time.sleep(0.05)\n"
    "s.listen(16)\n"
    "open(out, 'w').write('0')\n"
    "total = 0\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    while True:\n"
    "        d = c.recv(65536)\n"
    "        if not d:\n"
    "            break\n"
    "        total += len(d)\n"
    "        open(out, 'w').write(str(total))\n";

}  // namespace

// The server goes and another local user takes its port: the mount sends that listener nothing, the
// program writing a file gets an error, and the mount and its program end within the soft time-out.
TEST_F(DriveMountProgram, FuseMountSendsNothingToAnotherUsersListenerOnTheServersPort) {
    std::string whyNot;
    auto user = testsupport::ThrowawayUser::make(whyNot);
    if (!user)
        GTEST_SKIP() << "no throwaway user: " << whyNot;
    if (!testsupport::ThrowawayUser::canRunAsAnother())
        GTEST_SKIP() << "setpriv is missing";
    // A soft time-out of two seconds: two tries of one.
    const auto mounted = mount(",timeo=10,retrans=1");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    ASSERT_TRUE(writeFileBytes(mountPoint / "earlier.txt", patternedBytes(100, 1)));
    ASSERT_EQ(testsupport::mountProgramsAt(mountProgram, mountPoint).size(), 1u);

    server->stop();
    testsupport::TemporaryFolder squatting("ferrovel-squatter");
    ASSERT_EQ(::chown(squatting.path().c_str(), user->uid(), user->gid()), 0);
    Squatter squatter;
    squatter.count = squatting.path() / "received";
    const auto argv = user->asThisUser(
        {"/usr/bin/python3", "-c", squatterScript, std::to_string(port), squatter.count.string()});
    squatter.pid = testsupport::TestServerProcess::spawnChild(argv.front(), argv, nullptr, {});
    ASSERT_GT(squatter.pid, 0);
    // The closed connections' ends would hold the port for a minute (TIME-WAIT); an attacker waits
    // that out, the test takes them away.
    ASSERT_TRUE(testsupport::waitFor([&] {
        platform::runProcess({"ss", "-K", "-tan", "state", "time-wait", "sport = :" + std::to_string(port)});
        return std::filesystem::exists(squatter.count);
    })) << "the squatter could not bind the port";

    // An editor saves 64 lines.
    const auto started = std::chrono::steady_clock::now();
    std::string lines;
    for (int i = 0; i < 64; ++i)
        lines += "line " + std::to_string(i) + " of the document being saved\n";
    bool failed = false;
    const int fd = ::open((mountPoint / "saved.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        failed = true;
    } else {
        failed = ::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size());
        failed = ::close(fd) != 0 || failed;
    }
    EXPECT_TRUE(failed) << "the save was reported as done";
    EXPECT_TRUE(testsupport::waitFor([&] { return !testsupport::mountAt(mountPoint); }, 4s)) << "the mount stays";
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::mountProgramsAt(mountProgram, mountPoint).empty(); }, 4s))
        << "the mount program runs on";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_EQ(squatter.received(), 0u);
}

// The server stops listening while its process runs on: once connections have been refused for the
// soft time-out, the mount and its program end.
TEST_F(DriveMountProgram, FuseMountEndsWhenItsServerRefusesPastTheSoftTimeOut) {
    // A soft time-out of one second: two tries of half a second.
    const auto mounted = mount(",timeo=5,retrans=1");
    ASSERT_EQ(mounted.exitCode, 0) << mounted.standardError;
    ASSERT_TRUE(writeFileBytes(mountPoint / "earlier.txt", patternedBytes(100, 1)));
    // The port refuses from the moment the stop closes the listeners, before it has closed the
    // connections and returned; the client's time-out may count from then.
    const auto stopped = std::chrono::steady_clock::now();
    server->stop();
    // Each look at the mount is refused at once, until the mount is gone.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            struct stat st {};
            ::stat((mountPoint / "earlier.txt").c_str(), &st);
            return !testsupport::mountAt(mountPoint);
        },
        10s))
        << "the mount stays";
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1s) << "ended before the soft time-out";
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::mountProgramsAt(mountProgram, mountPoint).empty(); }))
        << "the mount program runs on";
}

// The process that serves the drive is killed: the mount and its program end with it.
TEST(DriveMountProgramServer, FuseMountEndsWhenTheServingProcessIsKilled) {
    if (auto why = whyNoFuse())
        GTEST_SKIP() << "no FUSE mount here: " << *why;
    testsupport::TemporaryFolder folder("ferrovel-fuse-killed");
    const auto state = folder.path() / "state.json";
    const auto mountPoint = folder.path() / "Ferrovel Drive";
    std::filesystem::create_directory(mountPoint);
    const std::vector<std::string> serve{spikeProgram, "serve", "--state", state.string()};
    const std::vector<std::string> environment{"HOME=" + folder.path().string(), "PATH=/usr/bin:/bin"};
    const pid_t server = testsupport::TestServerProcess::spawnChild(serve.front(), serve, &environment, {});
    ASSERT_GT(server, 0);
    struct Ending {
        pid_t pid;
        std::filesystem::path at;
        ~Ending() {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (testsupport::mountAt(at))
                platform::runProcess({"fusermount3", "-u", "-z", at.string()});
        }
    } ending{server, mountPoint};
    nlohmann::json served;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::ifstream file(state);
            served = nlohmann::json::parse(file, nullptr, false);
            return served.is_object() && served.contains("nfsPort");
        },
        30s))
        << "the server did not start";
    const std::string source =
        "127.0.0.1:/ferrovel/" + served.value("exportSecret", std::string()) + "/Ferrovel Drive";
    const auto mounted = platform::runProcess({mountProgram, source, mountPoint.string(), "-o",
                                               driveOptions(served.value("nfsPort", uint16_t{0}), "")});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.error << mounted.standardError;
    ASSERT_TRUE(testsupport::mountAt(mountPoint));
    EXPECT_FALSE(namesIn(mountPoint).empty());

    ::kill(server, SIGKILL);
    EXPECT_TRUE(testsupport::waitFor([&] { return !testsupport::mountAt(mountPoint); }))
        << "the mount outlives its server";
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::mountProgramsAt(mountProgram, mountPoint).empty(); }))
        << "the mount program outlives its server";
}
