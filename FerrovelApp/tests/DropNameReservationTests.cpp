/*
 * Reserves file names for a drop by creating an empty file under the first free numbered name and
 * remembering its device and inode. Later checks and removals compare that identity with whatever
 * the path names now, so a file that has taken over the name is left alone. Each test builds its
 * own rig of a temporary folder, file calls that count and can be made to fail, and an access
 * probe. A reservation comes first; the same probe and file calls are then handed to the check or
 * the removal.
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

#include "FerrovelApp/CrossedDrop/DropNameReservation.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Call = platform::FileCalls::Call;
using Kind = DropNameReservationError::Kind;

namespace {

struct ReservationRig {
    testsupport::TemporaryFolder temporary{"ferrovel-reservation"};
    // Neither this folder nor its parent is created by the rig, so a plain reservation also
    // exercises their creation.
    fs::path folder = temporary.path() / "staging" / "1-1";
    platform::FaultyFileCalls files;
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);

    DropNameReservation reserve(const std::string& name) {
        return DropNameReservation::reserve(name, folder, *probe, files);
    }
    // Answers empty when the reservation succeeds, and the reserved file then stays on disk. Other
    // exception types pass through, so tests expecting those call reserve directly.
    std::optional<Kind> refusal(const std::string& name) {
        try {
            reserve(name);
            return std::nullopt;
        } catch (const DropNameReservationError& error) {
            return error.kind();
        }
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        // With an error code the iterator does not throw on a missing folder but starts at its
        // end, so a folder that was never made reads as empty.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            out.insert(entry.path().filename().string());
        return out;
    }
};

void writeFile(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(DropNameReservation, TakesTheFirstFreeNumberedName) {
    ReservationRig rig;
    // The missing folder and its parent are made first.
    const auto first = rig.reserve("a.txt");
    EXPECT_EQ(first.url, rig.folder / "a.txt");
    struct stat info {};
    // Looks at the entry itself without following a link, so the regular-file check below cannot
    // be met by a link to a file.
    ASSERT_EQ(::lstat(first.url.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    // The device and inode together identify the file and stay with it through a rename on the
    // same file system.
    EXPECT_EQ(first.device, info.st_dev);
    EXPECT_EQ(first.inode, info.st_ino);
    EXPECT_EQ(rig.reserve("a.txt").url.filename(), "a 2.txt");
    EXPECT_EQ(rig.reserve("a.txt").url.filename(), "a 3.txt");

    struct Case {
        const char* name;
        const char* secondName;
    };
    // The number goes before the last dot, so archive.tar.gz becomes "archive.tar 2.gz". A leading
    // dot or a trailing one does not start an extension, and there the number goes at the end.
    const Case cases[] = {
        {"report.pdf", "report 2.pdf"}, {"README", "README 2"},       {"archive.tar.gz", "archive.tar 2.gz"},
        {".profile", ".profile 2"},     {"trailing.", "trailing. 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.reserve(c.name).url.filename(), c.name);
        EXPECT_EQ(rig.reserve(c.name).url.filename(), c.secondName);
    }
}

TEST(DropNameReservation, GivesUpAfterAThousandNames) {
    ReservationRig rig;
    fs::create_directories(rig.folder);
    writeFile(rig.folder / "a.txt");
    // Together with a.txt, the numbers 2 to 1000 make exactly 1000 taken names.
    for (int n = 2; n <= 1000; ++n)
        writeFile(rig.folder / ("a " + std::to_string(n) + ".txt"));
    EXPECT_EQ(rig.refusal("a.txt"), Kind::noFreeName);
    // One open for each candidate: the search stops after "a 1000.txt" and does not try 1001.
    EXPECT_EQ(rig.files.count(Call::openAt), 1000);
    EXPECT_EQ(rig.names().size(), 1000u);
}

TEST(DropNameReservation, AnyOtherOpenFailureEndsAtOnceAndLeavesNothing) {
    for (const int error : {EACCES, EROFS, ENOSPC, ENAMETOOLONG}) {
        SCOPED_TRACE(error);
        // A fresh rig for each error keeps the call count and the armed failure from carrying over
        // to the next.
        ReservationRig rig;
        rig.files.failCall(Call::openAt, error);
        EXPECT_EQ(rig.refusal("a.txt"), Kind::unwritable);
        EXPECT_EQ(rig.files.count(Call::openAt), 1);
        EXPECT_TRUE(rig.names().empty());
    }
    // A folder without write permission, where the permission binds (not for root).
    if (::geteuid() != 0) {
        ReservationRig rig;
        fs::create_directories(rig.folder);
        fs::permissions(rig.folder, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(rig.refusal("a.txt"), Kind::unwritable);
        EXPECT_EQ(rig.files.count(Call::openAt), 1);
        // Gives write permission back before the rig goes, so the temporary tree is not left with
        // a read-only folder.
        fs::permissions(rig.folder, fs::perms::owner_all);
    }
    // The identity cannot be read right after creation: the file goes again.
    ReservationRig rig;
    // The file already exists when its identity is read. Without that identity a later removal
    // could not recognise it, so the reservation has to delete it before failing.
    rig.files.failCall(Call::fstat, EIO);
    EXPECT_EQ(rig.refusal("a.txt"), Kind::unwritable);
    EXPECT_TRUE(rig.names().empty());
}

TEST(DropNameReservation, RefusesWhatCannotBeAFolderOrAName) {
    ReservationRig rig;
    // A name that is not one component would be created somewhere else.
    for (const char* name : {"", ".", "..", "../escape", "sub/a.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rig.refusal(name), Kind::unwritable);
        EXPECT_FALSE(fs::exists(rig.temporary.path() / "escape"));
        // The names are refused before any directory is made, which is also why one rig can serve
        // for the whole list.
        EXPECT_FALSE(fs::exists(rig.temporary.path() / "staging"));
    }
    // A file where the folder should be.
    fs::create_directories(rig.folder.parent_path());
    writeFile(rig.folder);
    // A blocked folder surfaces as the file-system error itself, not as a reservation error, so
    // the refusal helper would not catch it.
    EXPECT_THROW(rig.reserve("a.txt"), fs::filesystem_error);
}

TEST(DropNameReservation, ALinkInTheWayCountsAsTakenAndIsNeverFollowed) {
    ReservationRig rig;
    fs::create_directories(rig.folder);
    // The target does not exist, so a check that followed the link would take the name for free,
    // and a creating open that followed it would make this file.
    const fs::path target = rig.temporary.path() / "missing-target";
    fs::create_symlink(target, rig.folder / "a.txt");
    const auto reserved = rig.reserve("a.txt");
    EXPECT_EQ(reserved.url.filename(), "a 2.txt");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(rig.folder / "a.txt"));
}

TEST(DropNameReservation, RemovesOnlyTheFileItReserved) {
    ReservationRig rig;
    testsupport::TraceCapture trace;
    const std::string differentTrace =
        "drag-proxy: drop reservation a.txt now names a different file — leaving it alone";

    // Still the reserved file: it answers true and is removed; a second removal finds nothing.
    const auto kept = rig.reserve("a.txt");
    EXPECT_TRUE(kept.stillNamesReservedFile(*rig.probe, rig.files));
    kept.removeIfStillReserved(*rig.probe, rig.files);
    EXPECT_FALSE(fs::exists(kept.url));
    EXPECT_FALSE(kept.stillNamesReservedFile(*rig.probe, rig.files));
    kept.removeIfStillReserved(*rig.probe, rig.files);
    EXPECT_TRUE(trace.lines().empty());

    // Moved away by the destination, and a new file took the name: left alone, traced.
    const auto moved = rig.reserve("a.txt");
    // Renaming keeps the reserved file alive, so its inode cannot be reused and the file written
    // next is sure to have a different identity.
    fs::rename(moved.url, rig.temporary.path() / "delivered.txt");
    writeFile(moved.url, "someone else's");
    EXPECT_FALSE(moved.stillNamesReservedFile(*rig.probe, rig.files));
    moved.removeIfStillReserved(*rig.probe, rig.files);
    EXPECT_TRUE(fs::exists(moved.url));
    EXPECT_TRUE(fs::exists(rig.temporary.path() / "delivered.txt"));
    // Two lines are expected because the check and the removal each compare the identity and trace
    // the mismatch.
    EXPECT_EQ(trace.take(), (std::vector<std::string>{differentTrace, differentTrace}));

    // A link to the reserved file put in its place: the link's own identity is compared.
    fs::remove(moved.url);
    const auto linked = rig.reserve("a.txt");
    const fs::path elsewhere = rig.temporary.path() / "elsewhere.txt";
    fs::rename(linked.url, elsewhere);
    // Following this link would lead to the very file that was reserved, with the same device and
    // inode, and the check would wrongly answer true.
    fs::create_symlink(elsewhere, linked.url);
    EXPECT_FALSE(linked.stillNamesReservedFile(*rig.probe, rig.files));
    linked.removeIfStillReserved(*rig.probe, rig.files);
    EXPECT_TRUE(fs::is_symlink(linked.url));
    EXPECT_TRUE(fs::exists(elsewhere));
}

TEST(DropNameReservation, DeniedAccessTouchesNothing) {
    ReservationRig rig;
    // Made with the allowing probe, so that there is a real file for the denied calls to leave
    // alone.
    const auto reserved = rig.reserve("a.txt");
    auto denied = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    const fs::path elsewhere = rig.temporary.path() / "other";
    EXPECT_THROW(DropNameReservation::reserve("b.txt", elsewhere, *denied, rig.files),
                 DragHostAccessProbe::Denied);
    EXPECT_FALSE(fs::exists(elsewhere));
    // Only the reservation throws when access is denied. The removal returns quietly without
    // deleting, and the check answers false although the file is still the reserved one.
    reserved.removeIfStillReserved(*denied, rig.files);
    EXPECT_TRUE(fs::exists(reserved.url));
    EXPECT_FALSE(reserved.stillNamesReservedFile(*denied, rig.files));
    // One entry for each of the three denied calls, so the ones that do not throw are recorded as
    // well.
    EXPECT_EQ(denied->entries(),
              (std::vector<DragHostAccessProbe::Boundary>(3, DragHostAccessProbe::Boundary::filesystem)));
}
