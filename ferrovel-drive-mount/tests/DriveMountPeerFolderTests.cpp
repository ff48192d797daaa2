// A folder another Mac shares, as the mount shows it: the host's store of the folder on disk behind
// its drive adapter, the remote store that reaches it, the loopback server over that, and the
// program's FUSE mount of the server's export. Drive requests are counted where the remote store
// sends them. Each test skips, saying why, where FUSE is missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FerrovelDrive/tests/DriveServingLoop.h"
#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"
#include "testsupport/DriveFuseMount.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;

namespace {

namespace fs = std::filesystem;

const std::string mountProgram = FERROVEL_DRIVE_MOUNT_PROGRAM;

// Empty files named <prefix><n> for n in [0, count), made straight in the folder on disk.
void makeFiles(const fs::path& folder, const std::string& prefix, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const std::string path = (folder / (prefix + std::to_string(i))).string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
}

class DriveMountPeerFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = platform::driveFUSEMountUnavailableReason(mountProgram))
            GTEST_SKIP() << "no FUSE mount here: " << *why;
        server.emplace(loop.remote, 2);
        fuse.emplace(mountProgram, scratch.path() / "Ferrovel Drive");
        mountPoint = fuse->mountPoint();
    }
    void TearDown() override {
        fuse.reset();
        server.reset();
    }
    // As the application mounts the drive, with its attribute times.
    void mount() {
        const auto result = fuse->mount(
            *server, testsupport::driveMountOptions(server->port(), testsupport::applicationAttributeTimes, ""),
            false);
        ASSERT_EQ(result.exitCode, 0) << result.error << result.standardError;
    }
    // `entries` empty files in the share's folder "big", mounted with the attribute times `times` and
    // listed once through the mount.
    void mountAndListBigFolder(const std::string& times, int entries) {
        makeFiles(loop.folder.share / "big", "file-", entries);
        const auto result = fuse->mount(*server, testsupport::driveMountOptions(server->port(), times, ""), false);
        ASSERT_EQ(result.exitCode, 0) << result.standardError;
        int64_t listed = 0;
        for (const auto& entry : fs::directory_iterator(mountPoint / "big")) {
            (void)entry;
            ++listed;
        }
        ASSERT_EQ(listed, entries);
    }
    // The drive requests `body` cost.
    template <typename Body>
    int64_t requestsOf(Body&& body) {
        const int64_t before = loop.requests.load();
        body();
        return loop.requests.load() - before;
    }
    // The server's open files: none once the mount's closes (sent after the program's) are in.
    bool nothingOpen() { return server->server().service()->state().nodesWithOpenState().empty(); }

    ferrovel::testing::DriveServingLoop loop;
    std::optional<testsupport::LoopbackDriveServer> server;
    testsupport::TemporaryFolder scratch{"ferrovel-peer-mount"};
    std::optional<testsupport::DriveFuseMount> fuse;
    fs::path mountPoint;
};

std::string patterned(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed | 1;
    for (auto& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<char>(x);
    }
    return bytes;
}

