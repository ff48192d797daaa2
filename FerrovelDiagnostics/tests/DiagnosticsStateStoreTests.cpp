/*
 * Runs the code that keeps a set of handled report names and a queue of consented reports in
 * coordinatorState.json. Helpers build numbered reports and the exact text expected on disk, and
 * the tests compare that with what save writes and load returns. Real temporary folders are used,
 * so file modes and symbolic links take part too. The last test drives the same load and save
 * through dispatch queues that run when told to, with the folder looked up at each operation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using State = DiagnosticsStateStore::State;

ReportDate on(int64_t seconds) {
    return ReportDate(std::chrono::seconds(seconds));
}

// The number n goes into the ID, the dates and the description, so equal numbers give equal
// reports and different numbers differ. For n = 1 the three dates end in 001, 101 and 201, so
// dates swapped in coding would show up in a comparison.
QueuedReport queuedReport(int n) {
    ReportEnvelope e;
    e.reportID = "report-" + std::to_string(n);
    e.installID = "install";
    e.kind = ReportKind::userReport;
    e.occurredAt = on(1'797'000'000 + n);
    e.appVersion = "1.0";
    e.appBuild = "1";
    e.osVersion = "Debian 12";
    e.hardwareModel = "pc";
    e.locale = "en_GB";
    e.userDescription = "crashed " + std::to_string(n);
    return {e, on(1'797'000'100 + n), on(1'797'000'200 + n)};
}

// Builds the expected file text with ReportCoding::write, so it can be compared byte for byte with
// a saved file. The set puts the names in sorted order, while the queue keeps the order given.
std::string stateJSON(const std::set<std::string>& processed, const std::vector<QueuedReport>& queue) {
    // Starting from an explicit array makes an empty queue come out as []; a default json value
    // would be written as null.
    json items = json::array();
    for (const auto& q : queue)
        items.push_back(q);
    return ReportCoding::write(json{{"processed", processed}, {"queue", items}});
}

// The stream is a temporary that closes at the end of its statement, so the bytes are in the file
// before the caller goes on to load it.
void writeStateFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits and keeps the permissions with the set-ID and sticky bits.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The number is padded to four digits, as in Ferrovel-0042.ips, so that sorting by name is the
// same as sorting by number. The test of the name limit relies on this.
std::string entryName(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "Ferrovel-%04d.ips", n);
    return text;
}

// Loading is all or nothing for malformed input: one bad entry gives an empty state, not the
// readable remainder. Too long a queue is the exception, being cut to its first three reports.
TEST(DiagnosticsStateStore, LoadsWithinItsLimitsOrNothing) {
    const std::vector<QueuedReport> five = {queuedReport(1), queuedReport(2), queuedReport(3),
                                            queuedReport(4), queuedReport(5)};
    const std::set<std::string> names = {"Ferrovel-a.ips", "Ferrovel-b.hang"};
    const std::string valid = stateJSON(names, {queuedReport(1)});
    // A valid document padded with white space to the read limit, and one byte past it.
    const auto padded = [&](size_t size) { return valid + std::string(size - valid.size(), ' '); };
    json badQueue = json::parse(valid);
    badQueue["queue"][0].erase("consentedAt");
    json badName = json::parse(valid);
    badName["processed"].push_back(7);

    const struct {
        const char* what;
        // With nullopt the test writes no file at all, which differs from writing an empty one.
        std::optional<std::string> file;
        State expected;
    } cases[] = {
        {"five queued reports give the first three",
         stateJSON(names, five),
         {names, {five[0], five[1], five[2]}}},
        {"a file of exactly the limit", padded(4'194'304), {names, {queuedReport(1)}}},
        {"one byte over the limit", padded(4'194'305), {}},
        {"no file", std::nullopt, {}},
        {"no \"queue\" key", R"({"processed":["Ferrovel-a.ips"]})", {}},
        {"no \"processed\" key", R"({"queue":[]})", {}},
        {"not JSON", "{\"processed\":", {}},
        {"not an object", "[]", {}},
        {"a malformed queued report", badQueue.dump(), {}},
        {"a name that is not text", badName.dump(), {}},
        {"unknown keys beside both", R"({"processed":["x"],"queue":[],"v":2})", {{"x"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder folder;
        if (c.file)
            writeStateFile(folder.path() / "coordinatorState.json", *c.file);
        const State loaded = DiagnosticsStateStore::load(folder.path(), {});
        EXPECT_EQ(loaded, c.expected);
        if (c.file) {
            // Loading only reads: even contents it rejects or cuts short stay on disk byte for
            // byte.
            EXPECT_EQ(readFile(folder.path() / "coordinatorState.json"), *c.file)
                << "a load changed the file";
        }
    }
}

TEST(DiagnosticsStateStore, SavesTheDocumentThatLoadsBack) {
    testsupport::TemporaryFolder folder;
    // Report 2 comes before report 1 to show that the queue keeps its order and is not sorted by
    // date or ID.
    const std::vector<QueuedReport> queue = {queuedReport(2), queuedReport(1)};
    DiagnosticsStateStore::save({"Ferrovel-b.ips", "Ferrovel-a.ips"}, queue, folder.path(), {});
    const std::string written = readFile(folder.path() / "coordinatorState.json");
    EXPECT_EQ(written, stateJSON({"Ferrovel-a.ips", "Ferrovel-b.ips"}, queue));
    // The comparison above uses the same coder on both sides, so a change of format would pass it.
    // This literal text pins the key order and the lack of white space.
    EXPECT_TRUE(
        written.starts_with(R"({"processed":["Ferrovel-a.ips","Ferrovel-b.ips"],"queue":[{"consentedAt":)"))
        << written;
    EXPECT_EQ(DiagnosticsStateStore::load(folder.path(), {}),
              (State{{"Ferrovel-a.ips", "Ferrovel-b.ips"}, queue}));

    // A state that cannot be encoded leaves the old file as it was.
    QueuedReport broken = queuedReport(3);
    // 0xC3 begins a two-byte UTF-8 sequence that has no second byte here, so the text is not valid
    // UTF-8 and cannot be written as JSON.
    broken.envelope.userEmail = std::string("\xC3");
    DiagnosticsStateStore::save({"Ferrovel-c.ips"}, {broken}, folder.path(), {});
    EXPECT_EQ(readFile(folder.path() / "coordinatorState.json"), written);
}

TEST(DiagnosticsStateStore, KeepsFiveHundredNamesThoseInTheSpoolFirst) {
    // 800 handled names: the even ones' reports are still in the spool, dated by their number.
    std::set<std::string> processed;
    ReportListing spool;
    for (int n = 0; n < 800; ++n) {
        processed.insert(entryName(n));
        if (n % 2 == 0)
            spool.push_back({entryName(n), on(1'797'000'000 + n)});
    }
    // This name has the latest date but is not among the processed ones, so it must neither appear
    // in the result nor take up one of the 500 places.
    spool.push_back({"Ferrovel-unhandled.ips", on(1'797'999'999)});

    std::set<std::string> expected;
    for (int n = 0; n < 800; n += 2)
        expected.insert(entryName(n));  // 400 still in the spool
    // Counts down over the odd numbers from 799 to 601, which is 100 names. These have no entry in
    // the spool and so no date; their order can come only from the name.
    for (int n = 799; expected.size() < 500; n -= 2)
        expected.insert(entryName(n));  // then the newest 100 of the others
    EXPECT_EQ(DiagnosticsStateStore::keptProcessedNames(processed, spool), expected);

    // With more than 500 in the spool, the newest files win.
    ReportListing full;
    for (int n = 0; n < 800; ++n)
        full.push_back({entryName(n), on(1'797'000'000 + n)});
    std::set<std::string> newest500;
    // All 800 are now in the spool, so the dates decide and the 500 numbers from 300 to 799 stay.
    for (int n = 300; n < 800; ++n)
        newest500.insert(entryName(n));
    EXPECT_EQ(DiagnosticsStateStore::keptProcessedNames(processed, full), newest500);

    testsupport::TemporaryFolder folder;
    writeStateFile(folder.path() / "coordinatorState.json", stateJSON(processed, {}));
    EXPECT_EQ(DiagnosticsStateStore::load(folder.path(), spool).processed, expected);
    // The listing passed to save trims the names before they are written. The load that follows
    // gets an empty listing and still returns the same 500, so the file itself was already
    // trimmed.
    DiagnosticsStateStore::save(processed, {}, folder.path(), spool);
    EXPECT_EQ(DiagnosticsStateStore::load(folder.path(), {}).processed, expected);
}

TEST(DiagnosticsStateStore, SaveMakesTheFolderAndFilePrivate) {
    testsupport::TemporaryFolder root;
    const struct {
        const char* what;
        fs::path folder;
        mode_t before;  // 0: absent
    } cases[] = {
        {"an existing 0755 folder", root.path() / "open", 0755},
        {"missing parents", root.path() / "new" / "deeper" / "Diagnostics", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The modes are set with chmod because those given at creation depend on the process's
        // umask. Save has to tighten both the folder and a file that is already there.
        if (c.before) {
            fs::create_directories(c.folder);
            ::chmod(c.folder.c_str(), c.before);
            writeStateFile(c.folder / "coordinatorState.json", "old");
            ::chmod((c.folder / "coordinatorState.json").c_str(), 0644);
        }
        DiagnosticsStateStore::save({"Ferrovel-a.ips"}, {}, c.folder, {});
        EXPECT_EQ(modeOf(c.folder), 0700u);
        EXPECT_EQ(modeOf(c.folder / "coordinatorState.json"), 0600u);
        EXPECT_EQ(DiagnosticsStateStore::load(c.folder, {}).processed,
                  std::set<std::string>{"Ferrovel-a.ips"});
    }
    // The parents that save had to create are private as well, not just the last folder.
    EXPECT_EQ(modeOf(root.path() / "new"), 0700u);
    EXPECT_EQ(modeOf(root.path() / "new" / "deeper"), 0700u);

    // Neither helper changes what a symbolic link points at.
    const fs::path shared = root.path() / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    writeStateFile(shared / "file", "x");
    ::chmod((shared / "file").c_str(), 0644);
    fs::create_directory_symlink(shared, root.path() / "linkedFolder");
    fs::create_symlink(shared / "file", root.path() / "linkedFile");
    preparePrivateDirectory(root.path() / "linkedFolder");
    restrictToOwner(root.path() / "linkedFile");
    EXPECT_EQ(modeOf(shared), 0755u);
    EXPECT_EQ(modeOf(shared / "file"), 0644u);
    // The same helper does act on the real path, so the unchanged modes above come from the links
    // and not from a helper that does nothing.
    restrictToOwner(shared / "file");
    EXPECT_EQ(modeOf(shared / "file"), 0600u);
}

TEST(DiagnosticsStateStore, DiagnosticsFolderIsInTheApplicationsDataFolder) {
    testsupport::TemporaryFolder home;
    testsupport::ScopedEnv homeVariable("HOME", home.path().string());
    {
        testsupport::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
        EXPECT_EQ(DiagnosticsStateStore::defaultDirectory(),
                  home.path() / "data" / "ferrovel" / "Diagnostics");
        // Asking for the directory creates the application's own folder as private but leaves
        // Diagnostics uncreated.
        EXPECT_EQ(modeOf(home.path() / "data" / "ferrovel"), 0700u);
        EXPECT_FALSE(fs::exists(home.path() / "data" / "ferrovel" / "Diagnostics"));
    }
    {
        // A relative XDG_DATA_HOME is ignored, as the XDG rules require, and the default below
        // HOME is used.
        testsupport::ScopedEnv data("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(DiagnosticsStateStore::defaultDirectory(),
                  home.path() / ".local" / "share" / "ferrovel" / "Diagnostics");
    }
    {
        // A data folder open to others is not used.
        testsupport::ScopedEnv data("XDG_DATA_HOME", (home.path() / "open").string());
        fs::create_directories(home.path() / "open" / "ferrovel");
        ::chmod((home.path() / "open" / "ferrovel").c_str(), 0755);
        // The answer is no folder at all; it does not fall back to the one below HOME.
        EXPECT_EQ(DiagnosticsStateStore::defaultDirectory(), std::nullopt);
    }
}

TEST(DiagnosticsStateIO, LoadsAndSavesOnTheStateQueueResolvingTheFolderEachTime) {
    testsupport::TemporaryFolder root;
    platform::ManualDispatchQueueFactory queues;
    std::optional<fs::path> folder = root.path() / "Diagnostics";
    int resolved = 0;
    writeStateFile(root.path() / "spool" / "Ferrovel-kept.ips", "x");
    const auto io = DiagnosticsStateIO::make(
        queues,
        [&] {
            // The folder is captured by reference, so the test can take it away later, and the
            // counter shows how often it was asked for.
            ++resolved;
            return folder;
        },
        DiagnosticReportsSource(root.path() / "spool"));

    bool saved = false;
    io->saveState({"Ferrovel-kept.ips"}, {queuedReport(1)}, {queues.mainQueue(), [&] { saved = true; }});
    // Nothing has run yet: the save is only queued until the test runs the queues.
    EXPECT_FALSE(saved);
    EXPECT_EQ(queues.runUntilIdle(), 2u) << "one task on the state queue, one answer";
    EXPECT_TRUE(saved);
    EXPECT_TRUE(fs::exists(root.path() / "Diagnostics" / "coordinatorState.json"));

    std::optional<State> loaded;
    io->loadState({queues.mainQueue(), [&](State state) { loaded = std::move(state); }});
    queues.runUntilIdle();
    EXPECT_EQ(loaded, (State{{"Ferrovel-kept.ips"}, {queuedReport(1)}}));
    EXPECT_EQ(resolved, 2);

    // Without a folder nothing is read or written, and the answers still come.
    folder.reset();
    saved = false;
    io->saveState({"Ferrovel-other.ips"}, {}, {queues.mainQueue(), [&] { saved = true; }});
    // The variable still holds the state loaded before, so finding it empty afterwards proves that
    // this answer came.
    io->loadState({queues.mainQueue(), [&](State state) { loaded = std::move(state); }});
    queues.runUntilIdle();
    EXPECT_TRUE(saved);
    EXPECT_EQ(loaded, State{});
    // One lookup for each of the four operations, including the two that found no folder.
    EXPECT_EQ(resolved, 4);
}

}  // namespace
}  // namespace ferrovel
