/*
 * Checks the parts of LegacyMountDriver that work without a mount tool: log redaction, mount table
 * lookups, validation of mount points and export paths, the marker file and the one-line summary
 * of a tool's output. Tests that need a driver build a DriverFixture, whose mount table is a plain
 * file the test rewrites and whose log lines end in a vector. The others call static methods
 * directly. A refusal is caught by coreThrown and compared, whole or by its kind, with the
 * expected error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
using namespace std::chrono_literals;
using ferrovel::testsupport::TemporaryFolder;

namespace {

const std::string coreSecret = "0123456789abcdef0123456789abcdef";

// A driver over a mount table file the test writes, with the lines it logs.
struct DriverFixture {
    // Declaration order matters: tableFile is initialised from folder, and lines must outlive
    // driver, whose log callback writes into it.
    TemporaryFolder folder;
    std::filesystem::path tableFile = folder.path() / "mountinfo";
    std::vector<std::string> lines;
    std::unique_ptr<LegacyMountDriver> driver;

    explicit DriverFixture(std::vector<std::filesystem::path> roots = {}) {
        // The file has to exist before a lookup, because a missing table is an error and not an
        // empty one. The log callback captures this, so the fixture must stay where it was built.
        writeTable("");
        driver = std::make_unique<LegacyMountDriver>(
            std::make_shared<SubprocessRunner>(std::make_shared<platform::ScriptedProcessRunner>()),
            std::make_shared<SystemMountTable>(tableFile), std::move(roots), 5s, 20s,
            std::make_shared<FixedFerrovelMountSweepAuthority>(true),
            [this](const std::string& l) { lines.push_back(l); });
    }
    // Each call truncates the file and so replaces the whole table. The temporary stream closes at
    // the end of the statement, which flushes the text before the driver can read it.
    void writeTable(const std::string& text) { std::ofstream(tableFile) << text; }
};

// One line in the layout of Linux's mountinfo: the mount point is the fifth field, and the type
// and source follow the lone dash. A space in either argument would shift the fields.
std::string mountLine(const std::string& mountPoint, const std::string& source) {
    return "36 25 0:44 / " + mountPoint + " rw - nfs4 " + source + " rw\n";
}

std::string readFileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty result means the body returned normally. It equals no error, so an EXPECT_EQ against
// one also fails when nothing was thrown. Other exception types pass through and fail the test.
std::optional<LegacyMountError> coreThrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const LegacyMountError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(LegacyMountDriverCore, LogLinesHideRegisteredSecretsAndKeep400Characters) {
    DriverFixture fixture;
    auto& driver = *fixture.driver;
    const std::string exportPath = "/ferrovel/" + coreSecret + "/Drive";
    driver.registerRedactions(exportPath);
    driver.registerRedactions(exportPath);
    driver.registerRedactions("/ferrovel/" + coreSecret.substr(1) + "/Other");  // 31 digits: not a secret
    // Three calls leave three entries: the repeated path adds nothing, and the 31-digit segment is
    // hidden only as part of its path. The full path stands before its secret; replacing the
    // secret first would break up the path and leave "/ferrovel/<redacted>/Drive" in the line.
    EXPECT_EQ(
        driver.redactions(),
        (std::vector<std::string>{exportPath, coreSecret, "/ferrovel/" + coreSecret.substr(1) + "/Other"}));

    driver.logLine("mounting 127.0.0.1:" + exportPath + " (secret " + coreSecret + ")");
    // 450 characters of two bytes each, one cluster each ("e" and a combining acute accent).
    std::string long450;
    // Each round adds three bytes, one for the letter and two for the accent, so the text is 1350
    // bytes long.
    for (int i = 0; i < 450; ++i)
        long450 += "e\xcc\x81";
    driver.logLine(long450);
    ASSERT_EQ(fixture.lines.size(), 2u);
    EXPECT_EQ(fixture.lines[0],
              "ferrovel-drive-legacy-spike: mounting 127.0.0.1:<redacted> (secret <redacted>)");
    // The cut counts clusters: 400 of them are 1200 bytes, where 400 code points would be only
    // 600. The prefix does not count towards the 400.
    EXPECT_EQ(fixture.lines[1], "ferrovel-drive-legacy-spike: " + long450.substr(0, 400 * 3));
}

TEST(LegacyMountDriverCore, RedactionsComeFromTheLoopbackMountsAtAPath) {
    DriverFixture fixture;
    const std::string exportPath = "/ferrovel/" + coreSecret + "/Drive";
    // Two mounts are stacked on D and only the loopback one yields redactions. The one at E is a
    // loopback export too, but lies at another path.
    fixture.writeTable(mountLine("/home/u/D", "127.0.0.1:" + exportPath) +
                       mountLine("/home/u/D", "server:/data") +
                       mountLine("/home/u/E", "127.0.0.1:/ferrovel/ffffffffffffffffffffffffffffffff/E"));
    fixture.driver->registerRedactionsForMountAt("/home/u/D");
    EXPECT_EQ(fixture.driver->redactions(), (std::vector<std::string>{exportPath, coreSecret}));
    EXPECT_TRUE(fixture.driver->isMountedPath("/home/u/E"));
    EXPECT_FALSE(fixture.driver->isMountedPath("/home/u/F"));

    std::filesystem::remove(fixture.tableFile);
    fixture.driver->registerRedactionsForMountAt("/home/u/E");  // an unreadable table changes nothing
    EXPECT_EQ(fixture.driver->redactions().size(), 2u);
    // Here the failure must surface: answering false would pass off an unknown state as "not
    // mounted".
    EXPECT_EQ(coreThrown([&] { fixture.driver->isMountedPath("/home/u/E"); }),
              LegacyMountError::mountTableUnavailable(ENOENT));
}

TEST(LegacyMountDriverCore, MountPointsLieStrictlyBelowAnAllowedRootEitherWay) {
    TemporaryFolder folder;
    // The temporary folder may itself lie behind a link, which would spoil the comparisons of
    // resolved paths below.
    const std::string base = std::filesystem::canonical(folder.path()).string();
    std::filesystem::create_directories(base + "/real/inside");
    std::filesystem::create_directories(base + "/elsewhere");
    std::filesystem::create_directories(base + "/ann2");
    std::filesystem::create_directory_symlink(base + "/real", base + "/link");
    std::filesystem::create_directory_symlink(base + "/elsewhere", base + "/real/escape");
    // The root "/ann" is there for its neighbour "/ann2", which shares the leading characters but
    // is not below it.
    DriverFixture viaLink({base + "/ann", base + "/link"});
    DriverFixture viaReal({base + "/real"});
    struct Case {
        const char* what;
        LegacyMountDriver* driver;
        std::string mountPoint;
        std::optional<std::string> accepted;
        LegacyMountError::Kind refusal = LegacyMountError::Kind::mountPointOutsideAllowedRoots;
    };
    // An accepted path comes back as written, only standardized: "/link/inside/../y/./" becomes
    // "/link/y" and not "/real/y". The parent is resolved for the check, so "/real/escape/x" is
    // refused because its parent really is "/elsewhere".
    const Case cases[] = {
        {"below a root that is a link", viaLink.driver.get(), base + "/link/x", base + "/link/x"},
        {"standardized first", viaLink.driver.get(), base + "/link/inside/../y/./", base + "/link/y"},
        {"the resolved form under a root given resolved", viaReal.driver.get(), base + "/real/x",
         base + "/real/x"},
        {"the written form outside a root given resolved", viaReal.driver.get(), base + "/link/x",
         std::nullopt},
        {"the root itself", viaLink.driver.get(), base + "/link", std::nullopt},
        {"a name-prefix neighbour", viaLink.driver.get(), base + "/ann2/x", std::nullopt},
        {"a parent that leads out through a link", viaReal.driver.get(), base + "/real/escape/x",
         std::nullopt},
        {"the file system root", viaLink.driver.get(), "/", std::nullopt},
        {"relative", viaLink.driver.get(), "relative/dir", std::nullopt,
         LegacyMountError::Kind::mountPointNotAbsolute},
        {"a line feed", viaLink.driver.get(), base + "/link/a\nb", std::nullopt,
         LegacyMountError::Kind::mountPointUnusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_EQ(c.driver->validatedMountPointPath(c.mountPoint), *c.accepted);
        } else {
            const auto error = coreThrown([&] { c.driver->validatedMountPointPath(c.mountPoint); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), c.refusal);
        }
    }
    EXPECT_EQ(
        coreThrown([&] { viaLink.driver->validatedMountPointPath(base + "/link/a\nb"); }),
        LegacyMountError::mountPointUnusable(base + "/link/a\\nb", "the path contains a NUL or newline"));
    // Only the parent is resolved, as the last part need not exist yet. With the parent missing
    // too, the path comes back unchanged.
    EXPECT_EQ(LegacyMountDriver::canonicalMountPointPath(base + "/link/new"), base + "/real/new");
    EXPECT_EQ(LegacyMountDriver::canonicalMountPointPath(base + "/missing/new"), base + "/missing/new");
}

TEST(LegacyMountDriverCore, ExportPathsHaveOneForm) {
    // The middle part may be as short as one hexadecimal digit, and the last may hold spaces and
    // non-ASCII letters.
    const std::string good[] = {"/ferrovel/" + coreSecret + "/Ferrovel Drive", "/ferrovel/a/Caf\xc3\xa9"};
    for (const auto& path : good)
        EXPECT_NO_THROW(LegacyMountDriver::validateExportPath(path)) << path;
    // Each entry breaks the form in its own way, among them uppercase digits, an extra or empty
    // part, a colon, a control character and a byte that is not UTF-8. The split literal keeps the
    // "b" from being read as another hexadecimal digit of the escape before it.
    const std::string bad[] = {
        "/ferrovel/0123ABCD/Drive",
        "/ferrovel/ab/Drive/more",
        "/ferrovel/ab/",
        "/ferrovel/ab/..",
        "/ferrovel/ab/.",
        "/ferrovel/ab/a:b",
        "/ferrovel//Drive",
        "ferrovel/ab/Drive",
        "/other/ab/Drive",
        "/ferrovel/ab/a\tb",
        "/ferrovel/ab/a\xe2\x80\x8b"
        "b" /* a format character */,
        "/ferrovel/ab/\xff",
    };
    for (const auto& path : bad) {
        SCOPED_TRACE(path);
        EXPECT_EQ(coreThrown([&] { LegacyMountDriver::validateExportPath(path); }),
                  LegacyMountError::invalidExportPath(path));
    }
}

