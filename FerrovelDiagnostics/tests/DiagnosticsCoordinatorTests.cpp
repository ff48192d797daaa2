/*
 * Exercises the diagnostics coordinator from scanning a spool folder through building, redacting,
 * sending, queueing and restoring reports. Most tests build a CoordinatorRig, whose fake
 * transport, settable clock and hand-run queues make a whole asynchronous exchange finish inside
 * one call on the test thread. Files written to the temporary folder go in, and the tests judge
 * the envelopes handed to the transport, the queue snapshot and the bytes kept by the Recorder.
 * The last test swaps in live queues, HTTPS against a local service and a state file, and so has
 * to wait for its answers with a time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "FerrovelDiagnostics/Coordinator/DiagnosticsCoordinator.h"
#include "FerrovelDiagnostics/Coordinator/ReportMode.h"
#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Signature/ReportSignature.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"
#include "FerrovelDiagnostics/tests/ReportServer.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Log/Logger.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
// The pack lets one alias serve both shapes: Completion<T> delivers a value, and Completion<>
// merely signals that the operation is over.
template <typename... T>
using Completion = DiagnosticsCoordinator::Completion<T...>;

ReportDate at(int64_t seconds) {
    return ReportDate(std::chrono::seconds(seconds));
}

// 2026-12-13T16:00:00Z, the hour the test reports were written.
constexpr int64_t t0 = 1'797'177'600;
// Seconds, like t0, so the two can be added and multiplied freely: 7 * day is 604,800.
constexpr int64_t day = 86'400;

// These private values go both into the fixture texts and into the environment that tells the
// coordinator what to hide. A value changed in just one of the two places would no longer be
// redacted, and the checks would fail.
const std::string homePath = "/home/anna";
const std::string userName = "anna";
const std::string thisMac = "Annas-Workstation";
const std::string otherMac = "Bobs Laptop";
const std::string machineID = "4C4C4544-0037-3010-8052-B4C04F4B4E32";

// A crash report as the application files it: a header line, then the JSON body. The crashing image
// is named after the user, so redacting first would change the signature.
std::string crashReport(bool withHeader = true) {
    // The triggered thread's frames point into usedImages by index, so its top frame (imageIndex
    // 0) lands in the image that bears the user name. That ties the signature to a redactable
    // word, which the scan test relies on.
    const json body = {
        {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
        {"usedImages", json::array({{{"name", userName}}, {{"name", "Ferrovel"}}})},
        {"threads", json::array({{{"triggered", true},
                                  {"frames", json::array({{{"imageIndex", 0}, {"imageOffset", 4242}},
                                                          {{"imageIndex", 1}, {"imageOffset", 17}}})}}})},
        {"procPath", homePath + "/.local/bin/ferrovel"},
        {"hostName", thisMac},
        {"peer", otherMac},
        {"machineID", machineID},
    };
    // Without the header the first line is plain text that holds no version or build, so an
    // envelope made from it has to take both from the environment (9.9.9 and 999).
    const std::string header =
        withHeader ? R"({"app_name":"Ferrovel","app_version":"2.4.1","build_version":"241","bug_type":"309"})"
                   : "Ferrovel hang report";
    return header + "\n" + body.dump(2) + "\n";
}

// An existing file is replaced. The stream is a temporary, so it is flushed and closed when the
// statement ends; setModified can then stamp the file without a late write moving the time again.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets access and modification time alike, to whole seconds. A failed ASSERT in a helper leaves
// just the helper, so the calling test is marked as failed but runs on.
void setModified(const fs::path& path, int64_t seconds) {
    const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A line of the application's log store, stamped at the given second.
std::string storeLine(int64_t seconds, const std::string& message) {
    // Formatted in UTC to match the Z in the line, whatever time zone the machine is set to. For
    // example, t0 gives 2026-12-13T16:00:00.000Z.
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(stamp) + ".000Z info [app.ferrovel.app:session] " + message + "\n";
}

// Delivers what it is told to, in order (sent once the script runs out), and keeps what it was given.
class FakeTransport final : public ReportTransport {
public:
    // Recording the envelope and choosing the outcome happen under the lock, but the hook runs
    // after it is released. The mutex is not recursive, so a hook that used this transport with
    // the lock still held would block.
    SendOutcome send(const ReportEnvelope& envelope, const std::string& baseURL) override {
        std::function<void()> hook;
        SendOutcome outcome = SendOutcome::sent;
        {
            std::lock_guard guard(lock_);
            sent_.push_back(envelope);
            bases_.push_back(baseURL);
            // A report with a fixed answer does not use up a script entry, so script() and
            // answer() can be combined without shifting the outcomes meant for other reports.
            if (!script_.empty() && !byReport_.contains(envelope.reportID)) {
                outcome = script_.front();
                script_.erase(script_.begin());
            }
            if (const auto fixed = byReport_.find(envelope.reportID); fixed != byReport_.end())
                outcome = fixed->second;
            // Emptying the member while taking the hook out is what makes it run once: a send
            // started from within the hook finds nothing left to run.
            hook = std::exchange(duringNextSend_, nullptr);
        }
        if (hook)
            hook();
        return outcome;
    }
    // Replaces whatever is left of an earlier script rather than adding to it.
    void script(std::vector<SendOutcome> outcomes) {
        std::lock_guard guard(lock_);
        script_ = std::move(outcomes);
    }
    // Every send of this report gets the outcome.
    void answer(const std::string& reportID, SendOutcome outcome) {
        std::lock_guard guard(lock_);
        byReport_[reportID] = outcome;
    }
    // Runs once, inside the next send.
    void duringNextSend(std::function<void()> hook) {
        std::lock_guard guard(lock_);
        duringNextSend_ = std::move(hook);
    }
    // Returns a copy made under the lock, so a test can walk through it while later sends add to
    // the original.
    std::vector<ReportEnvelope> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::vector<std::string> bases() const {
        std::lock_guard guard(lock_);
        return bases_;
    }

private:
    mutable std::mutex lock_;
    std::vector<SendOutcome> script_;
    std::map<std::string, SendOutcome> byReport_;
    std::vector<ReportEnvelope> sent_;
    std::vector<std::string> bases_;
    std::function<void()> duringNextSend_;
};

// The manual factory, counting the tasks of the coordinator's work queue and running a hook before each.
class WatchingFactory final : public platform::DispatchQueueFactory {
public:
    // Just the queue with the coordinator's work label is wrapped. Tasks on other queues, the main
    // queue among them, are neither counted nor preceded by the hook.
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        auto queue = manual.makeQueue(label);
        if (label != DiagnosticsCoordinator::workLabel)
            return queue;
        return std::make_shared<Watched>(std::move(queue), *this);
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return manual.mainQueue(); }
    bool isMainThread() const override { return manual.isMainThread(); }
    std::shared_ptr<platform::Clock> clock() override { return manual.clock(); }

    // Public so that a test can run the queues by hand. Tasks handed to it wait until runUntilIdle
    // is called.
    platform::ManualDispatchQueueFactory manual;
    // Counts tasks as they run, not as they are enqueued, and just those that came through async.
    // Work passed to sync, asyncAfter or a timer goes straight to the inner queue.
    int workTasks = 0;
    std::function<void()> beforeWork;

private:
    class Watched final : public platform::DispatchQueue {
    public:
        Watched(std::shared_ptr<platform::DispatchQueue> inner, WatchingFactory& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        const std::string& label() const override { return inner_->label(); }
        void async(platform::DispatchTask task) override {
            // The wrapper task refers to the factory itself, so the factory must outlive the tasks
            // still waiting. The hook comes before the task so that a test can change the world
            // between the moment work is enqueued and the moment it starts.
            inner_->async([&owner = owner_, task = std::move(task)] {
                ++owner.workTasks;
                if (owner.beforeWork)
                    owner.beforeWork();
                task();
            });
        }
        void sync(const platform::DispatchTask& task) override { inner_->sync(task); }
        void asyncAfter(uint64_t delayNanos, platform::DispatchTask task) override {
            inner_->asyncAfter(delayNanos, std::move(task));
        }
        std::shared_ptr<platform::DispatchTimer> makeTimer(uint64_t initial, uint64_t interval,
                                                           uint64_t leeway,
                                                           platform::DispatchTask handler) override {
            return inner_->makeTimer(initial, interval, leeway, std::move(handler));
        }
        bool isCurrent() const override { return inner_->isCurrent(); }

    private:
        std::shared_ptr<platform::DispatchQueue> inner_;
        WatchingFactory& owner_;
    };
};

// What the test environment records of the coordinator's calls into it.
struct Recorder {
    // Guards lastSent alone; the two counters are atomic. This matters in the live test, where the
    // coordinator calls in from other threads than the one that reads the record.
    std::mutex lock;
    // Grows by one entry per recorded report instead of keeping the latest, so tests can check how
    // many reports were recorded and in what order.
    std::vector<std::string> lastSent;
    std::atomic<int> reportIDs{0};
    std::atomic<int64_t> clock{t0};
    std::vector<std::string> recorded() {
        std::lock_guard guard(lock);
        return lastSent;
    }
};

// The values are given by position, so their order must follow DiagnosticsEnvironment. Neighbours
// of the same type, such as version and build, would swap without a compile error. The lambdas
// share ownership of the recorder, which therefore lives as long as any copy of the environment.
DiagnosticsEnvironment testEnvironment(const fs::path& root, std::shared_ptr<ReportTransport> transport,
                                       std::shared_ptr<DiagnosticsActivityGate> gate, std::string baseURL,
                                       std::shared_ptr<Recorder> recorder) {
    return DiagnosticsEnvironment{
        DiagnosticReportsSource(root / "spool"),
        UnifiedLogHarvester(root / "log" / "ferrovel.log"),
        homePath,
        userName,
        [] {
            return std::vector<std::string>{thisMac, otherMac};
        },
        [] { return std::vector<std::string>{machineID}; },
        std::move(transport),
        std::move(gate),
        [baseURL] { return baseURL; },
        [] { return std::string("0F0E0D0C-0B0A-4908-8706-050403020100"); },
        "9.9.9",
        "999",
        Channel::dev,
        "Debian 12",
        "pc",
        "de_CH",
        [recorder] { return "report-" + std::to_string(++recorder->reportIDs); },
        [recorder] { return at(recorder->clock.load()); },
        [recorder](const std::string& bytes) {
            std::lock_guard guard(recorder->lock);
            recorder->lastSent.push_back(bytes);
        },
    };
}

// A coordinator on the manual queues, a fake transport and a spool in a temporary folder.
class CoordinatorRig {
public:
    // The coordinator is built from folder, transport, gate, recorder and queues. Members are
    // initialised in the order they are declared, not the order written here, so coordinator has
    // to remain the last one declared.
    CoordinatorRig()
        : coordinator(DiagnosticsCoordinator::make(
              testEnvironment(folder.path(), transport, gate, "https://reports.example/v1", recorder),
              queues)) {}

    fs::path spool() const { return folder.path() / "spool"; }
    // The time is set after the write, because writing would reset it. Tests keep it in step with
    // the stamp in the file name: 150000 goes with t0 - 3600, which is 15:00 UTC.
    void writeReport(const std::string& name, const std::string& text, int64_t modified) {
        writeFile(spool() / name, text);
        setModified(spool() / name, modified);
    }
    void writeLog(const std::string& lines) { writeFile(folder.path() / "log" / "ferrovel.log", lines); }
    // Affects later readings of the clock. Envelopes already built and reports already queued keep
    // their dates.
    void setClock(int64_t seconds) { recorder->clock = seconds; }

    // Calls the operation with a completion on the main queue, runs the queues dry and returns the answer.
    template <typename T>
    T ask(const std::function<void(Completion<T>)>& call) {
        // The outer optional separates an operation that gave no answer from one that answered
        // with an empty value, as scan may. The lambda writes to this local, so the answer has to
        // arrive while runUntilIdle is running.
        std::optional<T> answer;
        call({queues.mainQueue(), [&answer](T value) { answer = std::move(value); }});
        queues.manual.runUntilIdle();
        EXPECT_TRUE(answer.has_value()) << "no answer";
        // With no answer the test has already been marked as failed; an empty T lets it carry on
        // instead of reading an empty optional, and requires T to be default constructible.
        return answer ? std::move(*answer) : T{};
    }
    void run(const std::function<void(Completion<>)>& call) {
        bool done = false;
        call({queues.mainQueue(), [&done] { done = true; }});
        queues.manual.runUntilIdle();
        EXPECT_TRUE(done) << "no answer";
    }

    // The names passed in are added to the set the coordinator keeps. Scanning again with the
    // empty default therefore does not bring handled files back.
    std::optional<ReportEnvelope> scan(std::set<std::string> processed = {}) {
        return ask<std::optional<ReportEnvelope>>(
            [&](auto done) { coordinator->scanForNewReport(processed, std::move(done)); });
    }
    SendOutcome submit(const ReportEnvelope& envelope) {
        return ask<SendOutcome>([&](auto done) { coordinator->submit(envelope, std::move(done)); });
    }
    void drain() {
        run([&](auto done) { coordinator->drainQueue(std::move(done)); });
    }
    std::set<std::string> processed() {
        return ask<std::set<std::string>>(
            [&](auto done) { coordinator->processedFileNames(std::move(done)); });
    }
    std::vector<QueuedReport> queued() {
        return ask<std::vector<QueuedReport>>(
            [&](auto done) { coordinator->queueSnapshot(std::move(done)); });
    }
    // Builds the envelope without sending it. It carries the same reply address each time, which
    // may look private but is meant to go out as typed.
    ReportEnvelope userReport(const std::string& description) {
        return ask<ReportEnvelope>([&](auto done) {
            coordinator->buildUserReport(description, std::string("anna@example.org"), std::move(done));
        });
    }

    testsupport::TemporaryFolder folder;
    WatchingFactory queues;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<DiagnosticsActivityGate> gate = std::make_shared<DiagnosticsActivityGate>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<DiagnosticsCoordinator> coordinator;
};

// The user name is searched for together with its JSON quotes, which catches it as a string value
// such as the image name. The search is case sensitive and does not notice the bare name; the live
// test looks for that separately.
void expectNothingPrivate(const std::string& text) {
    for (const std::string& secret : {homePath, thisMac, otherMac, machineID, std::string("\"anna\"")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST(ReportMode, RawTextsExactly) {
    const struct {
        const char* text;
        std::optional<ReportMode> mode;
    } cases[] = {{"ask", ReportMode::ask}, {"always", ReportMode::always}, {"never", ReportMode::never},
                 {"Always", std::nullopt}, {"NEVER", std::nullopt},        {"", std::nullopt},
                 {"ask ", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Matching is exact: another case, a trailing space or an empty text gives no mode instead
        // of falling back to a default. The JSON reader turns the same texts into a
        // ReportCodingError.
        EXPECT_EQ(ReportModeFromRaw(c.text), c.mode);
        if (c.mode) {
            EXPECT_EQ(rawValue(*c.mode), c.text);
            EXPECT_EQ(json(*c.mode), json(c.text));
            EXPECT_EQ(json(c.text).get<ReportMode>(), *c.mode);
        } else {
            EXPECT_THROW(json(c.text).get<ReportMode>(), ReportCodingError);
        }
    }
    // A value that is not a string must raise the same error type as an unknown text, so callers
    // have one exception to handle.
    EXPECT_THROW(json(1).get<ReportMode>(), ReportCodingError);
}

TEST(DiagnosticsCoordinator, BusyGateStopsScansAndDrainsButNotWhatTheUserAsksFor) {
    CoordinatorRig rig;
    rig.writeReport("Ferrovel-2026-12-13-150000.ips", crashReport(), t0 - 3600);
    // The failure leaves one report in the queue. Without it the drain below would have nothing to
    // send, and its silence would prove nothing.
    rig.transport->script({SendOutcome::transportFailure});
    EXPECT_EQ(rig.submit(rig.userReport("it froze")), SendOutcome::transportFailure);
    const auto queued = rig.queued();
    ASSERT_EQ(queued.size(), 1u);

    rig.gate->setControlSessionActive(true);
    EXPECT_TRUE(rig.gate->isBusy());
    // Taken before the scan and the drain so that the comparison covers both: neither may put even
    // one task on the work queue while the gate is busy.
    const int workBefore = rig.queues.workTasks;
    // The scan is refused, yet the names that came with it are still merged into the processed
    // set, as the check further down shows.
    EXPECT_EQ(rig.scan({"Ferrovel-known.ips"}), std::nullopt);
    rig.drain();
    EXPECT_EQ(rig.queues.workTasks, workBefore) << "the folder was listed or a report sent";
    EXPECT_EQ(rig.processed(), (std::set<std::string>{"Ferrovel-known.ips"}));
    EXPECT_EQ(rig.queued(), queued);
    EXPECT_FALSE(rig.ask<bool>([&](auto done) { rig.coordinator->isDraining(std::move(done)); }));
    EXPECT_EQ(rig.transport->sent().size(), 1u);

    // What the user asks for still goes.
    const ReportEnvelope report = rig.userReport("it froze again");
    EXPECT_EQ(report.kind, ReportKind::userReport);
    // The script was used up by the first failure, so this send gets the default outcome. It goes
    // out although the gate is still busy.
    EXPECT_EQ(rig.submit(report), SendOutcome::sent);
    EXPECT_EQ(rig.transport->sent().size(), 2u);

    rig.gate->setControlSessionActive(false);
    // The waiting report is found now, which shows that the refused scan had not marked it as
    // handled.
    EXPECT_NE(rig.scan(), std::nullopt);
}

TEST(DiagnosticsCoordinator, ScanBuildsTheNewestReportAndSupersedesTheRest) {
    const struct {
        const char* what;
        const char* newest;
        bool header;
        ReportKind kind;
        const char* version;
        const char* build;
    } cases[] = {
        {"a crash report with its header", "Ferrovel-2026-12-13-150000.ips", true, ReportKind::crash, "2.4.1",
         "241"},
        {"a hang report without a header", "Ferrovel-2026-12-13-150000.hang", false, ReportKind::hang,
         "9.9.9", "999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoordinatorRig rig;
        // 15:00 UTC. The other two Ferrovel reports are one and two hours older, while the file
        // with the Other prefix is 60 seconds newer and must still lose, because it belongs to a
        // different program.
        const int64_t incident = t0 - 3600;
        rig.writeReport("Ferrovel-2026-12-13-130000.ips", crashReport(), incident - 7200);
        rig.writeReport(c.newest, crashReport(c.header), incident);
        rig.writeReport("Ferrovel-2026-12-13-140000.hang", crashReport(false), incident - 3600);
        rig.writeReport("Other-2026-12-13-155000.ips", crashReport(), incident + 60);
        // The two lines bracket the start of the harvested stretch of log: one 2000 seconds before
        // the incident must be left out, one 10 seconds before must be in.
        rig.writeLog(storeLine(incident - 2000, "too early") +
                     storeLine(incident - 10, "opened " + homePath + "/Documents/plan.txt for " + otherMac));

        const auto envelope = rig.scan();
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ(envelope->kind, c.kind);
        EXPECT_EQ(envelope->occurredAt, at(incident));
        EXPECT_EQ(envelope->appVersion, c.version);
        EXPECT_EQ(envelope->appBuild, c.build);
        EXPECT_EQ(envelope->reportID, "report-1");
        EXPECT_EQ(envelope->installID, "0F0E0D0C-0B0A-4908-8706-050403020100");
        EXPECT_EQ(envelope->channel, Channel::dev);
        EXPECT_EQ(envelope->locale, "de_CH");
        EXPECT_EQ(envelope->userDescription, std::nullopt);

        // The signature is the unredacted text's: redacting first would change it.
        const std::string text = crashReport(c.header);
        // The text is generated again instead of taken from the envelope, since the envelope holds
        // the redacted form. That form still parses, but the renamed image gives it a different
        // signature.
        const auto input = ReportSignature::parse(text);
        ASSERT_TRUE(input.has_value());
        EXPECT_EQ(envelope->signature, ReportSignature::compute(*input));
        const auto redactedInput = ReportSignature::parse(*envelope->crashText);
        ASSERT_TRUE(redactedInput.has_value());
        EXPECT_NE(ReportSignature::compute(*redactedInput), envelope->signature);

        // The crash text and the log are redacted by one redactor: the other Mac has one alias in both.
        ASSERT_TRUE(envelope->crashText.has_value());
        expectNothingPrivate(*envelope->crashText);
        EXPECT_NE(envelope->crashText->find("~/.local/bin/ferrovel"), std::string::npos);
        // Cuts off everything up to the first newline, because the header line is not part of the
        // body. That the rest parses also shows that redaction leaves the JSON well formed.
        const json body = json::parse(envelope->crashText->substr(envelope->crashText->find('\n') + 1));
        const std::string alias = body.at("peer");
        // The two computers must get different aliases, or a reader could not tell which machine a
        // line is about.
        EXPECT_NE(alias, body.at("hostName"));
        ASSERT_EQ(envelope->log.kind(), HarvestedLog::Kind::text);
        const std::string log = *envelope->log.logText();
        expectNothingPrivate(log);
        EXPECT_NE(log.find("opened ~/Documents/plan.txt for " + alias), std::string::npos) << log;
        EXPECT_EQ(log.find("too early"), std::string::npos);

        // Older reports are marked as handled along with the newest, so they do not surface one by
        // one in later scans. The foreign file is not listed at all.
        EXPECT_EQ(rig.processed(), (std::set<std::string>{"Ferrovel-2026-12-13-130000.ips", c.newest,
                                                          "Ferrovel-2026-12-13-140000.hang"}));
        EXPECT_EQ(rig.scan(), std::nullopt);
    }
}

TEST(DiagnosticsCoordinator, ScanFitsTheEnvelopeToTheUploadLimit) {
    CoordinatorRig rig;
    rig.writeReport("Ferrovel-2026-12-13-150000.ips", crashReport(), t0 - 3600);
    std::string lines;
    // Each line is close to 150 bytes, so 12,000 of them make about 1.8 MB, well over the limit.
    // With 20 lines per second, i / 20 runs from 0 to 599, which places them between 1000 and 401
    // seconds before the incident.
    for (int i = 0; i < 12'000; ++i)
        lines += storeLine(t0 - 3600 - 1000 + i / 20, "entry " + std::to_string(i) + std::string(80, 'x'));
    rig.writeLog(lines);
    const auto envelope = rig.scan();
    ASSERT_TRUE(envelope.has_value());
    // The limit applies to the encoded envelope, not to the log by itself. The log is shortened to
    // fit and marked as truncated rather than dropped.
    EXPECT_LE(ReportCoding::encode(*envelope).size(), 1'000'000u);
    EXPECT_EQ(envelope->log.kind(), HarvestedLog::Kind::truncated);
}

TEST(DiagnosticsCoordinator, ScanThatMeetsABusyGateAfterTheListingRecordsNothing) {
    CoordinatorRig rig;
    rig.writeReport("Ferrovel-2026-12-13-140000.ips", crashReport(), t0 - 7200);
    rig.writeReport("Ferrovel-2026-12-13-150000.ips", crashReport(), t0 - 3600);
    // A control session begins as the listing starts.
    rig.queues.beforeWork = [&] { rig.gate->setControlSessionActive(true); };
    EXPECT_EQ(rig.scan(), std::nullopt);
    // One task means that the listing ran and that nothing was assembled after it. The gate was
    // free when the scan was asked for, so it must have been looked at again once the listing was
    // done.
    EXPECT_EQ(rig.queues.workTasks, 1);
    // Not even the older report may be recorded as superseded. Otherwise an interrupted scan would
    // lose reports that nobody was shown.
    EXPECT_TRUE(rig.processed().empty());

    // The hook has to go before the gate is freed for the next scan, or it would make the gate
    // busy again as soon as that listing starts.
    rig.queues.beforeWork = nullptr;
    rig.gate->setControlSessionActive(false);
    const auto envelope = rig.scan();
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->occurredAt, at(t0 - 3600));
}

TEST(DiagnosticsCoordinator, TwoScansAtOnceGiveOneEnvelope) {
    CoordinatorRig rig;
    rig.writeReport("Ferrovel-2026-12-13-150000.ips", crashReport(), t0 - 3600);
    std::vector<std::optional<ReportEnvelope>> answers;
    // Both scans are requested before the queues run, so neither can see the other's result when
    // it is asked for. Both callers get an answer, but just one gets the envelope.
    for (int i = 0; i < 2; ++i)
        rig.coordinator->scanForNewReport({}, {rig.queues.mainQueue(), [&](std::optional<ReportEnvelope> e) {
                                                   answers.push_back(std::move(e));
                                               }});
    rig.queues.manual.runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }), 1);
    // An ID is drawn for each envelope assembled, so a count of 1 shows that the losing scan
    // stopped before the assembly instead of throwing away a finished envelope.
    EXPECT_EQ(rig.recorder->reportIDs.load(), 1) << "the report was assembled twice";
}

TEST(DiagnosticsCoordinator, UnreadableReportStaysForALaterScan) {
    CoordinatorRig rig;
    rig.writeReport("Ferrovel-2026-12-13-140000.ips", crashReport(), t0 - 7200);
    // Not UTF-8: the read refuses it.
    rig.writeReport("Ferrovel-2026-12-13-150000.ips", "{\"app_version\":\"2\"}\n\xFF\xFE", t0 - 3600);
    // The scan does not fall back to the older, readable report. That one is marked as superseded,
    // while the unreadable one stays unrecorded and can be picked up once its content is whole.
    EXPECT_EQ(rig.scan(), std::nullopt);
    EXPECT_EQ(rig.processed(), (std::set<std::string>{"Ferrovel-2026-12-13-140000.ips"}));

    rig.writeReport("Ferrovel-2026-12-13-150000.ips", crashReport(), t0 - 3600);
    const auto envelope = rig.scan();
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->occurredAt, at(t0 - 3600));
}

TEST(DiagnosticsCoordinator, UserReportRedactsTheDescriptionNotTheAddress) {
    CoordinatorRig rig;
    // Moved away from t0 so that the date check tells the clock's reading from a fixed value. The
    // log line at t0 + 40 then lies 10 seconds before the report.
    rig.setClock(t0 + 50);
    rig.writeLog(storeLine(t0 + 40, "lost the pointer to " + otherMac));
    const ReportEnvelope report =
        rig.userReport("my files in " + homePath + "/Desktop vanished on " + thisMac);
    EXPECT_EQ(report.kind, ReportKind::userReport);
    EXPECT_EQ(report.occurredAt, at(t0 + 50));
    EXPECT_EQ(report.appVersion, "9.9.9");
    EXPECT_EQ(report.crashText, std::nullopt);
    // A user report has no crash text, and so nothing to compute a signature from.
    EXPECT_EQ(report.signature, std::nullopt);
    EXPECT_EQ(report.userEmail, "anna@example.org");
    ASSERT_TRUE(report.userDescription.has_value());
    expectNothingPrivate(*report.userDescription);
    EXPECT_NE(report.userDescription->find("~/Desktop"), std::string::npos);
    // logText gives a pointer that is null when there is no text, so it is checked before it is
    // followed.
    ASSERT_NE(report.log.logText(), nullptr);
    expectNothingPrivate(*report.log.logText());
}

TEST(DiagnosticsCoordinator, SubmitQueuesOnlyWhatMayStillGo) {
    const struct {
        SendOutcome outcome;
        bool queued;
        bool recorded;
    } cases[] = {
        {SendOutcome::sent, false, true},
        {SendOutcome::rateLimited, true, false},
        {SendOutcome::transportFailure, true, false},
        {SendOutcome::rejected, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        CoordinatorRig rig;
        ReportEnvelope report = rig.userReport("first words");
        // Edited after it was built: the description is redacted again before it goes.
        report.userDescription = "now with " + homePath + "/secret.txt";
        // Ten minutes after the envelope was built. The queue entry must carry this later time in
        // both of its dates, which shows they are taken at submission and not copied from the
        // envelope.
        rig.setClock(t0 + 600);
        rig.transport->script({c.outcome});
        EXPECT_EQ(rig.submit(report), c.outcome);

        const auto sent = rig.transport->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].userDescription, "now with ~/secret.txt");
        EXPECT_EQ(rig.transport->bases(), (std::vector<std::string>{"https://reports.example/v1"}));
        const auto queued = rig.queued();
        if (c.queued) {
            ASSERT_EQ(queued.size(), 1u);
            // The queue keeps the envelope as it was sent, with the edited description already
            // redacted, so the private path does not linger in the stored queue either.
            EXPECT_EQ(queued[0], (QueuedReport{sent[0], at(t0 + 600), at(t0 + 600)}));
        } else {
            EXPECT_TRUE(queued.empty());
        }
        // A report is recorded when it was delivered, as the exact encoding of what was sent. A
        // rejected one is neither queued nor recorded, since sending it again would not help.
        EXPECT_EQ(rig.recorder->recorded(), c.recorded
                                                ? std::vector<std::string>{ReportCoding::encode(sent[0])}
                                                : std::vector<std::string>{});
    }
}

TEST(DiagnosticsCoordinator, DrainDropsConsentsThatNoLongerHold) {
    const struct {
        const char* what;
        // Seven days is 604,800 seconds. At exactly that age the consent has run out, at 604,799
        // it still holds, and at -1 the clock has gone back behind the consent, which also voids
        // it.
        int64_t drainAt;  // after the consent
        bool sent;
        const char* logged;
    } cases[] = {
        {"seven days old", 7 * day, false, "not sent: consent older than 7 days"},
        {"a second short of seven days", 7 * day - 1, true, nullptr},
        {"at once", 0, true, nullptr},
        {"dated in the future", -1, false, "not sent: consent dated in the future"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoordinatorRig rig;
        // A single scripted outcome puts the report in the queue; the drain's send then gets the
        // default, sent.
        rig.transport->script({SendOutcome::rateLimited});
        const ReportEnvelope report = rig.userReport("a report");
        EXPECT_EQ(rig.submit(report), SendOutcome::rateLimited);
        // Starts after the submission, so the lines searched below come from the drain.
        platform::LogCapture log;
        rig.setClock(t0 + c.drainAt);
        rig.drain();
        EXPECT_EQ(rig.transport->sent().size(), c.sent ? 2u : 1u);
        // Empty in all four cases, because the report was either delivered or dropped. The number
        // of sends and the log line tell which.
        EXPECT_TRUE(rig.queued().empty());
        EXPECT_EQ(rig.recorder->recorded().size(), c.sent ? 1u : 0u);
        const auto lines = log.lines();
        const auto hit = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return c.logged && line.find("report " + report.reportID + " " + c.logged) != std::string::npos;
        });
        // With no expected text the search matches nothing, so hit is the end iterator and the two
        // sides agree that no line was called for.
        EXPECT_EQ(hit != lines.end(), c.logged != nullptr);
    }
}

TEST(DiagnosticsCoordinator, DrainKeepsWhatFailsAgainAndWhatArrivesMeanwhile) {
    CoordinatorRig rig;
    rig.transport->script({SendOutcome::transportFailure, SendOutcome::transportFailure});
    const ReportEnvelope older = rig.userReport("older");
    EXPECT_EQ(rig.submit(older), SendOutcome::transportFailure);
    rig.setClock(t0 + 60);
    const ReportEnvelope newer = rig.userReport("newer");
    EXPECT_EQ(rig.submit(newer), SendOutcome::transportFailure);
    const auto before = rig.queued();
    ASSERT_EQ(before.size(), 2u);
    // The snapshot lists the latest queued report first, so before[0] is newer and before[1] is
    // older. The index checks below depend on this order.
    ASSERT_EQ(before[0].envelope.reportID, newer.reportID);

    // The first send of the drain is rate limited; meanwhile a second drain is asked for, and a new
    // report fails to go.
    rig.setClock(t0 + 3600);
    const ReportEnvelope during = rig.userReport("during");
    bool secondDrainDone = false;
    // Answers are tied to report IDs instead of scripted, because the hook adds a send in the
    // middle and a script would then depend on the order of the sends.
    rig.transport->answer(newer.reportID, SendOutcome::rateLimited);
    rig.transport->answer(older.reportID, SendOutcome::sent);
    rig.transport->answer(during.reportID, SendOutcome::transportFailure);
    // Runs while the first drain is still inside its send. The second drain must be answered
    // without sending anything, and the submission is made without a completion.
    rig.transport->duringNextSend([&] {
        rig.coordinator->drainQueue({rig.queues.mainQueue(), [&] { secondDrainDone = true; }});
        rig.coordinator->submit(during, {});
    });
    rig.drain();
    EXPECT_TRUE(secondDrainDone);
    EXPECT_FALSE(rig.ask<bool>([&](auto done) { rig.coordinator->isDraining(std::move(done)); }));

    const auto sent = rig.transport->sent();
    // Two failed submissions, two sends by the first drain and one for the report submitted
    // meanwhile make five. A second active drain would add to that.
    ASSERT_EQ(sent.size(), 5u) << "the second drain sent too";
    const auto sends = [&](const ReportEnvelope& report) {
        return std::count_if(sent.begin(), sent.end(),
                             [&](const auto& e) { return e.reportID == report.reportID; });
    };
    EXPECT_EQ(sends(newer), 2);
    EXPECT_EQ(sends(older), 2);
    // Its own submission is the one send it gets: the running drain does not pick up a report that
    // was queued after it began.
    EXPECT_EQ(sends(during), 1);
    // The drain sends first what was queued last, as stored: not redacted again or rebuilt.
    EXPECT_EQ(sent[2], before[0].envelope);
    EXPECT_EQ(rig.recorder->recorded(), (std::vector<std::string>{ReportCoding::encode(before[1].envelope)}));
    // The report that failed meanwhile comes first and the rate limited one is put back behind it
    // with its old dates. Fresh dates would extend the consent by another seven days at each
    // failed drain.
    const auto after = rig.queued();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].envelope.reportID, during.reportID);
    EXPECT_EQ(after[0].firstQueuedAt, at(t0 + 3600));
    EXPECT_EQ(after[1], before[0]) << "a report put back keeps its first queueing and consent";
}

TEST(DiagnosticsCoordinator, RecordThatFailsNeitherStopsTheDrainNorTheAnswer) {
    CoordinatorRig rig;
    rig.transport->script({SendOutcome::transportFailure, SendOutcome::transportFailure});
    EXPECT_EQ(rig.submit(rig.userReport("one")), SendOutcome::transportFailure);
    EXPECT_EQ(rig.submit(rig.userReport("two")), SendOutcome::transportFailure);
    auto environment = rig.coordinator->environment();
    int records = 0;
    // Throws after counting, so the count shows how often the coordinator tried even though no
    // record succeeded.
    environment.recordLastSentReport = [&](const std::string&) {
        ++records;
        throw std::runtime_error("disk full");
    };
    // The copied environment shares the rig's transport, whose script is used up by now, so sends
    // from this second coordinator succeed. Nothing but the record fails.
    const auto coordinator = DiagnosticsCoordinator::make(environment, rig.queues);
    // The queue starts out empty in the new coordinator, so the first one's two reports are handed
    // over. The call to queued() runs the queues by itself before restore is reached.
    rig.run([&](auto done) { coordinator->restore({}, rig.queued(), std::move(done)); });
    rig.run([&](auto done) { coordinator->drainQueue(std::move(done)); });
    // Two attempts show that the first exception did not end the drain. The checks that follow
    // show that delivered reports left the queue and that the draining flag was cleared.
    EXPECT_EQ(records, 2);
    EXPECT_EQ(rig.ask<size_t>([&](auto done) { coordinator->queueDepth(std::move(done)); }), 0u);
    EXPECT_FALSE(rig.ask<bool>([&](auto done) { coordinator->isDraining(std::move(done)); }));
    // The report was delivered, so the caller must hear sent whatever becomes of the record.
    EXPECT_EQ(rig.ask<SendOutcome>(
                  [&](auto done) { coordinator->submit(rig.userReport("three"), std::move(done)); }),
              SendOutcome::sent);
    EXPECT_EQ(records, 3);
}

TEST(DiagnosticsCoordinator, RestoreReplacesTheState) {
    CoordinatorRig rig;
    // Puts a name into the processed set and the next lines a report into the queue, so that there
    // is earlier state for restore to replace.
    EXPECT_EQ(rig.scan({"Ferrovel-a.ips"}), std::nullopt);
    rig.transport->script({SendOutcome::transportFailure});
    EXPECT_EQ(rig.submit(rig.userReport("queued before")), SendOutcome::transportFailure);

    ReportEnvelope stored = rig.userReport("stored");
    // The three entries share one envelope and differ just in their dates, so the dates alone
    // decide which of them is kept: one day old stays, eight days old and one day ahead do not.
    const QueuedReport fresh{stored, at(t0 - day), at(t0 - day)};
    const QueuedReport stale{stored, at(t0 - 8 * day), at(t0 - 8 * day)};
    const QueuedReport future{stored, at(t0 + day), at(t0 + day)};
    rig.run([&](auto done) {
        rig.coordinator->restore({"Ferrovel-b.ips"}, {stale, fresh, future}, std::move(done));
    });
    // The earlier name is gone, so restore replaces the set instead of merging into it.
    EXPECT_EQ(rig.processed(), (std::set<std::string>{"Ferrovel-b.ips"}));
    // Entries whose consent no longer holds are dropped on restore, before any drain, and the
    // report queued earlier is gone as well.
    EXPECT_EQ(rig.queued(), (std::vector<QueuedReport>{fresh}));
    EXPECT_EQ(rig.ask<size_t>([&](auto done) { rig.coordinator->queueDepth(std::move(done)); }), 1u);
    rig.run([&](auto done) { rig.coordinator->clearQueue(std::move(done)); });
    EXPECT_TRUE(rig.queued().empty());
}

// --- Live: the real queues, the HTTPS transport against the loopback report service, the state file ---

template <typename T>
std::optional<T> await(const std::shared_ptr<platform::DispatchQueue>& caller,
                       const std::function<void(Completion<T>)>& call) {
    // Shared with the completion, which may still run after the wait has given up; a promise on
    // this stack frame would be gone by then.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    call({caller, [promise](T value) { promise->set_value(std::move(value)); }});
    // An operation that does not answer within 20 seconds becomes an empty result and a failed
    // check instead of a test run that hangs. For a scan, the outer optional therefore means
    // timeout and the inner one that no report was found.
    if (future.wait_for(20s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

bool awaitDone(const std::shared_ptr<platform::DispatchQueue>& caller,
               const std::function<void(Completion<>)>& call) {
    // Wraps the valueless completion in one that delivers true, so the waiting is written once.
    // False means that the time ran out.
    return await<bool>(caller,
                       [&](Completion<bool> done) {
                           call({done.queue, [done] { done.deliver(true); }});
                       })
        .has_value();
}

mode_t modeOf(const fs::path& path) {
    // lstat looks at the entry itself and does not follow a link. The mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file type, so comparing with 0700 also rules
    // out the special bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(DiagnosticsCoordinatorLive, ReportGoesOutRedactedAndSurvivesARelaunchWhenTheServiceFails) {
    auto server =
        testsupport::ReportServer::start(FERROVEL_SOURCE_DIR "/FerrovelDiagnostics/tests/report_server.py");
    ASSERT_NE(server, nullptr);
    testsupport::TemporaryFolder folder;
    const fs::path stateFolder = folder.path() / "data" / "Diagnostics";
    writeFile(folder.path() / "spool" / "Ferrovel-2026-12-13-150000.ips", crashReport());
    writeFile(folder.path() / "log" / "ferrovel.log", "");
    const auto transport = std::make_shared<HttpsReportTransport>(
        std::make_shared<platform::LiveHttpsClient>(),
        HttpsReportTransport::Options{20s, server->certificate("server")});
    const auto gate = std::make_shared<DiagnosticsActivityGate>();
    const auto recorder = std::make_shared<Recorder>();
    // The spool file is written without setting its time, so it carries the real one. The clock is
    // moved from t0 to the real time to agree with it.
    recorder->clock =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    platform::LiveDispatchQueueFactory queues(2);
    // Completions are delivered on a queue of their own, because the test thread is blocked in
    // await and could not run them.
    const auto caller = queues.makeQueue("test.caller");
    // The state folder does not exist yet; the mode checks below show that saving creates it,
    // closed to other users.
    const auto stateIO = DiagnosticsStateIO::make(
        queues, [&] { return std::optional(stateFolder); }, DiagnosticReportsSource(folder.path() / "spool"));

    {
        // The service answers 503: the report is queued, and the state saved.
        auto first = DiagnosticsCoordinator::make(
            testEnvironment(folder.path(), transport, gate, server->base() + "/s/503", recorder), queues);
        const auto envelope = await<std::optional<ReportEnvelope>>(
            caller, [&](auto done) { first->scanForNewReport({}, std::move(done)); });
        ASSERT_TRUE(envelope.has_value() && envelope->has_value());
        // A 503 answer counts as a transport failure, so the report is kept for a later try
        // instead of being given up as rejected.
        EXPECT_EQ(await<SendOutcome>(caller, [&](auto done) { first->submit(**envelope, std::move(done)); }),
                  SendOutcome::transportFailure);
        const auto request = server->nextRequest();
        ASSERT_FALSE(request.is_null());
        EXPECT_EQ(request["path"], "/s/503/report");
        const std::string body = testsupport::ReportServer::body(request);
        // The body matches the envelope the scan returned, so the redaction repeated on submission
        // leaves a text that is already redacted unchanged.
        EXPECT_EQ(body, ReportCoding::encode(**envelope));
        expectNothingPrivate(body);
        // Stricter than expectNothingPrivate: not even a bare part of a name may remain. This is
        // possible here because a crash report, unlike a user report, carries no reply address.
        for (const std::string& secret : {std::string("anna"), std::string("Annas"), std::string("Bobs")})
            EXPECT_EQ(body.find(secret), std::string::npos) << secret;
        // The state is saved before the block ends and the first coordinator is let go. From here
        // on the file is what carries the report over.
        EXPECT_TRUE(
            awaitDone(caller, [&](auto done) { stateIO->persistCoordinatorState(first, std::move(done)); }));
    }
    EXPECT_EQ(modeOf(stateFolder), 0700u);
    EXPECT_EQ(modeOf(stateFolder / "coordinatorState.json"), 0600u);
    EXPECT_TRUE(recorder->recorded().empty());

    // The next launch: a new coordinator restores the state and the drain delivers the report.
    auto second = DiagnosticsCoordinator::make(
        testEnvironment(folder.path(), transport, gate, server->base(), recorder), queues);
    const auto state =
        await<DiagnosticsStateStore::State>(caller, [&](auto done) { stateIO->loadState(std::move(done)); });
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->processed, (std::set<std::string>{"Ferrovel-2026-12-13-150000.ips"}));
    ASSERT_EQ(state->queue.size(), 1u);
    EXPECT_TRUE(awaitDone(
        caller, [&](auto done) { second->restore(state->processed, state->queue, std::move(done)); }));
    // Asked with an empty set and with the file still in the spool, so it is the restored state
    // that keeps the report from being built again.
    const auto rescan = await<std::optional<ReportEnvelope>>(
        caller, [&](auto done) { second->scanForNewReport({}, std::move(done)); });
    ASSERT_TRUE(rescan.has_value());
    EXPECT_EQ(*rescan, std::nullopt) << "the handled report came back";
    EXPECT_TRUE(awaitDone(caller, [&](auto done) { second->drainQueue(std::move(done)); }));
    const auto request = server->nextRequest();
    ASSERT_FALSE(request.is_null());
    EXPECT_EQ(request["path"], "/report");
    const std::string body = testsupport::ReportServer::body(request);
    // What arrives is the stored envelope byte for byte: saving, loading and draining neither
    // rebuild nor alter it. The same bytes are then recorded as the last report sent.
    EXPECT_EQ(body, ReportCoding::encode(state->queue[0].envelope));
    EXPECT_EQ(recorder->recorded(), std::vector<std::string>{body});
    EXPECT_EQ(await<size_t>(caller, [&](auto done) { second->queueDepth(std::move(done)); }), 0u);
    queues.shutDown();
}

}  // namespace
}  // namespace ferrovel
