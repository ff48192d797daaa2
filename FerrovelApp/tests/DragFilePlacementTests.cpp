#include <gtest/gtest.h>

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/DragPayloadHost/DragFilePlacement.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Method = DragFilePlacementMethod;
using Call = platform::FileCalls::Call;

namespace {

void writePlaced(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readPlaced(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> placedNames(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Bytes no two files share by accident, larger than one copy buffer.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = 0x9e3779b9u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A staging folder and a destination folder side by side in a temporary folder.
struct PlacementRig {
    testsupport::TemporaryFolder root{"drag-placement"};
    fs::path staging = root.path() / "staging";
    fs::path out = root.path() / "out";
    fs::path staged = staging / "report.pdf";
    fs::path destination = out / "report.pdf";
    platform::FaultyFileCalls files;
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    DragFilePlacement placement{files, probe};
    const std::string bytes = pattern(200'000);

    PlacementRig() {
        fs::create_directory(staging);
        fs::create_directory(out);
        writePlaced(staged, bytes);
    }
};

}  // namespace

TEST(DragFilePlacement, ReplacesWhateverIsAtTheDestination) {
    enum class Existing { nothing, file, link, folder };
    struct Case {
        const char* name;
        Existing existing;
        bool allowMove;
        bool movedAway;  // the staged file left staging
    };
    const std::vector<Case> cases = {
        {"a move to a free name", Existing::nothing, true, true},
        {"a move over a file", Existing::file, true, true},
        {"a move over a link", Existing::link, true, true},
        {"a folder in the way of a move", Existing::folder, true, false},
        {"no move, over a file", Existing::file, false, false},
        {"no move, over a link", Existing::link, false, false},
        {"no move, over a folder", Existing::folder, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlacementRig rig;
        const fs::path target = rig.root.path() / "precious.txt";
        writePlaced(target, "precious");
        if (c.existing == Existing::file)
            writePlaced(rig.destination, "the old report");
        if (c.existing == Existing::link)
            fs::create_symlink(target, rig.destination);
        if (c.existing == Existing::folder) {
            fs::create_directory(rig.destination);
            writePlaced(rig.destination / "inside.txt", "x");
        }
        const Method method = rig.placement.place(rig.staged, rig.destination, c.allowMove);
        EXPECT_EQ(method == Method::moved, c.movedAway);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.destination)));
        EXPECT_EQ(readPlaced(rig.destination), rig.bytes);
        EXPECT_EQ(fs::exists(rig.staged), !c.movedAway);
        if (!c.movedAway) {
            EXPECT_EQ(readPlaced(rig.staged), rig.bytes);
        }
        EXPECT_EQ(readPlaced(target), "precious");  // a link is replaced, never followed
        EXPECT_EQ(placedNames(rig.out), std::vector<std::string>{"report.pdf"});  // no partial left behind
    }
}

TEST(DragFilePlacement, WhereCloningIsRefusedTheBytesAreCopied) {
    struct statfs info {};
    if (::statfs("/dev/shm", &info) != 0 || info.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    testsupport::ScopedEnv tmp("TMPDIR", "/dev/shm");
    PlacementRig rig;
    testsupport::TraceCapture trace;
    // The move fails too (as across volumes): the staged copy stays and the bytes are copied.
    rig.files.failCall(Call::renameAtNoReplace, EXDEV);
    EXPECT_EQ(rig.placement.place(rig.staged, rig.destination, true), Method::copied);
    EXPECT_EQ(readPlaced(rig.destination), rig.bytes);
    EXPECT_EQ(readPlaced(rig.staged), rig.bytes);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"drag-proxy: could not clone report.pdf to " + rig.out.string() +
                                                      " \u2014 copying the bytes instead"});
    EXPECT_EQ(rig.probe->entries(), std::vector<DragHostAccessProbe::Boundary>{DragHostAccessProbe::Boundary::filesystem});

    EXPECT_FALSE(rig.placement.clone(rig.staged, rig.out / "clone.pdf"));
    EXPECT_FALSE(fs::exists(rig.out / "clone.pdf"));
}

TEST(DragFilePlacement, AFailedCopyLeavesTheExistingFileAsItWas) {
    struct Case {
        const char* name;
        Call call;
        int error;
        int skip;
    };
    const std::vector<Case> cases = {
        {"the disk fills", Call::write, ENOSPC, 1},
        {"a read fails", Call::read, EIO, 0},
        {"the final rename fails", Call::renameAt, EACCES, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlacementRig rig;
        writePlaced(rig.destination, "the old report");
        rig.files.failCall(Call::cloneFile, EOPNOTSUPP);
        rig.files.failCall(c.call, c.error, c.skip);
        try {
            rig.placement.place(rig.staged, rig.destination, false);
            ADD_FAILURE() << "placed";
        } catch (const platform::FileError& error) {
            EXPECT_EQ(error.errorNumber(), c.error);
        }
        EXPECT_EQ(readPlaced(rig.destination), "the old report");
        EXPECT_EQ(placedNames(rig.out), std::vector<std::string>{"report.pdf"});
        EXPECT_EQ(readPlaced(rig.staged), rig.bytes);
    }
}

TEST(DragFilePlacement, RefusesWhatItMustNotTouch) {
    PlacementRig rig;
    writePlaced(rig.destination, "the old report");
    for (const fs::path& bad : {rig.out / "..", rig.out / ".", fs::path(rig.out.string() + "/")}) {
        SCOPED_TRACE(bad.string());
        EXPECT_THROW(rig.placement.place(rig.staged, bad, true), platform::FileError);
    }
    DragFilePlacement denied(rig.files, DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord));
    EXPECT_THROW(denied.place(rig.staged, rig.destination, true), DragHostAccessProbe::Denied);
    EXPECT_EQ(readPlaced(rig.destination), "the old report");
    EXPECT_EQ(readPlaced(rig.staged), rig.bytes);
    EXPECT_EQ(placedNames(rig.root.path()), (std::vector<std::string>{"out", "staging"}));

    // The exclusive rename never replaces; empty paths are refused.
    EXPECT_FALSE(rig.placement.exclusiveRename(rig.staged, rig.destination));
    EXPECT_FALSE(rig.placement.exclusiveRename(rig.staged, fs::path()));
    EXPECT_FALSE(rig.placement.clone(fs::path(), rig.out / "x"));
    EXPECT_TRUE(rig.placement.exclusiveRename(rig.staged, rig.out / "free.pdf"));
    EXPECT_EQ(readPlaced(rig.out / "free.pdf"), rig.bytes);
}

TEST(DragFilePlacement, TracesTheServedPromise) {
    testsupport::TraceCapture trace;
    DragFilePlacement::traceServed("Holiday.mov", Method::cloned);
    EXPECT_EQ(trace.lines(), std::vector<std::string>{
                                 "drag-proxy: promise served Holiday.mov from staging (cloned) \u2014 the mount was not read"});
}
