#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "FerrovelApp/CrossedDrop/SystemDragDestinationByteReceiver.h"
#include "FerrovelApp/CrossedDrop/SystemDragPartialFileSink.h"
#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Foundation/Process.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Kind = DragAtomicFileWriteError::Kind;

namespace {

using ferrovel::nanoseconds::second;

Bytes contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What python3 prints for the script and its arguments (the test's independent oracle and archive maker).
std::string python(const std::string& script, std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{"python3", "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = platform::runProcess(argv);
    EXPECT_TRUE(result.succeeded()) << result.error << result.standardError;
    return result.standardOutput;
}

// Every path below the folder (links not followed) with what it is: "dir", "link -> target" or the
// file's bytes.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), folder).string();
        const auto status = fs::symlink_status(it->path());
        if (fs::is_symlink(status)) {
            tree[relative] = "link -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            tree[relative] = "dir";
        } else {
            const Bytes bytes = contentsOf(it->path());
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

// The folder a peer drags: a file, a nested file of every byte value and an empty folder.
void makeSourceTree(const fs::path& folder) {
    fs::create_directories(folder / "sub");
    fs::create_directories(folder / "empty");
    std::ofstream(folder / "a.txt", std::ios::binary) << "alpha";
    std::string every;
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b)
            every += static_cast<char>(b);
    std::ofstream(folder / "sub" / "b.bin", std::ios::binary) << every;
}

// Python writing the source tree's entries under "Folder/", ZIP64 records in the central directory
// and the end records when forced (its limit lowered to nothing), with extra entries as given.
const char* writeTree =
    "import os,sys,zipfile\n"
    "archive,source,force,extras=sys.argv[1],sys.argv[2],sys.argv[3]=='1',sys.argv[4:]\n"
    "if force: zipfile.ZIP64_LIMIT=0\n"
    "with zipfile.ZipFile(archive,'w',zipfile.ZIP_DEFLATED) as z:\n"
    "  for root,dirs,files in os.walk(source):\n"
    "    for name in sorted(dirs)+sorted(files):\n"
    "      path=os.path.join(root,name)\n"
    "      z.write(path,os.path.join('Folder',os.path.relpath(path,source)))\n"
    "  for extra in extras: z.writestr(extra,'x')\n";

// A tool that runs until it is asked to stop, as a stuck unpacking would; records what it was asked.
class StuckToolRunner final : public platform::ProcessRunner {
public:
    using OnStart = std::function<void(const std::vector<std::string>& argv)>;
    explicit StuckToolRunner(OnStart onStart) : onStart_(std::move(onStart)) {}
    platform::ProcessResult run(std::vector<std::string> argv, platform::ProcessOptions options) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(argv);
        }
        onStart_(argv);
        std::mutex waiting;
        std::condition_variable_any stopped;
        std::unique_lock hold(waiting);
        stopped.wait(hold, options.stopToken, [] { return false; });
        platform::ProcessResult result;
        result.started = true;
        result.signal = 15;
        result.stopped = true;
        return result;
    }
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    OnStart onStart_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
};

struct ArchiveRig {
    testsupport::TemporaryFolder temporary{"ferrovel-folder-archive"};
    fs::path source = temporary.path() / "source" / "Folder";
    fs::path folder = temporary.path() / "Drop";
    fs::path destination = folder / "Folder";
    fs::path archive = temporary.path() / "archive.zip";
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::FileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ScriptedProcessRunner> scripted =
        std::make_shared<platform::ScriptedProcessRunner>();

    ArchiveRig() {
        makeSourceTree(source);
        fs::create_directories(folder);
    }

    std::shared_ptr<SystemDragDestinationByteReceiver> receiver(
        std::shared_ptr<platform::ProcessRunner> runner,
        DragFolderArchiveExpander::AvailableBytes availableBytes = {}) {
        std::shared_ptr<platform::Clock> timing = clock;
        if (std::dynamic_pointer_cast<platform::LiveProcessRunner>(runner))
            timing = std::make_shared<platform::SystemClock>();
        auto sink = SystemDragPartialFileSink::make(
            {probe, destination, true, nullptr, files, runner, timing, std::move(availableBytes), {}});
        return SystemDragDestinationByteReceiver::make(sink, nullptr);
    }
    // Sends the archive's bytes through the receiver; the error finish threw, if any.
    std::optional<DragAtomicFileWriteError> deliver(SystemDragDestinationByteReceiver& receiver) {
        const Bytes bytes = contentsOf(archive);
        const auto digest = platform::SHA256::hash(bytes);
        receiver.begin(bytes.size());
        EXPECT_EQ(receiver.receive(bytes), bytes.size());
        try {
            receiver.finish(Bytes(digest.begin(), digest.end()));
        } catch (const DragAtomicFileWriteError& error) {
            return error;
        }
        return std::nullopt;
    }
};

}  // namespace

