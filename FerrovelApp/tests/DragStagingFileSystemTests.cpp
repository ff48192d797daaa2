/*
 * Runs the staging file system against real folders under a temporary directory, while file calls,
 * child processes, host access and time go through doubles that can be scripted and read back. A
 * StagingRig owns those doubles, and its make() hands them to the object under test, so a test
 * arms a fault or a tool result first, acts, then reads the recorded calls from the same rig.
 * Digests and archive contents are checked against python3, which therefore has to be installed,
 * and one test runs the real archiving tool. The last two tests need no rig: they feed the archive
 * parser hand-built ZIP bytes, a python-written archive and lists of names.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"
#include "FerrovelApp/DragPayloadVault/DragPayloadVaultError.h"
#include "FerrovelApp/DragPayloadVault/DragStagingFileSystem.h"
#include "FerrovelCore/Support/UUID.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Mode = DragHostAccessProbe::Mode;
using Kind = DragPayloadVaultError::Kind;

namespace {

// High half of the byte first, in lower case and without separators, so that the text can be
// compared with python's hexdigest(): 0x0A becomes "0a".
std::string stagingHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The unnamed stream is closed at the end of the statement, so the bytes are on disk before the
// caller's next line reads them. An existing file is truncated, which lets a test reuse one path
// for several cases.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What python3 prints for the script and its arguments (the test's independent oracle).
std::string python(const std::string& script, std::vector<std::string> arguments = {}) {
    // With -c, python puts the first extra argument in sys.argv[1]. Paths are handed over that way
    // rather than pasted into the script, where a quote or backslash would change its meaning.
    std::vector<std::string> argv{"python3", "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = platform::runProcess(argv);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the output is still returned, and the tool's own error text is in the report.
    EXPECT_TRUE(result.succeeded()) << result.error << result.standardError;
    return result.standardOutput;
}

// Member order matters: privateRoot is computed from temporary, so temporary has to be declared
// before it.
struct StagingRig {
    testsupport::TemporaryFolder temporary{"ferrovel-native-drag"};
    // Just a path at this point. The folder comes into being when the closure in make() runs
    // openOrCreate, or when a test creates it by hand.
    fs::path privateRoot = temporary.path() / "private";
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(Mode::allowAndRecord);
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> scripted = std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

    // A null argument means the rig's own double. Each object made here shares the rig's file
    // calls and clock, so counts add up across several make() calls in one test.
    SystemDragStagingFileSystem make(std::shared_ptr<platform::ProcessRunner> runner = nullptr,
                                     std::shared_ptr<DragHostAccessProbe> access = nullptr) {
        // Copied so that the closure holds its own path and does not refer back to the rig.
        const fs::path root = privateRoot;
        return SystemDragStagingFileSystem(access ? access : probe, files, runner ? runner : scripted, clock,
                                           [root] { return platform::PrivateFolder::openOrCreate(root); });
    }
    fs::path stagingRoot() const { return privateRoot / SystemDragStagingFileSystem::rootName; }
};

}  // namespace

TEST(DragStagingFileSystem, StagingFoldersAreFreshPrivateChildrenOfThePrivateRoot) {
    StagingRig rig;
    auto staging = rig.make();
    const auto first = staging.createStagingDirectory();
    const auto secondOne = staging.createStagingDirectory();
    EXPECT_NE(first, secondOne);
    EXPECT_EQ(first.parent_path(), rig.stagingRoot());
    // Parsing alone might accept other spellings of a UUID. The next check prints the parsed value
    // again and demands the same text, which pins the canonical form.
    EXPECT_TRUE(UUID::parse(first.filename().string()));
    EXPECT_EQ(first.filename().string(), UUID::parse(first.filename().string())->uuidString());
    EXPECT_TRUE(fs::is_empty(first));
    struct stat info {};
    ASSERT_EQ(::stat(rig.stagingRoot().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. What is left must be 0700: full
    // access for the owner and none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(staging.isDirectory(first));
    // The order is part of the check: each of the two created folders records filesystem and then
    // entropy, and the isDirectory call adds the last filesystem entry. An access that skipped the
    // probe, or an extra one, changes this list.
    EXPECT_EQ(rig.probe->entries(), (std::vector<DragHostAccessProbe::Boundary>{
                                        DragHostAccessProbe::Boundary::filesystem, DragHostAccessProbe::Boundary::entropy,
                                        DragHostAccessProbe::Boundary::filesystem, DragHostAccessProbe::Boundary::entropy,
                                        DragHostAccessProbe::Boundary::filesystem}));
}

TEST(DragStagingFileSystem, AStagingRootPlantedByAnotherHandIsRefused) {
    struct Case {
        // Each plant function puts something at the staging root's path before the file system
        // first looks there. The second path is used by the link case alone.
        const char* what;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
    };
    const Case cases[] = {
        {"a link to another folder", [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, root);
         }},
        {"a folder others may enter", [](const fs::path& root, const fs::path&) {
             // The mode is set explicitly after creation because the process umask would otherwise
             // decide it, and the case needs exactly 0755.
             fs::create_directories(root);
             fs::permissions(root, fs::perms(0755));
         }},
        {"a file", [](const fs::path& root, const fs::path&) { writeFile(root, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StagingRig rig;
        // The parent is made sound first, with mode 0700, so that the refusal can only be about
        // the staging root inside it.
        fs::create_directories(rig.privateRoot);
        fs::permissions(rig.privateRoot, fs::perms(0700));
        const fs::path elsewhere = rig.temporary.path() / "elsewhere";
        c.plant(rig.stagingRoot(), elsewhere);
        auto staging = rig.make();
        EXPECT_THROW(staging.createStagingDirectory(), platform::PrivateFolderError);
        // Exists just in the link case. An empty folder shows that the refusal came before a
        // staging folder was created through the link.
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

TEST(DragStagingFileSystem, IsDirectoryOnlyForARealFolder) {
    StagingRig rig;
    auto staging = rig.make();
    const auto folder = rig.temporary.path() / "folder";
    fs::create_directory(folder);
    // The link's target is a real folder, so a check that follows links would answer true here.
    // The expected false means the link itself is examined.
    fs::create_directory_symlink(folder, rig.temporary.path() / "link");
    writeFile(rig.temporary.path() / "file", "x");
    EXPECT_TRUE(staging.isDirectory(folder));
    EXPECT_FALSE(staging.isDirectory(rig.temporary.path() / "link"));
    EXPECT_FALSE(staging.isDirectory(rig.temporary.path() / "file"));
    EXPECT_FALSE(staging.isDirectory(rig.temporary.path() / "missing"));
}

TEST(DragStagingFileSystem, MeasuresExactlyTheBytesAllowed) {
    StagingRig rig;
    auto staging = rig.make();
    // 2,109,497 bytes: two full blocks of 1 MiB and a remainder, so that reading has to continue
    // past a block boundary and finish on a partial block.
    std::string big(2 * 1048576 + 12345, '\0');
    // Varying bytes make a read shifted by a few positions change the digest, which a run of zeros
    // would hide. Bytes 0, 1 and 2 are 0, 16 and 32, and the pattern repeats every 2048 bytes.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 3);
    struct Case {
        const char* what;
        std::string bytes;
        // No value means read to the end of the file, while 0 is a real limit that yields zero
        // bytes and the digest of empty input.
        std::optional<uint64_t> limit;
        uint64_t expectedCount;
    };
    const Case cases[] = {
        {"an empty file", "", std::nullopt, 0},
        {"a limit of 0", "abcdef", 0, 0},
        {"a limit below the size", "abcdef", 4, 4},
        {"a limit above the size", "abcdef", 100, 6},
        {"more than two chunks", big, std::nullopt, big.size()},
        {"a limit inside the second chunk", big, 1048576 + 7, 1048576 + 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = rig.temporary.path() / "measured";
        writeFile(path, c.bytes);
        const auto measured = staging.measure(path, c.limit);
        EXPECT_EQ(measured.byteCount, c.expectedCount);
        // Python hashes the first expectedCount bytes, so the digest must cover the same prefix as
        // the count. With "abcdef" and a limit of 4, both sides hash "abcd".
        const std::string expected = python(
            "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()[:int(sys.argv[2])]).hexdigest())",
            {path.string(), std::to_string(c.expectedCount)});
        // The added newline is the one that python's print puts after the digest.
        EXPECT_EQ(stagingHex(measured.sha256) + "\n", expected);
    }
}

TEST(DragStagingFileSystem, MeasureThrowsWhatTheFileCallsReport) {
    StagingRig rig;
    auto staging = rig.make();
    EXPECT_THROW(staging.measure(rig.temporary.path() / "missing", std::nullopt), std::system_error);
    const auto path = rig.temporary.path() / "file";
    writeFile(path, "bytes");
    // Armed after the missing-file call and before the next measure. The file itself is readable,
    // so the EIO seen below can only come from this injected fault.
    rig.files->failCall(platform::FileCalls::Call::read, EIO);
    try {
        staging.measure(path, std::nullopt);
        ADD_FAILURE() << "a read error must be thrown";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EIO);
    }
    // The descriptor was closed on the way out.
    EXPECT_EQ(rig.files->count(platform::FileCalls::Call::close), 1);

    // Shares the rig's file calls but has its own probe, which denies access. The null runner
    // falls back to the scripted one.
    auto denied = rig.make(nullptr, DragHostAccessProbe::make(Mode::denyAndRecord));
    EXPECT_THROW(denied.measure(path, std::nullopt), DragHostAccessProbe::Denied);
    // The two opens are the missing file and the file whose read failed. A denied measure adds
    // none, so the probe has to be asked before the file is opened.
    EXPECT_EQ(rig.files->count(platform::FileCalls::Call::openAt), 2);
}

TEST(DragStagingFileSystem, ArchivesAFolderThatUnpacksToTheSameBytesAndLink) {
    StagingRig rig;
    // The real runner is needed here, since the point is what the archiving tool writes. The
    // folder's path contains a space, which must reach the tool as one argument.
    auto staging = rig.make(std::make_shared<platform::LiveProcessRunner>());
    const auto folder = rig.temporary.path() / "drag source" / "Album";
    fs::create_directories(folder / "nested" / "deeper");
    writeFile(folder / "nested" / "a.txt", "first file\n");
    std::string binary(70000, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 7919 >> 5);
    writeFile(folder / "nested" / "deeper" / "b.bin", binary);
    writeFile(folder / "empty", "");
    // A relative target, stored as the 12 characters "nested/a.txt". The archive has to carry this
    // text, not the bytes of the file it names.
    fs::create_symlink("nested/a.txt", folder / "link");
    const auto destination = staging.createStagingDirectory();

    const auto archive = staging.archiveFolder(folder, destination);
    EXPECT_EQ(archive, destination / "payload.zip");

    // Each entry as python's zipfile reads it: name, kind and the SHA-256 of its bytes.
    const std::string listing = python(
        "import hashlib,stat,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
        "  mode=i.external_attr>>16\n"
        "  kind='link' if stat.S_ISLNK(mode) else ('dir' if i.is_dir() else 'file')\n"
        "  print(i.filename, kind, hashlib.sha256(z.read(i)).hexdigest())\n"
        "print(len(z.infolist()), sum(i.file_size for i in z.infolist()))\n",
        {archive.string()});
    auto sha = [](const std::string& bytes) {
        const auto d = platform::SHA256::hash(platform::CryptoView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return stagingHex(Bytes(d.begin(), d.end()));
    };
    // Names start with "Album/" because the tool is told to keep the parent folder. Folders and
    // the empty file have the digest of empty input, and the link has the digest of its target
    // path.
    const std::string expected = "Album/ dir " + sha("") + "\nAlbum/empty file " + sha("") + "\nAlbum/link link " +
                                 sha("nested/a.txt") + "\nAlbum/nested/ dir " + sha("") + "\nAlbum/nested/a.txt file " +
                                 sha("first file\n") + "\nAlbum/nested/deeper/ dir " + sha("") +
                                 "\nAlbum/nested/deeper/b.bin file " + sha(binary) + "\n";
    // Has to be an ASSERT: if the listing were shorter than expected, the substr call that cuts
    // off the final line would throw instead of reporting a mismatch.
    ASSERT_EQ(listing.substr(0, expected.size()), expected);
    // The link travels as a link; a receiving Mac refuses to unpack it (it could point anywhere).
    EXPECT_EQ(DragArchiveFootprint::inspect(archive), (DragArchiveInspection{std::nullopt, true}));
    // The count of 7 also rules out extra entries, such as a folder of resource forks: the three
    // folders, three files and one link are the whole archive.
    EXPECT_EQ(listing.substr(expected.size()), "7 70023\n");  // 11 + 70,000 bytes and the 12-byte link
}

TEST(DragStagingFileSystem, AFailingOrTimedOutToolIsArchiveFailedAndLeavesNoArchive) {
    struct Case {
        const char* what;
        platform::ProcessResult result;
    };
    // Both results say that the tool did start. That is what separates them from the last check of
    // this test, which expects a different error type.
    platform::ProcessResult failing;
    failing.started = true;
    failing.exitCode = 1;
    platform::ProcessResult timedOut;
    timedOut.started = true;
    timedOut.timedOut = true;
    // 15 is SIGTERM, the signal a process gets when it is asked to stop.
    timedOut.signal = 15;
    const Case cases[] = {{"a non-zero status", failing}, {"a time-out", timedOut}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StagingRig rig;
        auto staging = rig.make();
        const auto folder = rig.temporary.path() / "Folder";
        fs::create_directory(folder);
        const auto destination = staging.createStagingDirectory();
        // Stands for what an interrupted tool leaves behind. Without it, the later check that no
        // archive remains would pass even if nothing were cleaned up.
        writeFile(destination / "payload.zip", "partial");
        rig.scripted->script(c.result);
        try {
            staging.archiveFolder(folder, destination);
            ADD_FAILURE() << "the archive must fail";
        } catch (const DragPayloadVaultError& error) {
            EXPECT_EQ(error.kind(), Kind::directoryArchiveFailed);
        }
        EXPECT_FALSE(fs::exists(destination / "payload.zip"));
        const auto calls = rig.scripted->calls();
        // Must be fatal, since calls[0] is read next. It also shows that a failed archive is not
        // tried a second time.
        ASSERT_EQ(calls.size(), 1u);
        // The options ask ditto to create (-c) a ZIP archive (-k), to keep resource forks apart
        // under __MACOSX and to store the folder under its own name. Order and spelling are
        // pinned, because the receiving side relies on a single top-level name.
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc",
                                                            "--keepParent", folder.string(),
                                                            (destination / "payload.zip").string()}));
        // Pins a limit of 30 seconds, termination once it has passed and a grace of half a second.
        EXPECT_EQ(calls[0].options.timeout, std::chrono::milliseconds(30000));
        EXPECT_TRUE(calls[0].options.terminateOnTimeout);
        EXPECT_EQ(calls[0].options.killGrace, std::chrono::milliseconds(500));
    }
    // A tool that never starts is the system's error, not an archive failure.
    StagingRig rig;
    // A fresh rig with no scripted result.
    auto staging = rig.make();
    EXPECT_THROW(staging.archiveFolder(rig.temporary.path(), staging.createStagingDirectory()), std::system_error);
}

TEST(DragStagingFileSystem, SweepRemovesOnlyOldUnkeptVisibleEntries) {
    StagingRig rig;
    auto staging = rig.make();
    // No root yet: nothing to do, and nothing is created.
    staging.sweepStagingRoot(0, {});
    // Checked before createStagingDirectory makes the root, which would hide a sweep that had
    // created it.
    EXPECT_FALSE(fs::exists(rig.stagingRoot()));

    const auto old = staging.createStagingDirectory();
    const auto kept = staging.createStagingDirectory();
    const auto fresh = staging.createStagingDirectory();
    // Gives the old folder content, so that removing it has to be recursive.
    writeFile(old / "inside", "x");
    fs::create_directory(rig.stagingRoot() / ".hidden");
    // Backdating comes after the file was written into the old folder, because adding an entry
    // renews a folder's modification time and would make it look fresh again.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& path : {old, kept, rig.stagingRoot() / ".hidden"})
        fs::last_write_time(path, now - std::chrono::hours(2));
    // The folders carry real modification times, so the manual clock has to be moved to the real
    // wall clock for their ages to come out as about two hours and about zero.
    rig.clock->setWallClockMs(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));

    // The age limit is in nanoseconds and equals one hour. Two entries of two hours survive: one
    // because it is in the keep list, the other because its name starts with a dot. The fresh one
    // survives by age.
    staging.sweepStagingRoot(3600'000'000'000ull, {kept});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(rig.stagingRoot() / ".hidden"));
}

TEST(DragArchiveFootprint, ReadsTheCentralDirectoryOfSoundArchivesOnly) {
    // One stored entry of `size` bytes named "a", then the central directory and the end records.
    auto le = [](Bytes& out, uint64_t value, int bytes) {
        // Lowest byte first, as ZIP stores its numbers: 0x02014b50 in four bytes becomes 50 4B 01
        // 02, the letters PK followed by 1 and 2.
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // claimedEntries goes into the end records alone, while the archive always holds one entry, so
    // any other value makes the two disagree.
    struct Shape {
        bool zip64 = false;
        uint16_t claimedEntries = 1;
        std::string comment;
    };
    auto archive = [&](const Shape& shape) {
        Bytes out{'P', 'K', 3, 4};
        // A local file header has 30 fixed bytes before the name. No file data follows it, because
        // the size that parse reports comes from the central directory.
        out.resize(30, 0);
        out.push_back('a');
        const uint64_t directoryOffset = out.size();
        le(out, 0x02014b50, 4);
        le(out, 0, 20);
        // The uncompressed size. All ones means that the real value is in the ZIP64 extra field.
        le(out, shape.zip64 ? 0xFFFFFFFF : 5, 4);
        le(out, 1, 2);                        // name length
        le(out, shape.zip64 ? 12 : 0, 2);     // extra length
        le(out, 0, 14);
        out.push_back('a');
        // The extra field is 12 bytes: a 2-byte id, a 2-byte length and the 8-byte size.
        // 5,000,000,000 is above 4,294,967,295, so a parser that kept just 32 bits would report a
        // wrong size.
        if (shape.zip64) {
            le(out, 0x0001, 2);
            le(out, 8, 2);
            le(out, 5'000'000'000ull, 8);
        }
        // Taken before the end records are appended, otherwise their bytes would be counted as
        // part of the directory.
        const uint64_t directorySize = out.size() - directoryOffset;
        if (shape.zip64) {
            // The locator written after this record points back to it, so its offset must be noted
            // before its first byte goes out.
            const uint64_t record = out.size();
            le(out, 0x06064b50, 4);
            // The ZIP64 record is 56 bytes long, and its size field leaves out the signature and
            // itself: 56 - 12 = 44.
            le(out, 44, 8);
            le(out, 0, 20);
            le(out, shape.claimedEntries, 8);
            le(out, directorySize, 8);
            le(out, directoryOffset, 8);
            le(out, 0x07064b50, 4);
            le(out, 0, 4);
            le(out, record, 8);
            le(out, 1, 4);
        }
        // The end record closes both shapes. In the ZIP64 shape its count, size and offset are all
        // ones, which sends the reader to the larger record before it.
        le(out, 0x06054b50, 4);
        le(out, 0, 6);
        le(out, shape.zip64 ? 0xFFFF : shape.claimedEntries, 2);
        le(out, shape.zip64 ? 0xFFFFFFFF : directorySize, 4);
        le(out, shape.zip64 ? 0xFFFFFFFF : directoryOffset, 4);
        le(out, shape.comment.size(), 2);
        out.insert(out.end(), shape.comment.begin(), shape.comment.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<DragArchiveFootprint> expected;
    };
    const Bytes plain = archive({});
    // Comments move the end record away from the file's last 22 bytes, so it has to be searched
    // for. A comment that is itself the signature must not be taken for the record, as too few
    // bytes follow it. "Truncated" loses the first 40 of 100 bytes: the end record survives, but
    // the directory it describes (offset 31, 47 bytes) no longer fits. 21 bytes is one less than
    // the smallest end record.
    const Case cases[] = {
        {"a plain archive", plain, DragArchiveFootprint{5, 1}},
        {"a trailing comment", archive({false, 1, std::string(300, 'c')}), DragArchiveFootprint{5, 1}},
        {"a short comment ending in an end signature", archive({false, 1, "PK\x05\x06"}), DragArchiveFootprint{5, 1}},
        {"more entries claimed than held", archive({false, 2, ""}), std::nullopt},
        {"ZIP64 records", archive({true, 1, ""}), DragArchiveFootprint{5'000'000'000ull, 1}},
        {"ZIP64 claiming more", archive({true, 3, ""}), std::nullopt},
        {"truncated", Bytes(plain.begin() + 40, plain.end()), std::nullopt},
        {"too short", Bytes(21, 0), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DragArchiveFootprint::parse(c.bytes), c.expected);
    }

    // An archive with a comment as python's zipfile writes it, read from its file.
    testsupport::TemporaryFolder temporary;
    const auto path = temporary.path() / "commented.zip";
    python("import sys,zipfile\n"
           "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
           "  z.writestr('one/a.txt','hello'); z.writestr('one/b.txt','x'*1000); z.comment=b'a comment'\n",
           {path.string()});
    // 5 bytes of "hello" and 1000 of "x" make 1005 in 2 entries. A file that cannot be found gives
    // no value rather than an exception.
    EXPECT_EQ(DragArchiveFootprint::read(path), (DragArchiveFootprint{1005, 2}));
    EXPECT_EQ(DragArchiveFootprint::read(temporary.path() / "missing.zip"), std::nullopt);
}

TEST(DragArchiveFootprint, SingleTopLevelNameSkipsResourceForks) {
    using Names = std::vector<std::string>;
    // __MACOSX is where the archiving tool puts resource forks, so it does not count as a second
    // top-level name.
    EXPECT_EQ(DragArchiveFootprint::singleTopLevelName(Names{"__MACOSX", "Folder"}), "Folder");
    EXPECT_EQ(DragArchiveFootprint::singleTopLevelName(Names{"Folder"}), "Folder");
    // No value covers both failures: more than one candidate, and none left once __MACOSX is
    // skipped.
    EXPECT_EQ(DragArchiveFootprint::singleTopLevelName(Names{"A", "B"}), std::nullopt);
    EXPECT_EQ(DragArchiveFootprint::singleTopLevelName(Names{"__MACOSX"}), std::nullopt);
    EXPECT_EQ(DragArchiveFootprint::singleTopLevelName(Names{}), std::nullopt);
}
