// The application's side of crash reporting: the mode and install ID, the last sent report's file,
// the preview and the prompt's rules, and the runtime's launch, idle and consent decisions over a
// fake transport, manual queues and real temporary folders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/Diagnostics/CrashReportPreview.h"
#include "FerrovelApp/Diagnostics/CrashReportPromptViewModel.h"
#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"
#include "FerrovelApp/Diagnostics/DiagnosticsService.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/DiagnosticsRig.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Log/Logger.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

using diagnosticstest::sampleEnvelope;
using ferrovel::nanoseconds::second;
using DiagnosticsRuntimeTest = diagnosticstest::DiagnosticsRuntimeRig;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: a private folder reads 0700 and not 040700. If lstat fails, the expectation fails and
// the zeroed struct yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// ---- the mode and the install ID ------------------------------------------------------------------

TEST(DiagnosticsService, ModeReadsAskUnlessStoredExactly) {
    struct Case {
        std::optional<platform::DefaultsValue> stored;
        ReportMode expected;
    };
    // The match is exact in case and in type: "Never" with a capital and a stored boolean both
    // fall back to ask, so a damaged setting leads to a question and not to silent sending.
    const Case cases[] = {
        {std::nullopt, ReportMode::ask},
        {platform::DefaultsValue("ask"), ReportMode::ask},
        {platform::DefaultsValue("always"), ReportMode::always},
        {platform::DefaultsValue("never"), ReportMode::never},
        {platform::DefaultsValue("Never"), ReportMode::ask},
        {platform::DefaultsValue("sometimes"), ReportMode::ask},
        {platform::DefaultsValue(true), ReportMode::ask},
    };
    for (const Case& c : cases) {
        // A new store for each case, so no value carries over from the one before.
        platform::InMemoryDefaultsStore defaults;
        // The absent case leaves the key unset, which differs from storing an empty text.
        if (c.stored)
            defaults.set(SettingsKey::crashReportMode, *c.stored);
        EXPECT_EQ(DiagnosticsService::mode(defaults), c.expected);
    }
}

TEST(DiagnosticsService, SetModeStoresTheRawTextThenTellsObservers) {
    platform::InMemoryDefaultsStore defaults;
    platform::NotificationCenter notifications;
    std::vector<std::optional<std::string>> seen;
    // The observer reads the store from inside the callback, and that is what proves the order.
    // Were the notification posted before the write, the first reading would be empty and the
    // second would be "never".
    notifications.addObserver(ferrovelReportModeChanged, [&](const std::string&) {
        seen.push_back(defaults.stringForKey(SettingsKey::crashReportMode));
    });
    DiagnosticsService::setMode(ReportMode::never, defaults, &notifications);
    DiagnosticsService::setMode(ReportMode::always, defaults, &notifications);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"never", "always"}));
}

TEST(DiagnosticsService, InstallIDKeptWhenUsableElseReplacedByANewUUID) {
    // 2 + 124 + 2 = 128 characters: the surrounding spaces count towards the length, and a kept ID
    // comes back with them still in place.
    const std::string spaced128 = "  " + std::string(124, 'x') + "  ";
    // By scalars this would be 129 and by bytes 130, both over the limit, so keeping it shows that
    // the limit counts characters as a reader sees them.
    const std::string accented128 = std::string(127, 'a') + "e\xCC\x81";  // 128 characters, 130 bytes
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        bool kept;
    };
    // 128 is the longest length kept and 129 the first one replaced, so these cases pin both sides
    // of the boundary.
    const Case cases[] = {
        {"absent", std::nullopt, false},
        {"empty", "", false},
        {"spaces and line breaks only", "  \n\t ", false},
        {"129 characters", std::string(129, 'x'), false},
        {"128 characters with surrounding spaces", spaced128, true},
        {"128 characters, one of them two scalars", accented128, true},
        {"a short text", "mine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::InMemoryDefaultsStore defaults;
        if (c.stored)
            defaults.set(SettingsKey::reportInstallID, *c.stored);
        // This read can also write: an unusable or missing ID is replaced and the replacement is
        // stored.
        const std::string id = DiagnosticsService::installID(defaults);
        if (c.kept) {
            EXPECT_EQ(id, *c.stored);
        } else {
            // An assertion and not an expectation, because the next line dereferences the parsed
            // value.
            ASSERT_TRUE(UUID::parse(id)) << id;
            // Printing the parsed UUID again gives its canonical spelling, so equality fails on
            // lower case letters even though they would parse.
            EXPECT_EQ(id, UUID::parse(id)->uuidString()) << "upper case";
            EXPECT_EQ(defaults.stringForKey(SettingsKey::reportInstallID), id);
            // A second call must find the stored ID. If the first call had only returned a new
            // one, the two would differ.
            EXPECT_EQ(DiagnosticsService::installID(defaults), id) << "stored once";
        }
    }
    // A separate store for the reset: the ID made before it must not come back on the next read.
    platform::InMemoryDefaultsStore defaults;
    const std::string first = DiagnosticsService::installID(defaults);
    DiagnosticsService::resetInstallID(defaults);
    EXPECT_NE(DiagnosticsService::installID(defaults), first);
}