TEST(LegacyMountDriverCore, TheMarkerIsAPrivateFileOfOneLink) {
    TemporaryFolder folder;
    const std::string dir = folder.path().string();
    const auto marker = folder.path() / LegacyMountDriver::mountPointMarkerName;
    // Longer content and a wider mode show that an existing marker is cut to its 40 bytes and set
    // to 0600, since a creation mode would not touch a file already there.
    std::ofstream(marker) << "an older and much longer content than the marker holds";
    ::chmod(marker.c_str(), 0644);
    LegacyMountDriver::writeMountPointMarker(dir);
    EXPECT_EQ(readFileText(marker), "ferrovel drive legacy spike mount point\n");
    EXPECT_EQ(readFileText(marker).size(), 40u);
    struct stat st {};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto refusal =
        LegacyMountError::mountPointUnusable(dir, "the mount point marker could not be written");
    // A hard link to someone's file is left as it is.
    std::filesystem::remove(marker);
    // Marker and "other" are now one file with two links, so writing the marker would overwrite
    // "keep me".
    const auto other = folder.path() / "other";
    std::ofstream(other) << "keep me";
    std::filesystem::create_hard_link(other, marker);
    EXPECT_EQ(coreThrown([&] { LegacyMountDriver::writeMountPointMarker(dir); }), refusal);
    EXPECT_EQ(readFileText(other), "keep me");
    EXPECT_TRUE(std::filesystem::exists(marker));
    // So is a symbolic link, and a directory where the file should be.
    std::filesystem::remove(marker);
    std::filesystem::create_symlink(other, marker);
    EXPECT_EQ(coreThrown([&] { LegacyMountDriver::writeMountPointMarker(dir); }), refusal);
    EXPECT_EQ(readFileText(other), "keep me");
    std::filesystem::remove(marker);
    std::filesystem::create_directory(marker);
    EXPECT_EQ(coreThrown([&] { LegacyMountDriver::writeMountPointMarker(dir); }), refusal);
}

TEST(LegacyMountDriverCore, OutputSummariesAreOneLine) {
    // Takes the error text first, the order in which the summary shows it, although the result
    // stores the output first.
    auto result = [](std::string err, std::string out) {
        return SubprocessResult{0, Bytes(out.begin(), out.end()), Bytes(err.begin(), err.end())};
    };
    struct Case {
        const char* what;
        SubprocessResult result;
        std::string summary;
    };
    // The summary reads as if both texts were joined by a space, split into lines, trimmed, and
    // put together with "; ". So "no end" and "first\nsecond" give "no end first; second", and
    // lines left empty drop out.
    const Case cases[] = {
        {"nothing", result("", ""), "(no output)"},
        {"blank lines only", result(" \n\t\r\n", "\n"), "(no output)"},
        {"error first, trimmed", result("  mount: busy\n", "\tdone \n"), "mount: busy; done"},
        {"an unterminated error joins the output's first line", result("no end", "first\nsecond"),
         "no end first; second"},
        {"every kind of line break",
         result("a\vb\fc\rd",
                "e\xc2\x85"
                "f\xe2\x80\xa8g\xe2\x80\xa9h"),
         "a; b; c; d e; f; g; h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LegacyMountDriver::outputSummary(c.result), c.summary);
    }
}
