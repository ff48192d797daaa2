/*
 * Exercises the bounded file reader, the report header parser, the report scanner and the spool
 * source, mostly through tables of input and expected result. The parser and the scanner get their
 * input in memory. The reader and the source work on real files, links, pipes and folders inside a
 * temporary folder, since their rules depend on the file type and on dates the file system keeps.
 * Small helpers write those files and set their dates, in that order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "FerrovelDiagnostics/Sources/CrashReportHeader.h"
#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// The stream closes on return, so the bytes are in the file before a test sets its date. Writing
// after setModified would move the date again.
void writeSourceFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

ReportDate dateAt(int64_t seconds) {
    return ReportDate(std::chrono::seconds(seconds));
}

// utimes takes the access time and the modification time, in that order; both get the same whole
// second, so a listed date can be compared exactly with dateAt. A failed ASSERT here returns from
// this helper only, not from the test that called it.
void setModified(const fs::path& path, int64_t seconds) {
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// "😀" is four bytes of UTF-8.
const std::string grin = "\xF0\x9F\x98\x80";
constexpr std::string_view marker = "[cut]";

TEST(BoundedFileReader, ReadsOnlyRegularFilesWithinTheLimit) {
    TemporaryFolder folder;
    const auto dir = folder.path();
    writeSourceFile(dir / "ten", "0123456789");
    writeSourceFile(dir / "empty", "");
    writeSourceFile(dir / "grin", "ab" + grin + "cd");
    // The literal is split because a hex escape takes in every hex digit after it: "c" and "d"
    // would otherwise become part of the escape. The same holds for the "abcdef" below.
    writeSourceFile(dir / "bad",
                    "ab\xFF"
                    "cd");
    writeSourceFile(dir / "badEarly",
                    "\xFF"
                    "abcdef");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "ten", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // data is the expected result of the all-or-nothing read, and prefix that of the read that
    // cuts and adds the marker; nullopt means the read gives nothing.
    struct Case {
        const char* name;
        int64_t limit;
        std::optional<std::string> data;
        std::optional<std::string> prefix;
    };
    // The file holds 2 + 4 + 2 = 8 bytes, with the character at offsets 2 to 5. A limit of 3 keeps
    // one of its bytes and a limit of 5 keeps three, so both fall back to "ab"; a limit of 6 ends
    // right after it.
    const std::string cutGrin = "ab\n" + std::string(marker) + "\n";
    // A file exactly as long as the limit is whole and gets no marker, and an empty file passes
    // even a limit of 0. For "badEarly" the cut keeps five bytes, and dropping up to three more
    // still leaves the bad first byte, so nothing is returned. "bad" at limit 3 needs to drop only
    // one byte.
    const Case cases[] = {
        {"ten", 10, "0123456789", "0123456789"},
        {"ten", 11, "0123456789", "0123456789"},
        {"ten", 9, std::nullopt, "012345678\n[cut]\n"},
        {"ten", 0, std::nullopt, "\n[cut]\n"},
        {"ten", -1, std::nullopt, std::nullopt},
        {"empty", 0, "", ""},
        // The limit falls inside the four-byte character: it is dropped whole.
        {"grin", 3, std::nullopt, cutGrin},
        {"grin", 5, std::nullopt, cutGrin},
        {"grin", 6, std::nullopt, "ab" + grin + "\n[cut]\n"},
        // Invalid UTF-8 that no cut explains is refused; as bytes it is fine.
        {"bad", 5, "ab\xFF" "cd", std::nullopt},
        // A cut tries up to three bytes less, whatever they are.
        {"bad", 3, std::nullopt, "ab\n[cut]\n"},
        {"badEarly", 5, std::nullopt, std::nullopt},
        {"folder", 100, std::nullopt, std::nullopt},
        {"link", 100, std::nullopt, std::nullopt},
        // A pipe with no writer would block an ordinary open.
        {"fifo", 100, std::nullopt, std::nullopt},
        {"missing", 100, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
        EXPECT_EQ(BoundedFileReader::data(dir / c.name, c.limit), c.data);
        EXPECT_EQ(BoundedFileReader::utf8Prefix(dir / c.name, c.limit, marker), c.prefix);
    }
    // The two calls above report every failure as none; read also tells the reasons apart, which
    // is checked here.
    EXPECT_EQ(BoundedFileReader::read(dir / "missing", 1).failure, BoundedFileReader::Failure::missing);
    EXPECT_EQ(BoundedFileReader::read(dir / "fifo", 1).failure, BoundedFileReader::Failure::refused);
    EXPECT_EQ(BoundedFileReader::read(dir / "link", 100).failure, BoundedFileReader::Failure::refused);
    EXPECT_EQ(BoundedFileReader::read(dir / "ten", 9).failure, BoundedFileReader::Failure::tooLarge);
    // Root can read a file whatever its mode, so the denied case can be seen only by another user.
    if (::geteuid() != 0) {
        ::chmod((dir / "ten").c_str(), 0);
        EXPECT_EQ(BoundedFileReader::read(dir / "ten", 100).failure, BoundedFileReader::Failure::denied);
    }
}

TEST(CrashReportHeader, ReadsVersionAndBuildFromTheFirstLineOnly) {
    const CrashReportHeader::Info info{"2.4.1", "241"};
    struct Case {
        std::string text;
        std::optional<CrashReportHeader::Info> info;
    };
    // The line feed is required: the same object without one gives nothing. In the case with a
    // carriage return and a later line feed, the first line runs on to that last line feed and so
    // holds two JSON values, which is refused. The build must be a string, so the number 241 fails
    // as well, and a good second line does not make up for a bad first one.
    const Case cases[] = {
        {"{\"app_version\":\"2.4.1\",\"build_version\":\"241\",\"bug_type\":\"309\"}\n{\"body\":1}", info},
        {"{\"app_version\":\"2.4.1\",\"build_version\":\"241\"}\n", info},
        {"{\"app_version\":\"2.4.1\",\"build_version\":\"241\"}", std::nullopt},
        // A carriage return and line feed is one character, not a line end.
        {"{\"app_version\":\"2.4.1\",\"build_version\":\"241\"}\r\n{}", std::nullopt},
        {"{\"app_version\":\"2.4.1\",\"build_version\":\"241\"}\r\n{}\n", std::nullopt},
        {"{\"app_version\":\"2.4.1\",\"build_version\":241}\n{}", std::nullopt},
        {"{\"app_version\":\"2.4.1\"}\n{}", std::nullopt},
        {"[\"2.4.1\",\"241\"]\n", std::nullopt},
        {"not json\n{\"app_version\":\"2.4.1\",\"build_version\":\"241\"}\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CrashReportHeader::parse(c.text), c.info);
    }
}

TEST(CrashReportScanner, KeepsTheApplicationsReportsNewestFirst) {
    // The five entries that must be left out all carry the newest date, 900, so one let through by
    // mistake would show up at the front of the result.
    const ReportListing listing = {
        {"Ferrovel-2026-01-01.ips", dateAt(100)},
        {"Ferrovel2026-01-02.ips", dateAt(900)},   // no hyphen after the name
        {"ferrovel-2026-01-03.ips", dateAt(900)},  // the name in another case
        {"Ferrovel-2026-01-04.crash", dateAt(900)},
        {"Ferrovel-2026-01-05.IPS", dateAt(900)},
        {"Other-2026-01-06.ips", dateAt(900)},
        {"Ferrovel-2026-01-07.hang", dateAt(300)},
        {"Ferrovel-2026-01-08.ips", dateAt(200)},
        {"Ferrovel-2026-01-09.ips", dateAt(200)},  // the same date: listing order holds
    };
    const std::vector<CrashReportCandidate> expected = {
        {"Ferrovel-2026-01-07.hang", dateAt(300), ReportKind::hang},
        {"Ferrovel-2026-01-08.ips", dateAt(200), ReportKind::crash},
        {"Ferrovel-2026-01-09.ips", dateAt(200), ReportKind::crash},
        {"Ferrovel-2026-01-01.ips", dateAt(100), ReportKind::crash},
    };
    EXPECT_EQ(CrashReportScanner::newCandidates(listing, {}), expected);

    // A newer hang report wins over the crash reports, which are superseded newest first.
    const auto selection = CrashReportScanner::selectLatestUnprocessed(listing, {"Ferrovel-2026-01-09.ips"});
    EXPECT_EQ(selection.latest, expected[0]);
    EXPECT_EQ(selection.supersede,
              (std::vector<std::string>{"Ferrovel-2026-01-08.ips", "Ferrovel-2026-01-01.ips"}));

    // With every candidate handled there is nothing to select, and nothing to supersede either.
    std::set<std::string> all;
    for (const auto& c : expected) all.insert(c.fileName);
    EXPECT_EQ(CrashReportScanner::selectLatestUnprocessed(listing, all), CrashReportSelection{});
}

TEST(DiagnosticReportsSource, ListsBothFoldersOnceAndReadsTopFolderFirst) {
    TemporaryFolder folder;
    const auto top = folder.path() / "DiagnosticReports";
    fs::create_directories(top / "Retired");
    // Each copy has its own text and its own date, so the checks below can tell which of the two
    // was listed and which was read.
    writeSourceFile(top / "Ferrovel-a.ips", "top copy");
    setModified(top / "Ferrovel-a.ips", 1000);
    writeSourceFile(top / "Retired" / "Ferrovel-a.ips", "retired copy");
    setModified(top / "Retired" / "Ferrovel-a.ips", 2000);
    writeSourceFile(top / "Retired" / "Ferrovel-b.hang", "retired only");
    setModified(top / "Retired" / "Ferrovel-b.hang", 3000);
    writeSourceFile(top / ".hidden.ips", "hidden");
    // A folder whose name looks like a report must be left out because of its type, not its name.
    fs::create_directory(top / "Ferrovel-folder.ips");
    writeSourceFile(folder.path() / "outside", "outside the spool");
    ::mkfifo((top / "Ferrovel-fifo.ips").c_str(), 0600);

    const DiagnosticReportsSource source(top);
    auto listing = source.listing();
    std::map<std::string, ReportDate> byName;
    // emplace fails on a repeated name, so this also checks that no name is listed twice.
    for (const auto& entry : listing) EXPECT_TRUE(byName.emplace(entry.fileName, entry.modified).second);
    // The three are the two reports and the pipe. The listing leaves out only folders and hidden
    // names, so the pipe is listed although reading it gives nothing.
    EXPECT_EQ(listing.size(), 3u);
    EXPECT_EQ(byName.at("Ferrovel-a.ips"), dateAt(1000));
    EXPECT_EQ(byName.at("Ferrovel-b.hang"), dateAt(3000));
    EXPECT_TRUE(byName.count("Ferrovel-fifo.ips"));
    // Top-folder entries come first.
    EXPECT_EQ(listing.back().fileName, "Ferrovel-b.hang");

    EXPECT_EQ(source.text("Ferrovel-a.ips"), "top copy");
    EXPECT_EQ(source.text("Ferrovel-b.hang"), "retired only");
    // A top-folder copy that cannot be read falls back to the retired one.
    fs::remove(top / "Ferrovel-a.ips");
    // The link's target is a readable file outside the spool. The reader refuses links, so the
    // retired text must come back and not the target's.
    fs::create_symlink(folder.path() / "outside", top / "Ferrovel-a.ips");
    EXPECT_EQ(source.text("Ferrovel-a.ips"), "retired copy");
    // "../outside" and "Retired/Ferrovel-b.hang" lead to files that exist, so getting nothing
    // shows that the name itself was refused. The pipe has an acceptable name but is refused by
    // the reader, and "Retired" has no copy to fall back on.
    for (const char* name : {"../outside", "Retired/Ferrovel-b.hang", ".", "..", "", "Ferrovel-fifo.ips"})
        EXPECT_EQ(source.text(name), std::nullopt) << name;

    // Ten bytes over the limit force a cut. The expected text keeps all 750,000 bytes and then
    // adds the marker between two line feeds, so the marker comes on top of the limit.
    writeSourceFile(top / "Ferrovel-big.ips", std::string(DiagnosticReportsSource::maxReportBytes + 10, 'x'));
    const auto big = source.text("Ferrovel-big.ips");
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, std::string(DiagnosticReportsSource::maxReportBytes, 'x') +
                        "\n[Ferrovel: diagnostic report truncated]\n");

    EXPECT_TRUE(DiagnosticReportsSource(folder.path() / "missing").listing().empty());
}

TEST(DiagnosticReportsSource, DefaultsToTheApplicationsStateFolder) {
    // Setting the variable makes the expected path independent of the home folder of whoever runs
    // the test.
    testsupport::ScopedEnv state("XDG_STATE_HOME", "/var/tmp/ferrovel-state");
    EXPECT_EQ(DiagnosticReportsSource::defaultDirectory(), fs::path("/var/tmp/ferrovel-state/ferrovel/DiagnosticReports"));
}

}  // namespace
}  // namespace ferrovel