// ---- the last sent report -------------------------------------------------------------------------

TEST(LastSentReportStore, RecordsPrivatelyAndReadsBackOneEnvelope) {
    testsupport::TemporaryFolder root;
    const fs::path folder = root.path() / "Diagnostics";
    EXPECT_EQ(LastSentReportStore::load(folder), std::nullopt) << "no folder";
    fs::create_directories(folder);
    // Opened up on purpose: record has to tighten a folder that already exists to 0700, not just
    // create new ones privately.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(LastSentReportStore::load(folder), std::nullopt) << "empty folder";

    const ReportEnvelope envelope = sampleEnvelope();
    // record takes encoded bytes, while load decodes them, so the comparison below covers the
    // whole round trip.
    LastSentReportStore::record(ReportCoding::encode(envelope), folder);
    EXPECT_EQ(LastSentReportStore::load(folder), envelope);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "lastSentReport.json"), 0600u);

    // Not an envelope, then one a byte over the limit (valid JSON padded with spaces).
    LastSentReportStore::record("{\"hello\": 1}", folder);
    // record stores what it is given without judging it; load is where a valid JSON document that
    // is no envelope turns into nothing.
    EXPECT_EQ(LastSentReportStore::load(folder), std::nullopt);
    const std::string encoded = ReportCoding::encode(envelope);
    // Fills the file up to exactly maxFileBytes. Spaces after a JSON document do not change its
    // meaning, so the size alone decides whether it is read.
    std::string padded = encoded + std::string(LastSentReportStore::maxFileBytes - encoded.size(), ' ');
    LastSentReportStore::record(padded, folder);
    EXPECT_EQ(LastSentReportStore::load(folder), envelope) << "exactly the limit is read";
    // One more space is the smallest file over the limit. The earlier readable report is gone by
    // then, as record has replaced it.
    LastSentReportStore::record(padded + " ", folder);
    EXPECT_EQ(LastSentReportStore::load(folder), std::nullopt) << "1,065,537 bytes";
}