TEST(DragFolderArchiveExpander, SoundArchivesUnpackToTheSourceFolder) {
    struct Case {
        const char* what;
        bool zip64;
        std::vector<std::string> extras;
        bool replacesAFolder;
        bool byZip = false;  // made as a peer makes it
    };
    const Case cases[] = {
        {"plain records", false, {}, false},
        {"ZIP64 records throughout", true, {}, false},
        {"one folder beside __MACOSX", false, {"__MACOSX/Folder/._a.txt"}, false},
        {"over an existing folder", false, {}, true},
        {"made by zip -r -y", false, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveRig rig;
        std::vector<std::string> arguments{rig.archive.string(), rig.source.string(), c.zip64 ? "1" : "0"};
        arguments.insert(arguments.end(), c.extras.begin(), c.extras.end());
        if (c.byZip) {
            platform::ProcessOptions options;
            options.workingDirectory = rig.source.parent_path();
            const auto made =
                platform::runProcess({"zip", "-r", "-y", "-q", rig.archive.string(), "Folder"}, options);
            ASSERT_TRUE(made.succeeded()) << made.standardError;
        } else {
            python(writeTree, arguments);
        }
        if (c.zip64) {
            // The oracle agrees the central directory carries ZIP64 records.
            EXPECT_EQ(python("import sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1])\n"
                             "print(all(len(i.extra)>=12 and i.extra[:2]==b'\\x01\\x00' for i in "
                             "z.infolist() if i.file_size))",
                             {rig.archive.string()}),
                      "True\n");
        }
        if (c.replacesAFolder) {
            fs::create_directories(rig.destination / "stale");
            std::ofstream(rig.destination / "old.txt") << "old";
        }
        auto receiver = rig.receiver(std::make_shared<platform::LiveProcessRunner>());
        EXPECT_EQ(rig.deliver(*receiver), std::nullopt);
        EXPECT_TRUE(receiver->isComplete());
        EXPECT_EQ(treeOf(rig.destination), treeOf(rig.source));
        EXPECT_EQ(treeOf(rig.folder).size(),
                  treeOf(rig.source).size() + 1);  // the folder alone, nothing beside
    }
}

TEST(DragFolderArchiveExpander, UnsafeOrUnsoundArchivesAreRefusedLeavingNothing) {
    struct Case {
        const char* what;
        std::function<void(ArchiveRig&)> make;
        bool unzipRuns;  // refused only once unpacked
    };
    auto pythonEntries = [](std::string entries) {
        return [entries](ArchiveRig& rig) {
            python(
                "import sys,zipfile,zlib,struct\n"
                "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                "def add(name,mode=0o100644,extra=b''):\n"
                "  i=zipfile.ZipInfo(name); i.external_attr=mode<<16; i.create_system=3; i.extra=extra\n"
                "  z.writestr(i,'x')\n"
                "add('Folder/a.txt')\n" +
                    entries + "z.close()\n",
                {rig.archive.string()});
        };
    };
    const Case cases[] = {
        {"two top-level entries", pythonEntries("add('Other/b.txt')\n"), true},
        {"a truncated central directory",
         [](ArchiveRig& rig) {
             python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
             python(
                 "import sys\n"
                 "d=open(sys.argv[1],'rb').read()\n"
                 "open(sys.argv[1],'wb').write(d[:d.rfind(b'PK\\x01\\x02')+20])\n",
                 {rig.archive.string()});
         },
         false},
        {"a link made by zip -y",
         [](ArchiveRig& rig) {
             fs::create_symlink("/etc", rig.source / "outside");
             const auto result =
                 platform::runProcess({"zip", "-r", "-y", "-q", rig.archive.string(), "Folder"}, [&] {
                     platform::ProcessOptions options;
                     options.workingDirectory = rig.source.parent_path();
                     return options;
                 }());
             ASSERT_TRUE(result.succeeded()) << result.standardError;
         },
         false},
        {"a name climbing out", pythonEntries("add('Folder/../../x')\n"), false},
        {"an absolute name", pythonEntries("add('/tmp/ferrovel-absolute-x')\n"), false},
        {"a backslash name", pythonEntries("add('Folder\\\\..\\\\..\\\\x')\n"), false},
        {"a device mode", pythonEntries("add('Folder/dev',0o020644)\n"), false},
        {"a pipe mode", pythonEntries("add('Folder/pipe',0o010644)\n"), false},
        {"a Unicode path field climbing out",
         pythonEntries("n=b'../../evil'\n"
                       "add('Folder/b.txt',extra=struct.pack('<HHBI',0x7075,5+len(n),1,zlib.crc32(b'Folder/"
                       "b.txt'))+n)\n"),
         false},
        {"more levels than cleanup can reach", pythonEntries("add('Folder/' + 'd/'*70 + 'x')\n"), false},
        // unzip reads bytes between the directory and the end record as a prefix of the archive and
        // looks for a directory of its own: a second one hidden there is what it would unpack.
        {"a second directory between the checked one and the end record",
         [](ArchiveRig& rig) {
             python(
                 "import sys,zipfile,struct\n"
                 "def build(entries):\n"
                 "  import io\n"
                 "  b=io.BytesIO()\n"
                 "  with zipfile.ZipFile(b,'w') as z:\n"
                 "    for n,mode in entries:\n"
                 "      i=zipfile.ZipInfo(n); i.external_attr=mode<<16; i.create_system=3; "
                 "z.writestr(i,'x')\n"
                 "  return b.getvalue()\n"
                 "sound=build([('Folder/',0o040755),('Folder/a.txt',0o100644),('Folder/b.txt',0o100644)])\n"
                 "evil=build([('Folder/link',0o120777),('Folder/../escape',0o100644)])\n"
                 "end=sound.rfind(b'PK\\x05\\x06')\n"
                 "evilEnd=evil.rfind(b'PK\\x05\\x06')\n"
                 "open(sys.argv[1],'wb').write(sound[:end]+evil[:evilEnd]+sound[end:])\n",
                 {rig.archive.string()});
         },
         false},
        {"bytes before the archive",
         [](ArchiveRig& rig) {
             python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
             python(
                 "import sys\n"
                 "d=open(sys.argv[1],'rb').read()\n"
                 "open(sys.argv[1],'wb').write(b'#!/bin/sh\\nexit 0\\n'+d)\n",
                 {rig.archive.string()});
         },
         false},
        {"an entry whose local header is elsewhere",
         [](ArchiveRig& rig) {
             python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
             python(
                 "import sys,struct\n"
                 "d=bytearray(open(sys.argv[1],'rb').read())\n"
                 "at=d.rfind(b'PK\\x01\\x02')\n"
                 "struct.pack_into('<I',d,at+42,struct.unpack_from('<I',d,at+42)[0]+7)\n"
                 "open(sys.argv[1],'wb').write(d)\n",
                 {rig.archive.string()});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveRig rig;
        c.make(rig);
        const auto before = treeOf(rig.temporary.path());
        platform::LogCapture log;
        auto scripted = std::make_shared<platform::ScriptedProcessRunner>();
        auto live = std::make_shared<platform::LiveProcessRunner>();
        auto receiver = c.unzipRuns ? rig.receiver(live) : rig.receiver(scripted);
        EXPECT_EQ(rig.deliver(*receiver), DragAtomicFileWriteError(Kind::promoteFailed));
        EXPECT_FALSE(receiver->isComplete());
        EXPECT_FALSE(fs::exists(fs::symlink_status(rig.destination)));
        EXPECT_TRUE(scripted->calls().empty());  // refused before any tool ran
        EXPECT_EQ(treeOf(rig.temporary.path()), before);
        EXPECT_FALSE(fs::exists("/tmp/ferrovel-absolute-x"));
        EXPECT_TRUE(log.contains("drag promise: promote failed — directoryExpansionFailed"));
    }
}

TEST(DragFolderArchiveExpander, TheDeclaredSizeMustFitTheFreeSpace) {
    ArchiveRig rig;
    python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
    const auto declared = python(
        "import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "print(sum(i.file_size for i in z.infolist())+4096*len(z.infolist()))",
        {rig.archive.string()});
    const uint64_t required = std::stoull(declared);
    {
        SCOPED_TRACE("exactly the space there is");
        auto receiver =
            rig.receiver(std::make_shared<platform::LiveProcessRunner>(),
                         [required](const fs::path&) { return std::optional<uint64_t>(required); });
        EXPECT_EQ(rig.deliver(*receiver), std::nullopt);
        EXPECT_EQ(treeOf(rig.destination), treeOf(rig.source));
    }
    {
        SCOPED_TRACE("one byte more");
        fs::remove_all(rig.destination);
        platform::LogCapture log;
        auto receiver = rig.receiver(
            rig.scripted, [required](const fs::path&) { return std::optional<uint64_t>(required - 1); });
        EXPECT_EQ(rig.deliver(*receiver), DragAtomicFileWriteError(Kind::promoteFailed));
        EXPECT_TRUE(rig.scripted->calls().empty());
        EXPECT_TRUE(log.contains("drag promise: folder archive refused — unpacks to " +
                                 std::to_string(required) + " B, " + std::to_string(required - 1) +
                                 " B available"));
        EXPECT_TRUE(fs::is_empty(rig.folder));
    }
}

TEST(DragFolderArchiveExpander, AnUnpackingThatOverrunsIsStoppedWithItsReason) {
    struct Case {
        const char* what;
        bool pastTheDeadline;
        std::string line;
    };
    const Case cases[] = {
        {"past its deadline", true, "drag promise: folder unpack stopped — deadline passed"},
        {"using more space than declared", false,
         "drag promise: folder unpack stopped — consumed more than it declared"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveRig rig;
        python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
        const auto footprint = DragArchiveFootprint::read(rig.archive);
        ASSERT_TRUE(footprint);
        const double timeout = DragFolderArchiveExpander::defaultExpansionTimeout(
            footprint->uncompressedBytes, footprint->entries);
        EXPECT_GT(timeout, 30.0);
        EXPECT_LT(timeout, 31.0);
        auto stuck = std::make_shared<StuckToolRunner>([&](const std::vector<std::string>& argv) {
            if (c.pastTheDeadline) {
                rig.clock->advance(31 * second);
                return;
            }
            // The tool writes past what the archive declared and the allowance beyond it.
            const uint64_t past = footprint->uncompressedBytes + footprint->entries * 4096 +
                                  DragFolderArchiveExpander::runningAllowanceBytes + (1 << 20);
            const int fd =
                ::open((fs::path(argv.at(4)) / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(past)), 0);
            ::close(fd);
            // The writing took a space check's interval: the next check comes after it.
            rig.clock->advance(DragFolderArchiveExpander::spaceCheckNanos);
        });
        auto available = [](const fs::path&) -> std::optional<uint64_t> { return uint64_t(1) << 40; };
        platform::LogCapture log;
        auto receiver = rig.receiver(stuck, available);
        EXPECT_EQ(rig.deliver(*receiver), DragAtomicFileWriteError(Kind::promoteFailed));
        ASSERT_EQ(stuck->calls().size(), 1u);
        const auto argv = stuck->calls()[0];
        ASSERT_EQ(argv.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
                  (std::vector<std::string>{"/usr/bin/ditto", "-x", "-k"}));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_TRUE(fs::is_empty(rig.folder));
    }
}

// Other programs filling the volume while a sound folder unpacks do not count against it: only what
// the unpacking itself wrote does.
TEST(DragFolderArchiveExpander, OthersFillingTheVolumeDoNotStopASoundUnpacking) {
    ArchiveRig rig;
    python(writeTree, {rig.archive.string(), rig.source.string(), "0"});
    constexpr uint64_t plenty = uint64_t(1) << 40;
    std::atomic<int> readings{0};
    auto fillingUp = [&](const fs::path&) -> std::optional<uint64_t> {
        return readings++ == 0 ? plenty : plenty - 2 * DragFolderArchiveExpander::runningAllowanceBytes;
    };
    platform::LogCapture log;
    auto receiver = rig.receiver(std::make_shared<platform::LiveProcessRunner>(), fillingUp);
    EXPECT_EQ(rig.deliver(*receiver), std::nullopt);
    EXPECT_EQ(treeOf(rig.destination), treeOf(rig.source));
    EXPECT_FALSE(log.contains("folder unpack stopped"));
}
