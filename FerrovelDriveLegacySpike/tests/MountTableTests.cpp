/*
 * Checks how mountinfo text becomes table entries, and how those entries decide who owns a mount
 * point. Most tests write a table into a temporary file through FileTable and read it back through
 * SystemMountTable; SystemDriveMountProbe works on that same table object. The file is rewritten
 * between checks while the objects stay, so the tests depend on the table being read afresh for
 * each question. A table that cannot be read is an error from entries(), but an answer of unknown
 * from the probe.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "FerrovelDriveLegacySpike/Mount/SystemDriveMountProbe.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using ferrovel::testsupport::TemporaryFolder;

namespace {

// One mountinfo line for a mount point, type and source (already escaped as the kernel writes them).
std::string mountLine(const std::string& mountPoint, const std::string& type, const std::string& source) {
    // The fixed 0:44 is the device that the parsed entry must report. "shared:1" is an optional
    // field, so these lines exercise a separator that does not follow the options directly.
    return "36 25 0:44 / " + mountPoint + " rw,relatime shared:1 - " + type + " " + source + " rw\n";
}

// A table read from a file that the test writes.
struct FileTable {
    // The order of the members matters: the file path is made from the folder, and the table from
    // the file path.
    TemporaryFolder folder;
    std::filesystem::path file = folder.path() / "mountinfo";
    std::shared_ptr<SystemMountTable> table = std::make_shared<SystemMountTable>(file);
    // The stream is a temporary that truncates the old text and closes at the end of the
    // statement, so the next read sees the complete new table.
    void write(const std::string& text) { std::ofstream(file) << text; }
};

// Gives the error code of a failed read. A read that succeeds is recorded as a test failure and
// returns 0, which matches none of the codes expected here.
int32_t tableErrno(const MountTableReading& table) {
    try {
        table.entries();
    } catch (const LegacyMountError& error) {
        EXPECT_EQ(error.kind(), LegacyMountError::Kind::mountTableUnavailable);
        return error.code();
    }
    ADD_FAILURE() << "the table was read";
    return 0;
}

}  // namespace

TEST(SystemMountTable, ReadsTheRunningSystemsTable) {
    const auto entries = SystemMountTable().entries();
    const auto proc =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.mountPoint == "/proc"; });
    // This must be an ASSERT, since the next line dereferences the iterator. The test needs a
    // system with /proc mounted.
    ASSERT_NE(proc, entries.end());
    EXPECT_EQ(proc->filesystemType, "proc");
}

TEST(SystemMountTable, UndoesEscapesAndReportsWhatItCannotRead) {
    FileTable fake;
    // The escapes are octal byte values: \040 is a space, \011 a tab and \134 a backslash. The
    // doubled backslashes here put single ones in the file. \303\251 is a valid two-byte character
    // and stays, while \377 cannot occur in UTF-8 and is expected as the replacement character,
    // bytes EF BF BD.
    fake.write(
        "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n" +
        mountLine("/home/ann/Ferrovel\\040Drive", "nfs4", "127.0.0.1:/ferrovel/ab/Tab\\011and\\134slash") +
        // No optional fields before the separator, and bytes that are not UTF-8.
        "40 22 0:50 / /mnt/caf\\303\\251\\377 rw - fuse.x src\\040x rw\n");
    EXPECT_EQ(fake.table->entries(),
              (std::vector<MountTableEntry>{
                  {"/", "/dev/sda1", "ext4", "8:1"},
                  {"/home/ann/Ferrovel Drive", "127.0.0.1:/ferrovel/ab/Tab\tand\\slash", "nfs4", "0:44"},
                  {"/mnt/caf\xc3\xa9\xef\xbf\xbd", "src x", "fuse.x", "0:50"}}));

    // One malformed line fails the whole read with EINVAL; it is not skipped.
    fake.write("22 1 8:1 / / rw ext4 /dev/sda1 rw\n");
    EXPECT_EQ(tableErrno(*fake.table), EINVAL) << "a line without its separator";
    EXPECT_EQ(tableErrno(SystemMountTable(fake.folder.path() / "missing")), ENOENT);
}

TEST(SystemDriveMountProbe, TellsOursForeignAbsentAndUnknown) {
    FileTable fake;
    const std::string exportPath = "/ferrovel/0123abcd/Drive";
    // The parent /home/u/link resolves to /data/real.
    auto resolver = [](const std::string& parent) -> std::optional<std::string> {
        // Only this parent resolves. For any other the probe gets no value and has just the path
        // as given.
        if (parent == "/home/u/link")
            return "/data/real";
        return std::nullopt;
    };
    SystemDriveMountProbe probe(fake.table, resolver);
    const std::string secretPath = "/ferrovel/" + std::string(32, 'a') + "/Drive";
    const std::string listed = LegacyMountDriver::listedExportPath(secretPath);
    // A digest of the secret in its place, as long as it and of the same digits; other paths as they are.
    EXPECT_TRUE(LegacyMountDriver::isFerrovelLoopbackNFSSource("127.0.0.1:" + listed));
    EXPECT_NE(listed.find("/Drive"), std::string::npos);
    EXPECT_EQ(listed.find(std::string(32, 'a')), std::string::npos);
    // This path has 8 digits where a secret has 32, and it comes back unchanged.
    EXPECT_EQ(LegacyMountDriver::listedExportPath(exportPath), exportPath);
    // `table` is the whole text of the file, `mountPoint` the path asked about, and `expected` the
    // export path that counts as ours, empty when none is expected.
    struct Case {
        const char* what;
        std::string table;
        std::string mountPoint;
        std::string expected;
        DriveMountOwnership answer;
    };
    // Ownership needs every mount on the point to be ours: one other source beside it makes the
    // answer foreign. The listed name counts only with the drive's FUSE type, so the same source
    // under nfs4 is foreign. For /home/u/link/D the parent becomes /data/real, and the entry at
    // /data/real/D matches.
    const Case cases[] = {
        {"our export", mountLine("/home/u/D", "nfs4", "127.0.0.1:" + exportPath), "/home/u/D", exportPath,
         DriveMountOwnership::ours},
        {"a source that is the export path alone", mountLine("/home/u/D", "nfs", exportPath), "/home/u/D",
         exportPath, DriveMountOwnership::ours},
        {"found under the resolved parent", mountLine("/data/real/D", "nfs4", "127.0.0.1:" + exportPath),
         "/home/u/link/D", exportPath, DriveMountOwnership::ours},
        {"ours and another on the same point",
         mountLine("/home/u/D", "nfs4", "127.0.0.1:" + exportPath) +
             mountLine("/home/u/D", "nfs4", "127.0.0.1:/ferrovel/ff/D"),
         "/home/u/D", exportPath, DriveMountOwnership::foreign},
        {"something mounted with no export expected",
         mountLine("/home/u/D", "nfs4", "127.0.0.1:" + exportPath), "/home/u/D", "",
         DriveMountOwnership::foreign},
        {"nothing mounted there", mountLine("/home/u/Other", "nfs4", "127.0.0.1:" + exportPath), "/home/u/D",
         "", DriveMountOwnership::absent},
        {"a trailing slash is another text", mountLine("/home/u/D", "nfs4", "127.0.0.1:" + exportPath),
         "/home/u/D/", exportPath, DriveMountOwnership::absent},
        // The drive's FUSE mount lists the export under a digest of its secret.
        {"our FUSE mount, listed", mountLine("/home/u/D", "fuse.ferrovel-drive", "127.0.0.1:" + listed),
         "/home/u/D", secretPath, DriveMountOwnership::ours},
        {"the listed name under the kernel's client", mountLine("/home/u/D", "nfs4", "127.0.0.1:" + listed),
         "/home/u/D", secretPath, DriveMountOwnership::foreign},
        {"another export's listed name",
         mountLine("/home/u/D", "fuse.ferrovel-drive",
                   "127.0.0.1:" +
                       LegacyMountDriver::listedExportPath("/ferrovel/" + std::string(32, 'e') + "/Drive")),
         "/home/u/D", secretPath, DriveMountOwnership::foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.write(c.table);
        EXPECT_EQ(probe.ownership(c.mountPoint, c.expected), c.answer);
    }

    fake.write(mountLine("/data/real/D", "nfs4", "x") + mountLine("/proc", "proc", "proc"));
    // The candidates are the resolved path first and then the path as given. The second list holds
    // the mount points of the table in file order, whatever their type or source.
    EXPECT_EQ(probe.diagnostics("/home/u/link/D"),
              (DriveMountDiagnostics{{"/data/real/D", "/home/u/link/D"}, {"/data/real/D", "/proc"}}));
    // No resolved parent: the path alone is looked for.
    EXPECT_EQ(probe.diagnostics("/elsewhere/D").candidates, std::vector<std::string>{"/elsewhere/D"});

    // Without a table the probe answers unknown, not absent, so a caller cannot take a failed read
    // for a free mount point. The diagnostics still give the candidates, with no mount points.
    std::filesystem::remove(fake.file);
    EXPECT_EQ(probe.ownership("/home/u/D", exportPath), DriveMountOwnership::unknown);
    EXPECT_EQ(probe.diagnostics("/home/u/link/D"),
              (DriveMountDiagnostics{{"/data/real/D", "/home/u/link/D"}, {}}));
}

TEST(SystemDriveMountProbe, TheStandardResolverIsRealpath) {
    TemporaryFolder folder;
    std::filesystem::create_directory(folder.path() / "real");
    std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    const auto resolved = SystemDriveMountProbe::realpath((folder.path() / "link").string());
    ASSERT_TRUE(resolved);
    // The expected value is made canonical too, because the temporary folder may itself lie under
    // a symbolic link.
    EXPECT_EQ(*resolved, std::filesystem::canonical(folder.path() / "real").string());
    EXPECT_FALSE(SystemDriveMountProbe::realpath((folder.path() / "missing").string()));
}