TEST(LastSentReportStore, AFailedWriteKeepsTheEarlierFile) {
    testsupport::TemporaryFolder root;
    const fs::path folder = root.path() / "Diagnostics";
    const ReportEnvelope first = sampleEnvelope("first");
    LastSentReportStore::record(ReportCoding::encode(first), folder);
    ReportEnvelope second = sampleEnvelope("second");
    // 100,000 characters of log, well over the 16,384 bytes allowed below, while the first report
    // is small and was written before the limit applied.
    second.log = HarvestedLog::text(std::string(100'000, 'x'));
    // The file system refuses the larger file part-way (as a full disk would), whoever runs the test.
    rlimit before{};
    // Asserted, because this saved value is what the limit is put back to afterwards.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write call returns an error, which is the case under test.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Lowers the soft limit alone. A process may raise that again up to its hard limit without
    // privileges, so restoring it works for an ordinary user.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so it and the signal handler are put back right after
    // this call, before the checks run.
    LastSentReportStore::record(ReportCoding::encode(second), folder);
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    // The first report still loads, so the refused write did not reach the file that load reads.
    EXPECT_EQ(LastSentReportStore::load(folder), first);
    // Lists the folder's whole content, so a partly written file left under another name would
    // show up here.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"lastSentReport.json"})) << "no temporary file left";
}

TEST(LastSentReportStore, TwoThreadsRecordingLeaveOneWholeEnvelope) {
    testsupport::TemporaryFolder root;
    const fs::path folder = root.path() / "Diagnostics";
    ReportEnvelope a = sampleEnvelope("a");
    // The two logs differ in letter and in length, so a file mixed from both writes could equal
    // neither envelope.
    a.log = HarvestedLog::text(std::string(200'000, 'a'));
    ReportEnvelope b = sampleEnvelope("b");
    b.log = HarvestedLog::text(std::string(150'000, 'b'));
    const std::string bytesA = ReportCoding::encode(a);
    const std::string bytesB = ReportCoding::encode(b);
    // Both threads spin on this flag, so their writes overlap instead of the first thread
    // finishing before the second has started.
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    // A thread may read back the other one's report, so either envelope is accepted. A missing or
    // undecodable file counts as torn, since a reader must find a whole report at every moment
    // once one has been recorded.
    auto writer = [&](const std::string& bytes) {
        while (!go.load()) {
        }
        for (int i = 0; i < 20; ++i) {
            LastSentReportStore::record(bytes, folder);
            const auto loaded = LastSentReportStore::load(folder);
            if (!loaded || (*loaded != a && *loaded != b))
                ++torn;
        }
    };
    // The thread gets its own copy of the bytes, but the lambda refers to locals of this test, so
    // both threads are joined before those go out of scope.
    std::thread first(writer, bytesA);
    std::thread second(writer, bytesB);
    go = true;
    first.join();
    second.join();
    EXPECT_EQ(torn.load(), 0);
    // Which thread wrote last is not fixed, so either report may remain, but it has to be whole.
    const auto last = LastSentReportStore::load(folder);
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last == a || *last == b);
}

// ---- the preview ----------------------------------------------------------------------------------

// The preview a person reads: fields in the document's order, texts as their own characters.
TEST(CrashReportPreview, TheReadableTextUnescapesTextsAndIndentsNestedFields) {
    const std::string document =
        R"({"schemaVersion":1,"kind":"crash","crashText":"Thread 0:\n  frame \"main\"\n","locale":"de_CH \u00e9",)"
        R"("log":{"truncated":"a\tb"},"tags":["x",2],"empty":{}})";
    EXPECT_EQ(CrashReportPreview::readableText(document),
              "schemaVersion: 1\n"
              "kind: crash\n"
              "crashText:\n"
              "  Thread 0:\n"
              "    frame \"main\"\n"
              "locale: de_CH \u00e9\n"
              "log:\n"
              "  truncated: a\tb\n"
              "tags:\n"
              "  - x\n"
              "  - 2\n"
              "empty: {}\n");
    // Text that does not parse is returned as it came, so something can still be shown.
    EXPECT_EQ(CrashReportPreview::readableText("not a document"), "not a document");
    EXPECT_EQ(CrashReportPreview::readableText(""), "");
}

TEST(CrashReportPreview, ALongLogIsShownByItsLast20000CharactersOnly) {
    const std::string cluster = "e\xCC\x81";  // one character, two scalars
    struct Case {
        const char* what;
        HarvestedLog log;
        bool truncated;
    };
    const Case cases[] = {
        {"20,000 characters", HarvestedLog::text(std::string(20'000, 'x')), false},
        {"20,001 characters", HarvestedLog::text("y" + std::string(20'000, 'x')), true},
        {"20,001 clusters of two scalars", HarvestedLog::truncated([&] {
             // Builds 20,001 clusters of three bytes, 60,003 bytes in all. The right tail is
             // 20,000 clusters, or 60,000 bytes. A cut by bytes or by scalars would keep fewer
             // characters and could split a letter from its accent.
             std::string text;
             for (int i = 0; i < 20'001; ++i)
                 text += cluster;
             return text;
         }()),
         true},
        {"unavailable", HarvestedLog::unavailable(LogUnavailableReason::notAttempted), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportEnvelope envelope = sampleEnvelope();
        envelope.log = c.log;
        // A copy to compare with afterwards: shortening is for display, and the envelope that may
        // still be sent has to keep its full log.
        const ReportEnvelope before = envelope;
        const CrashReportPreview::Display shown = CrashReportPreview::displayText(envelope);
        EXPECT_EQ(shown.isTruncated, c.truncated);
        EXPECT_EQ(envelope, before) << "the envelope itself is not changed";
        // The shown text must itself decode as an envelope, so shortening the log may not break
        // the document around it.
        const ReportEnvelope decoded = ReportCoding::decode(shown.text);
        if (!c.truncated) {
            // Without a cut, the display is byte for byte what encoding the envelope gives.
            EXPECT_EQ(shown.text, ReportCoding::encode(envelope));
            continue;
        }
        // The shown log is marked as truncated even where the envelope held a plain text log, as
        // in the 20,001 character case.
        ASSERT_EQ(decoded.log.kind(), HarvestedLog::Kind::truncated);
        // Has a text here, because the case with an unavailable log has already left through the
        // continue above.
        const std::string& full = *envelope.log.logText();
        // Takes as many bytes from the end of the full log as the shown log has, so equality means
        // that the end was kept and the beginning dropped.
        EXPECT_EQ(*decoded.log.logText(), full.substr(full.size() - decoded.log.logText()->size()));
        EXPECT_EQ(UnicodeText::characterCount(*decoded.log.logText()), 20'000u);
    }
}

// ---- the prompt's rules ---------------------------------------------------------------------------

struct PromptRig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::DispatchQueue> worker = queues.makeQueue("preview");
    // One entry for each time a preview is worked out, which lets a test count the refreshes.
    std::vector<ReportEnvelope> computedFor;
    std::vector<ReportEnvelope> sent;

    // The callbacks capture this rig, so it has to outlive the model; the tests declare the rig
    // first.
    std::unique_ptr<CrashReportPromptViewModel> make(std::optional<ReportEnvelope> envelope) {
        CrashReportPromptViewModel::Dependencies deps;
        deps.mainQueue = queues.mainQueue();
        deps.worker = worker;
        // Hands the envelope back unchanged, so the preview can be compared directly with the
        // model's final envelope.
        deps.asSent = [this](ReportEnvelope e) {
            computedFor.push_back(e);
            return e;
        };
        deps.onSend = [this](ReportEnvelope e) { sent.push_back(std::move(e)); };
        return std::make_unique<CrashReportPromptViewModel>(std::move(envelope), std::move(deps));
    }
};

TEST(CrashReportPromptViewModel, FinalEnvelopeTrimsWhatWasTypedAndLeavesTheRest) {
    PromptRig rig;
    // Without an envelope the model is gathering: text can be typed, but there is nothing to send
    // yet.
    auto model = rig.make(std::nullopt);
    EXPECT_TRUE(model->isLoading());
    model->setUserDescription("typed early");
    EXPECT_EQ(model->finalEnvelope(), std::nullopt);
    model->send();
    EXPECT_TRUE(rig.sent.empty()) << "no envelope, no send";

    ReportEnvelope arrived = sampleEnvelope();
    arrived.userDescription = "from the report";
    arrived.userEmail = "a@example.org";
    // The arriving report overwrites both fields, including the text typed while gathering.
    model->setEnvelope(arrived);
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->userDescription(), "from the report") << "what was typed is replaced";
    EXPECT_EQ(model->userEmail(), "a@example.org");

    struct Case {
        const char* description;
        const char* email;
        std::optional<std::string> sentDescription;
        std::optional<std::string> sentEmail;
    };
    // White space is cut at the ends and kept inside, so "  anna @ home \n" becomes "anna @ home".
    // A text of nothing but white space becomes absent, not empty. The address is not checked for
    // its form.
    const Case cases[] = {
        {"  \n \r\n ", "", std::nullopt, std::nullopt},
        {" it froze \n", "  anna @ home \n", "it froze", "anna @ home"},
        {"x", "not an address", "x", "not an address"},
    };
    for (const Case& c : cases) {
        model->setUserDescription(QString::fromUtf8(c.description));
        model->setUserEmail(QString::fromUtf8(c.email));
        const auto final = model->finalEnvelope();
        ASSERT_TRUE(final);
        EXPECT_EQ(final->userDescription, c.sentDescription);
        EXPECT_EQ(final->userEmail, c.sentEmail);
        // Puts the two typed fields back to their arrived values, so one comparison covers the
        // rest of the envelope.
        ReportEnvelope rest = *final;
        rest.userDescription = arrived.userDescription;
        rest.userEmail = arrived.userEmail;
        EXPECT_EQ(rest, arrived) << "nothing else changes";
    }
    // The fields still hold the last case, so what is sent carries the description "x".
    model->send();
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], *model->finalEnvelope());
}

TEST(CrashReportPromptViewModel, TypingRestartsTheWaitAndOnlyTheLastTextIsPreviewed) {
    PromptRig rig;
    auto model = rig.make(sampleEnvelope());
    model->setUserDescription("a");
    // A full second is well past the 0.3 s wait, so a refresh would have happened here had typing
    // started one.
    rig.queues.advance(second);
    EXPECT_FALSE(model->hasPreview()) << "no refresh while the preview is closed";
    EXPECT_TRUE(rig.computedFor.empty());

    model->setShowingPreview(true);
    // Texts arrive 200 ms apart, less than the wait. Counted from the opening they come at 200,
    // 400 and 600 ms, so the last wait ends at 900 ms.
    for (const char* text : {"ab", "abc", "abcd"}) {
        rig.queues.advance(200'000'000);
        model->setUserDescription(text);
    }
    // Reaches 899 ms, one millisecond short of that end.
    rig.queues.advance(299'000'000);
    EXPECT_TRUE(rig.computedFor.empty()) << "each keystroke restarted the 0.3 s wait";
    rig.queues.advance(1'000'000);
    // Lets the worker compute and the result return to the main queue, which advancing the time
    // alone need not finish.
    rig.queues.runUntilIdle();
    ASSERT_EQ(rig.computedFor.size(), 1u);
    EXPECT_EQ(rig.computedFor[0].userDescription, "abcd");
    ASSERT_TRUE(model->hasPreview());
    // The preview is the readable form of the encoded final envelope, so it follows the same
    // trimming as the send.
    EXPECT_EQ(model->previewText().toStdString(),
              CrashReportPreview::readableText(ReportCoding::encode(*model->finalEnvelope())));

    // Closing and opening again does not recompute an unchanged preview.
    model->setShowingPreview(false);
    // The text is still "abcd", so the finished preview can be shown again without another call to
    // asSent.
    model->setShowingPreview(true);
    rig.queues.advance(second);
    EXPECT_EQ(rig.computedFor.size(), 1u);
}

// ---- the runtime ----------------------------------------------------------------------------------

TEST_F(DiagnosticsRuntimeTest, NeverAtLaunchOnlyEmptiesTheStoredQueue) {
    // Stored before the runtime exists, so the launch has to read the mode from the defaults and
    // no change notification helps it.
    setMode(ReportMode::never);
    makeRuntime()->startAfterLaunch();
    // Twice the five seconds after which a launch in ask mode would scan.
    queues->advance(10 * second);
    EXPECT_FALSE(stateFileExists()) << "nothing stored, nothing written";

    const QueuedReport queued{sampleEnvelope("queued"), ReportDate(std::chrono::seconds(1)),
                              ReportDate(std::chrono::seconds(1))};
    // Puts one handled file name and one waiting report on disk, as an earlier run would have left
    // them.
    DiagnosticsStateStore::save({"Ferrovel-old.ips"}, {queued}, folder(), {});
    writeSpoolReport();
    // Dropped before the next one is made, so two runtimes do not work on the same state folder.
    runtime.reset();
    makeRuntime()->startAfterLaunch();
    queues->advance(10 * second);
    // The queue is emptied but the handled names stay, so old reports are not taken for new ones.
    // The new spool file's name is missing, which shows that the folder was not scanned.
    EXPECT_EQ(storedState(), (DiagnosticsStateStore::State{{"Ferrovel-old.ips"}, {}}));
    EXPECT_FALSE(runtime->hasIdleTimer());
    EXPECT_TRUE(transport->sent().empty()) << "no drain, no scan";
    EXPECT_TRUE(presented.empty());
}

TEST_F(DiagnosticsRuntimeTest, AskOpensThePromptForASpoolReportFiveSecondsAfterLaunch) {
    writeSpoolReport();
    makeRuntime()->startAfterLaunch();
    EXPECT_TRUE(runtime->hasIdleTimer());
    // One nanosecond before the scan is due, so the two steps together pin the delay to exactly
    // five seconds.
    queues->advance(5 * second - 1);
    EXPECT_TRUE(presented.empty());
    queues->advance(1);
    queues->runUntilIdle();
    ASSERT_EQ(presented.size(), 1u);
    ASSERT_TRUE(presented[0]);
    EXPECT_EQ(presented[0]->kind, ReportKind::crash);
    EXPECT_TRUE(presented[0]->signature.has_value());
    // The spool file's path holds the user name. It is already gone here, before the person is
    // asked, so the prompt shows redacted text.
    EXPECT_EQ(presented[0]->crashText->find("zelda-quinn"), std::string::npos) << *presented[0]->crashText;
    EXPECT_TRUE(transport->sent().empty()) << "ask sends nothing on its own";
    // The file counts as handled once it has been found, before the user answers. A prompt closed
    // without an answer is therefore not repeated for the same file.
    EXPECT_EQ(storedState().processed, (std::set<std::string>{"Ferrovel-2026-12-13-150000.ips"}));

    // What the user approves goes, to the address read at the send.
    defaults->set(DiagnosticsRuntime::reportBaseURLKey, "https://elsewhere.example.invalid");
    // The address was changed after the runtime was made, so a value remembered at launch would
    // send to the wrong place.
    runtime->send(*presented[0]);
    queues->runUntilIdle();
    ASSERT_EQ(transport->sent().size(), 1u);
    EXPECT_EQ(transport->bases(), (std::vector<std::string>{"https://elsewhere.example.invalid"}));
    // Opened as binary, so the comparison is of plain bytes.
    std::ifstream recorded(folder() / "lastSentReport.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(recorded), {}),
              ReportCoding::encode(transport->sent()[0]))
        << "the very bytes that were sent";
}

TEST_F(DiagnosticsRuntimeTest, AlwaysSubmitsAFoundReportWithoutAPromptAndWritesTheState) {
    setMode(ReportMode::always);
    writeSpoolReport();
    // Set before the launch, so the very first attempt fails and the report has to be kept.
    transport->answer(SendOutcome::transportFailure);
    makeRuntime()->startAfterLaunch();
    queues->advance(5 * second);
    queues->runUntilIdle();
    EXPECT_TRUE(presented.empty());
    ASSERT_EQ(transport->sent().size(), 1u);
    EXPECT_EQ(transport->sent()[0].kind, ReportKind::crash);
    // Reads the file on disk, so the queued report has been saved and would outlast the process.
    const auto state = storedState();
    ASSERT_EQ(state.queue.size(), 1u) << "the failed send is queued, and the state written after the submit";
    EXPECT_EQ(state.queue[0].envelope.reportID, transport->sent()[0].reportID);

    // The idle drain retries it every 6 hours, but not during a control session.
    transport->answer(SendOutcome::sent);
    // An active control session holds the drain back: a whole interval passes with the count still
    // at 1.
    runtime->gate()->setControlSessionActive(true);
    queues->advance(DiagnosticsRuntime::idleIntervalNanos);
    EXPECT_EQ(transport->sent().size(), 1u);
    runtime->gate()->setControlSessionActive(false);
    // The timer has kept running, so the next interval after the session ends brings the retry.
    queues->advance(DiagnosticsRuntime::idleIntervalNanos);
    queues->runUntilIdle();
    // The failed first attempt and the retry make two. The delivered report then leaves the stored
    // queue.
    EXPECT_EQ(transport->sent().size(), 2u);
    EXPECT_TRUE(storedState().queue.empty());
}

TEST_F(DiagnosticsRuntimeTest, ABugReportInAlwaysIsShownAndSentOnlyOnSend) {
    setMode(ReportMode::always);
    // Called without startAfterLaunch: a report the user asks for does not depend on the launch
    // steps.
    makeRuntime()->reportABug();
    queues->runUntilIdle();
    // An empty envelope opens the prompt at once, and the gathered report follows in a second
    // call.
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_EQ(presented[0], std::nullopt) << "the prompt opens gathering";
    ASSERT_TRUE(presented[1]);
    EXPECT_EQ(presented[1]->kind, ReportKind::userReport);
    // Mode always covers reports that are found, not one the user is still writing.
    EXPECT_TRUE(transport->sent().empty());
    runtime->send(*presented[1]);
    queues->runUntilIdle();
    EXPECT_EQ(transport->sent().size(), 1u);
}

TEST_F(DiagnosticsRuntimeTest, ModeChangesStopAndStartTheTimerAndClearTheQueueButNeverScan) {
    // A rate-limited report stays queued, which gives the mode change below something to clear.
    transport->answer(SendOutcome::rateLimited);
    makeRuntime();
    EXPECT_FALSE(runtime->hasIdleTimer()) << "none before the launch";
    runtime->send(sampleEnvelope("queued"));
    queues->runUntilIdle();
    ASSERT_EQ(storedState().queue.size(), 1u);

    // No mode is stored yet and an absent one reads as ask, so here it is the notification that
    // starts the timer, not a different value.
    setMode(ReportMode::ask);
    queues->runUntilIdle();
    EXPECT_TRUE(runtime->hasIdleTimer());
    setMode(ReportMode::never);
    queues->runUntilIdle();
    EXPECT_FALSE(runtime->hasIdleTimer());
    EXPECT_TRUE(storedState().queue.empty());

    // Waiting in the spool before the mode returns to ask, so a scan started by that change would
    // find it.
    writeSpoolReport();
    setMode(ReportMode::ask);
    // Longer than the launch delay, so a scan merely postponed by five seconds would show up as
    // well.
    queues->advance(10 * second);
    EXPECT_TRUE(runtime->hasIdleTimer());
    EXPECT_TRUE(presented.empty()) << "a mode change never scans";
    // Still the one send from the beginning: turning the mode off and on again did not resend the
    // report.
    EXPECT_EQ(transport->sent().size(), 1u);
}

TEST_F(DiagnosticsRuntimeTest, APinStoreThatNeverAnswersRedactsWithoutPeersAndSaysSo) {
    // Set before the runtime can read the store, so its first read blocks.
    pins->released = false;
    // Takes the place of the rig's 3000 ms, so the call below gives up sooner.
    makeRuntime(50ms);
    // Has to exist before the names are asked for, or the message would be logged uncaptured.
    platform::LogCapture log;
    const auto names = runtime->machineNames();
    // The host name does not come from the pin store, so it is still redacted; "Bobs Laptop" is
    // what is missing.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeldas Workstation"}));
    EXPECT_TRUE(log.contains("redacting this report with no peer names/IDs"))
        << ::testing::PrintToString(log.lines());
    // Lets the blocked read return, so it does not outlast the test.
    pins->release();
}

TEST_F(DiagnosticsRuntimeTest, TwoRedactionsWithinFiveSecondsReadThePinStoreOnce) {
    // One usable name from each source. In the dictionary just "A" counts: a number and an empty
    // text are skipped, as an empty name could not be searched for.
    defaults->set(SettingsKey::broadcastDisplayName, "Zed");
    defaults->set(LastAdvertisedPeerNameStore::key,
                  platform::DefaultsValue::Dictionary{{"A", platform::DefaultsValue("Carols iMac")},
                                                      {"B", platform::DefaultsValue(int64_t{7})},
                                                      {"C", platform::DefaultsValue("")}});
    makeRuntime();
    EXPECT_EQ(runtime->machineNames(),
              (std::vector<std::string>{"Zeldas Workstation", "Zed", "Bobs Laptop", "Carols iMac"}));
    // Four seconds after the read, so the peer ID below comes from the read that machineNames
    // made; both calls share one result.
    clock->advance(4 * second);
    EXPECT_EQ(runtime->machineIDs(), (std::vector<std::string>{"4C4C4544-0037-3010-8052-B4C04F4B4E32",
                                                               "C0FFEE00-1111-2222-3333-444455556666"}));
    EXPECT_EQ(pins->reads, 1);
    // Six seconds after the read but two after the last use. The second read shows that the age
    // counts from the read, so frequent use cannot keep an old peer list alive.
    clock->advance(2 * second);
    runtime->machineIDs();
    EXPECT_EQ(pins->reads, 2);
}

}  // namespace
}  // namespace ferrovel