// The whole content of an open descriptor, read from its start.
std::string readWhole(int fd) {
    std::string out;
    char buffer[65'536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            return n < 0 ? std::string("read failed: ") + std::strerror(errno) : out;
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

}  // namespace

TEST_F(DriveMountPeerFolder, SixtyFourReadersOfOneFileAndSixtyFourFilesHeldOpenAllReadWhole) {
    constexpr int count = 64;
    const std::string shared = patterned(300'000, 7);
    { std::ofstream(loop.folder.share / "one.bin", std::ios::binary) << shared; }
    std::vector<std::string> contents;
    for (int i = 0; i < count; ++i) {
        contents.push_back(patterned(5'000 + static_cast<size_t>(i), static_cast<uint32_t>(100 + i)));
        std::ofstream(loop.folder.share / ("f" + std::to_string(i)), std::ios::binary) << contents.back();
    }
    mount();

    // Every reader holds the file open before any of them reads it.
    std::latch allOpen(count);
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < count; ++i)
        readers.push_back(std::async(std::launch::async, [&] {
            const int fd = ::open((mountPoint / "one.bin").c_str(), O_RDONLY | O_CLOEXEC);
            const int error = errno;
            allOpen.count_down();
            if (fd < 0)
                return std::string("open failed: ") + std::strerror(error);
            allOpen.wait();
            std::string read = readWhole(fd);
            ::close(fd);
            return read;
        }));
    for (auto& reader : readers) {
        const std::string read = reader.get();
        EXPECT_TRUE(read == shared) << read.substr(0, 60);
    }

    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(::open((mountPoint / ("f" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_GE(fds.back(), 0) << i << ": " << std::strerror(errno);
    }
    for (int i = 0; i < count; ++i) {
        if (fds[static_cast<size_t>(i)] >= 0) {
            EXPECT_TRUE(readWhole(fds[static_cast<size_t>(i)]) == contents[static_cast<size_t>(i)]) << i;
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

TEST_F(DriveMountPeerFolder, ListingALargeFolderCostsRequestsPerPageNotPerEntry) {
    constexpr int entries = 10'000;
    makeFiles(loop.folder.share / "big", "file-", entries);
    mount();
    ASSERT_TRUE(fs::is_directory(mountPoint / "big"));

    // A page of a listing is 256 entries; it may cost a few requests (its entries, the folder's own
    // attributes), never one per entry.
    constexpr int64_t pages = (entries + 255) / 256;
    int64_t listed = 0;
    const int64_t listing = requestsOf([&] {
        for (const auto& entry : fs::directory_iterator(mountPoint / "big")) {
            (void)entry;
            ++listed;
        }
    });
    EXPECT_EQ(listed, entries);
    EXPECT_LE(listing, 3 * pages);

    // `ls -l` lists it again and asks each entry's attributes.
    platform::ProcessResult ls;
    const int64_t longListing = requestsOf([&] {
        ls = platform::runProcess({"ls", "-l", (mountPoint / "big").string()});
    });
    ASSERT_EQ(ls.exitCode, 0) << ls.standardError;
    EXPECT_EQ(std::count(ls.standardOutput.begin(), ls.standardOutput.end(), '\n'), entries + 1);  // "total"
    EXPECT_LE(longListing, 10 * pages);
    RecordProperty("listingRequests", std::to_string(listing));
    RecordProperty("longListingRequests", std::to_string(longListing));
}

TEST_F(DriveMountPeerFolder, AListedFilesAttributesHoldForTheFileAttributeTimeNotJustTheFolders) {
    // A file manager lists a folder, then reads each file's attributes over many seconds: past the
    // folder time (1 s) but inside the file time (60 s here) none of that is asked of the host.
    constexpr int entries = 2'000;
    mountAndListBigFolder("acregmin=60,acregmax=60,acdirmin=1,acdirmax=1", entries);
    if (HasFatalFailure())
        return;
    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    const int64_t requests = requestsOf([&] {
        // Every file again and again until the folder time has passed twice over (at most 5,000 passes).
        while (passes < 5'000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            for (int i = 0; i < entries; ++i) {
                struct stat info {};
                ASSERT_EQ(::stat((mountPoint / "big" / ("file-" + std::to_string(i))).c_str(), &info), 0);
            }
            ++passes;
        }
    });
    ASSERT_TRUE(std::chrono::steady_clock::now() - start >= std::chrono::seconds(2)) << passes << " passes";
    // The folder itself may be asked again each second (twice here); its files are not.
    EXPECT_LE(requests, 4) << passes << " passes";
}

// A file manager showing a folder goes over every file again and again for many seconds, long past
// the attribute times, and looks for the trash folders at the drive's root once for each file: that
// costs calls per folder listed and per second, not per file. What the host changes still shows once
// those times have passed.
TEST_F(DriveMountPeerFolder, AFileManagersPassesOverAFolderCostCallsPerFolderNotPerFile) {
    constexpr int entries = 2'000;
    mountAndListBigFolder("acregmin=1,acregmax=1,acdirmin=1,acdirmax=1", entries);
    if (HasFatalFailure())
        return;
    const auto missing = [&](const char* name) {
        struct stat info {};
        return ::stat((mountPoint / name).c_str(), &info) != 0 && errno == ENOENT;
    };
    const uint64_t callsBefore = server->server().service()->compoundsRun();
    const auto start = std::chrono::steady_clock::now();
    int passes = 0;
    // Every file and the two trash names beside it, until all the attribute times have passed twice
    // over (at most 1,000 passes).
    while (passes < 1'000 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2'500)) {
        for (int i = 0; i < entries; ++i) {
            struct stat info {};
            ASSERT_EQ(::stat((mountPoint / "big" / ("file-" + std::to_string(i))).c_str(), &info), 0) << i;
            ASSERT_EQ(info.st_size, 0) << i;
            ASSERT_TRUE(missing(".Trash"));
            ASSERT_TRUE(missing(".Trash-0"));
        }
        ++passes;
    }
    ASSERT_TRUE(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(2'500)) << passes;
    const auto calls = static_cast<int64_t>(server->server().service()->compoundsRun() - callsBefore);
    // Each second: the folder listed again once a few of its files were asked one by one (a listing
    // of 2,000 entries is a handful of calls), the two names and the folder itself looked up again.
    // One call per file asked past its time would be 2,000 a second, and two per file for the names.
    EXPECT_LE(calls, 200) << passes << " passes";
    RecordProperty("calls", std::to_string(calls));
    RecordProperty("passes", std::to_string(passes));

    // The host's own changes: a file grown and a trash folder made.
    { std::ofstream(loop.folder.share / "big" / "file-7") << "grown"; }
    fs::create_directory(loop.folder.share / ".Trash-0");
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            struct stat info {};
            return ::stat((mountPoint / "big" / "file-7").c_str(), &info) == 0 && info.st_size == 5;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(testsupport::waitFor([&] { return !missing(".Trash-0"); }, std::chrono::seconds(10)));
}

TEST_F(DriveMountPeerFolder, NamesOfAHundredThousandEntryFolderAreFoundWithoutListingIt) {
    constexpr int entries = 100'000;
    makeFiles(loop.folder.share / "huge", "n", entries);
    mount();
    for (const int n : {0, entries / 2, entries - 1}) {
        SCOPED_TRACE(n);
        struct stat info {};
        EXPECT_EQ(::stat((mountPoint / "huge" / ("n" + std::to_string(n))).c_str(), &info), 0) << errno;
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }
    struct stat info {};
    EXPECT_EQ(::stat((mountPoint / "huge" / "n100000").c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);

    // And listed whole, twice: more entries than the server keeps handles for.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::error_code error;
        int64_t listed = 0;
        for (fs::directory_iterator it(mountPoint / "huge", error), end; !error && it != end; it.increment(error))
            ++listed;
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(listed, entries);
    }
}

TEST_F(DriveMountPeerFolder, ANameOfAListedFolderIsFoundInAFewRequestsAfterAChangeWentOut) {
    constexpr int entries = 5'000;  // ten pages of the drive's listing
    makeFiles(loop.folder.share / "big", "file-", entries);
    mount();
    int64_t listed = 0;
    for (const auto& entry : fs::directory_iterator(mountPoint / "big")) {
        (void)entry;
        ++listed;
    }
    ASSERT_EQ(listed, entries);
    // A file made through the mount: what was listed may have changed and is asked again.
    { std::ofstream(mountPoint / "big" / "made-here") << "x"; }
    ASSERT_TRUE(fs::exists(loop.folder.share / "big" / "made-here"));

    const struct {
        std::string name;
        bool exists;
    } names[] = {{"file-" + std::to_string(entries - 1), true},
                 {"file-2500", true},
                 {"file-2500x", false},
                 {"file-99999", false}};
    for (const auto& [name, exists] : names) {
        SCOPED_TRACE(name);
        struct stat info {};
        int result = 0;
        int error = 0;
        const int64_t requests = requestsOf([&] {
            result = ::stat((mountPoint / "big" / name).c_str(), &info);
            error = errno;
        });
        EXPECT_EQ(result, exists ? 0 : -1);
        if (!exists) {
            EXPECT_EQ(error, ENOENT);
        }
        EXPECT_LE(requests, 3);  // the page where the name sorts, and its attributes; not the folder
    }
}

TEST_F(DriveMountPeerFolder, AFilesOwnDatesShowAtTheMountAndTravelBothWays) {
    const fs::path shared = loop.folder.share / "dated.txt";
    { std::ofstream(shared) << "dated"; }
    // 17 May 2020 12:34:56.5 UTC
    const timespec known[2] = {{1'589'718'896, 500'000'000}, {1'589'718'896, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, shared.c_str(), known, 0), 0);
    mount();

    const auto modificationAt = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path << ": " << errno;
        return info.st_mtim;
    };
    const timespec atMount = modificationAt(mountPoint / "dated.txt");
    EXPECT_EQ(atMount.tv_sec, known[1].tv_sec);
    EXPECT_EQ(atMount.tv_nsec, known[1].tv_nsec);
    const auto listed = platform::runProcess({"ls", "-l", "--time-style=+%s", mountPoint.string()});
    EXPECT_NE(listed.standardOutput.find(" 1589718896 dated.txt"), std::string::npos)
        << listed.standardOutput;

    // Out with `cp -p`, and a date set through the mount with `touch -d` lands on the host's file.
    const fs::path copied = scratch.path() / "copied.txt";
    const auto copy =
        platform::runProcess({"cp", "-p", (mountPoint / "dated.txt").string(), copied.string()});
    ASSERT_EQ(copy.exitCode, 0) << copy.standardError;
    EXPECT_EQ(modificationAt(copied).tv_sec, known[1].tv_sec);
    const auto touched =
        platform::runProcess({"touch", "-m", "-d", "@1262304000", (mountPoint / "dated.txt").string()});
    ASSERT_EQ(touched.exitCode, 0) << touched.standardError;
    EXPECT_EQ(modificationAt(shared).tv_sec, 1'262'304'000);

    // In with `cp -p`: the copy on the host keeps the source's date.
    const fs::path local = scratch.path() / "local.txt";
    { std::ofstream(local) << "local"; }
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), known, 0), 0);
    const auto in = platform::runProcess({"cp", "-p", local.string(), (mountPoint / "in.txt").string()});
    EXPECT_EQ(in.exitCode, 0) << in.standardError;
    EXPECT_EQ(modificationAt(loop.folder.share / "in.txt").tv_sec, known[1].tv_sec);
}

TEST_F(DriveMountPeerFolder, AChangeToTheFilesOwnOwnerAndGroupIsTakenAndAnyOtherRefused) {
    { std::ofstream(loop.folder.share / "owned.txt") << "owned"; }
    mount();
    const fs::path path = mountPoint / "owned.txt";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    struct Case {
        const char* what;
        uid_t owner;
        gid_t group;
        int error;  // 0: taken
    };
    const Case cases[] = {
        {"its own owner and group", info.st_uid, info.st_gid, 0},
        {"its own owner alone", info.st_uid, static_cast<gid_t>(-1), 0},
        {"its own group alone", static_cast<uid_t>(-1), info.st_gid, 0},
        {"another owner", info.st_uid + 1, info.st_gid, EPERM},
        {"another group", info.st_uid, info.st_gid + 1, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int result = ::chown(path.c_str(), c.owner, c.group);
        EXPECT_EQ(result == 0 ? 0 : errno, c.error);
    }
    // `tar` restoring what it wrote, as root does, exits cleanly.
    const fs::path archive = scratch.path() / "a.tar";
    fs::create_directories(scratch.path() / "from");
    { std::ofstream(scratch.path() / "from" / "inside.txt") << "inside"; }
    ASSERT_EQ(
        platform::runProcess({"tar", "-C", (scratch.path() / "from").string(), "-cf", archive.string(), "."})
            .exitCode,
        0);
    fs::create_directory(mountPoint / "unpacked");
    const auto untar = platform::runProcess(
        {"tar", "--same-owner", "-C", (mountPoint / "unpacked").string(), "-xf", archive.string()});
    EXPECT_EQ(untar.exitCode, 0) << untar.standardError;
    EXPECT_TRUE(fs::exists(loop.folder.share / "unpacked" / "inside.txt"));
}

TEST_F(DriveMountPeerFolder, TarUnpacksIntoTheSharesOwnFolderKeepingEveryDate) {
    // An archive of a folder ("./" first), its file and its subfolder each with a date of its own.
    const fs::path from = scratch.path() / "from";
    fs::create_directories(from / "inner");
    { std::ofstream(from / "inner" / "file.txt") << "inside"; }
    const struct {
        fs::path path;
        time_t date;
    } dated[] = {{from / "inner" / "file.txt", 1'300'000'000}, {from / "inner", 1'400'000'000}, {from, 1'500'000'000}};
    for (const auto& [path, date] : dated) {
        const timespec times[2] = {{date, 0}, {date, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    const fs::path archive = scratch.path() / "dated.tar";
    ASSERT_EQ(platform::runProcess({"tar", "-C", from.string(), "-cf", archive.string(), "."}).exitCode, 0);
    mount();

    const auto untar = platform::runProcess({"tar", "-C", mountPoint.string(), "-xf", archive.string()});
    EXPECT_EQ(untar.exitCode, 0) << untar.standardError;
    // The share's own folder took the archive's "./" date, as a folder inside it does.
    for (const auto& [path, date] : dated) {
        const fs::path where = loop.folder.share / fs::relative(path, from);
        SCOPED_TRACE(where.string());
        struct stat info {};
        ASSERT_EQ(::stat(where.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, date);
    }
}

TEST_F(DriveMountPeerFolder, ADescriptorOpenOnAFileReplacedByARenameReadsTheOldContent) {
    { std::ofstream(loop.folder.share / "current.txt") << "the old content"; }
    { std::ofstream(loop.folder.share / "next.txt") << "the new content"; }
    mount();
    const int fd = ::open((mountPoint / "current.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::rename((mountPoint / "next.txt").c_str(), (mountPoint / "current.txt").c_str()), 0)
        << std::strerror(errno);
    EXPECT_EQ(readWhole(fd), "the old content");
    ::close(fd);
    std::ifstream now(mountPoint / "current.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "the new content");
}

// What small files cost through the mount, as the NFS calls the server ran and the drive requests
// sent to the host: creating, writing and closing one costs its open (which creates it and answers
// with its attributes), its write and its close, and its lookup first in one call, whose answer also
// says the folder is there, in a folder the mount made itself; opening, reading and closing one of the host's
// costs its lookup, open, read and close; and each READ of an open file costs one request, with no request
// for the file's size beside.
TEST_F(DriveMountPeerFolder, SmallFilesAndSmallReadsCostTheirOwnCallsAndNoMore) {
    constexpr int files = 16;
    const std::string content = patterned(4'096, 11);
    for (int i = 0; i < files; ++i)
        std::ofstream(loop.folder.share / ("held-" + std::to_string(i)), std::ios::binary) << content;
    const std::string pieces = patterned(files * 4'096, 12);
    mount();
    ASSERT_EQ(::mkdir((mountPoint / "new").c_str(), 0755), 0) << std::strerror(errno);

    const auto writeFile = [](const fs::path& path, const std::string& bytes) -> std::string {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return std::string("open: ") + std::strerror(errno);
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (::close(fd) != 0 || wrote != static_cast<ssize_t>(bytes.size()))
            return "write or close failed";
        return "";
    };
    // In a folder of its own, whose listing no lookup of the names in the share's root brings back.
    ASSERT_EQ(::mkdir((mountPoint / "apart").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(writeFile(mountPoint / "apart" / "pieces", pieces), "");

    struct Case {
        const char* what;
        std::function<std::string()> body;  // a failure, or empty
        int64_t calls;
        int64_t requests;
    };
    const Case cases[] = {
        {"create, write and close 16 files in a new folder",
         [&]() -> std::string {
             for (int i = 0; i < files; ++i)
                 if (auto failure = writeFile(mountPoint / "new" / ("f" + std::to_string(i)), content);
                     !failure.empty())
                     return failure;
             return "";
         },
         // Each file's lookup (one call, which also says the folder is there), open, write and close;
         // a few for what the kernel asks again once its entry of the folder ages (the folder's
         // lookup, an owner's first open confirmed). The host is asked to create, open, write and
         // close each file, and for the folder's stat in its lookup's call: the name is known missing
         // from a folder the remote store made, with no listing of it.
         4 * files + 3, 5 * files + 3},
        {"open, read and close 16 of the host's files",
         [&]() -> std::string {
             for (int i = 0; i < files; ++i) {
                 const int fd =
                     ::open((mountPoint / ("held-" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC);
                 if (fd < 0)
                     return std::string("open: ") + std::strerror(errno);
                 const std::string read = readWhole(fd);
                 ::close(fd);
                 if (read != content)
                     return "read other bytes";
             }
             return "";
         },
         // Each file's lookup, open, read and close; the listing pages the lookups are answered from,
         // and again should they age during the case.
         4 * files + 2, 3 * files + 5},
        {"16 reads of 4 KiB through one descriptor",
         [&]() -> std::string {
             // Past the kernel's cache, so that each read is a READ.
             const int fd =
                 ::open((mountPoint / "apart" / "pieces").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
             if (fd < 0)
                 return std::string("open: ") + std::strerror(errno);
             void* buffer = nullptr;
             if (::posix_memalign(&buffer, 4'096, 4'096) != 0) {
                 ::close(fd);
                 return "no memory";
             }
             // A change through the mount: what the host listed no longer answers for the file's size.
             std::string failure;
             if (::utimensat(AT_FDCWD, (mountPoint / "held-0").c_str(), nullptr, 0) != 0)
                 failure = std::string("utimensat: ") + std::strerror(errno);
             for (int i = files - 1; i >= 0 && failure.empty(); --i) {
                 if (::pread(fd, buffer, 4'096, static_cast<off_t>(i) * 4'096) != 4'096)
                     failure = std::string("pread: ") + std::strerror(errno);
                 else if (std::memcmp(buffer, pieces.data() + static_cast<size_t>(i) * 4'096, 4'096) != 0)
                     failure = "read other bytes";
             }
             std::free(buffer);
             ::close(fd);
             return failure;
         },
         // The open, the change and their lookups, the reads, the close.
         files + 6, files + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testsupport::waitFor([&] { return nothingOpen(); }));
        const uint64_t callsBefore = server->server().service()->compoundsRun();
        const int64_t requests = requestsOf([&] {
            ASSERT_EQ(c.body(), "");
            // The mount closes a file after the program's close returns.
            ASSERT_TRUE(testsupport::waitFor([&] { return nothingOpen(); }));
        });
        const auto calls = static_cast<int64_t>(server->server().service()->compoundsRun() - callsBefore);
        EXPECT_LE(calls, c.calls);
        EXPECT_LE(requests, c.requests);
        RecordProperty(std::string(c.what) + " calls", std::to_string(calls));
        RecordProperty(std::string(c.what) + " requests", std::to_string(requests));
    }
    for (int i = 0; i < files; ++i) {
        std::ifstream written(loop.folder.share / "new" / ("f" + std::to_string(i)), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), content) << i;
    }
}

// `cp -r` of a folder of small files into the mount and out of it again keeps every file whole, into
// a folder made by the copy and again into another once the first is gone behind the mount's back.
TEST_F(DriveMountPeerFolder, CopiesOfAFolderOfSmallFilesInAndOutKeepEveryByte) {
    constexpr int files = 200;
    const fs::path local = scratch.path() / "local";
    fs::create_directories(local);
    for (int i = 0; i < files; ++i)
        std::ofstream(local / ("s" + std::to_string(i)), std::ios::binary) << patterned(4'096, 100 + i);
    mount();
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const fs::path in = mountPoint / (std::string("copied-in-") + round);
        const auto copiedIn = platform::runProcess({"cp", "-r", local.string(), in.string()});
        ASSERT_EQ(copiedIn.exitCode, 0) << copiedIn.standardError;
        const fs::path out = scratch.path() / (std::string("copied-out-") + round);
        const auto copiedOut = platform::runProcess({"cp", "-r", in.string(), out.string()});
        ASSERT_EQ(copiedOut.exitCode, 0) << copiedOut.standardError;
        for (int i = 0; i < files; ++i) {
            std::ifstream back(out / ("s" + std::to_string(i)), std::ios::binary);
            ASSERT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), patterned(4'096, 100 + i)) << i;
        }
        fs::remove_all(loop.folder.share / in.filename());
    }
}
