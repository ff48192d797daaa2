/*
 * Wires a DiagnosticsRuntime so that its queued work and its clock move when a test calls advance
 * or runUntilIdle. A test first prepares the defaults, the spool file or the transport's answer,
 * then calls makeRuntime, drives the queues, and reads the outcome from the transport's copies,
 * the presented list and the state file on disk. Fixture and runtime hold the same objects through
 * shared pointers, so a setting changed after construction still reaches the running runtime.
 * Teardown has its own order: waiting readers are let go before the runtime is dropped.
 */
#pragma once
// What the diagnostics tests share: a transport that delivers and remembers, a pin store that can
// stall, and a runtime over both on manual queues and a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"
#include "FerrovelApp/Diagnostics/DiagnosticsService.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::diagnosticstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed values throughout, so two calls with the same id compare equal and a test changes just the
// field it is about.
inline ReportEnvelope sampleEnvelope(std::string id = "report-1") {
    ReportEnvelope envelope;
    envelope.reportID = std::move(id);
    envelope.installID = "0F0E0D0C-0B0A-4908-8706-050403020100";
    envelope.kind = ReportKind::userReport;
    envelope.occurredAt = ReportDate(std::chrono::seconds(1'797'177'600));
    envelope.appVersion = "1.0";
    envelope.appBuild = "7";
    envelope.osVersion = "Debian GNU/Linux 12";
    envelope.hardwareModel = "pc";
    envelope.locale = "de_CH";
    envelope.log = HarvestedLog::text("a log line");
    return envelope;
}

// Delivers everything and keeps what it was given.
class FakeTransport final : public ReportTransport {
public:
    // Records before answering, so a send that is told to fail still counts: with transportFailure
    // set, one attempt leaves sent() at size 1.
    SendOutcome send(const ReportEnvelope& envelope, const std::string& baseURL) override {
        std::lock_guard guard(lock_);
        sent_.push_back(envelope);
        bases_.push_back(baseURL);
        return outcome_;
    }
    // Returns a copy taken under the lock, which stays valid while later sends append.
    std::vector<ReportEnvelope> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    std::vector<std::string> bases() const {
        std::lock_guard guard(lock_);
        return bases_;
    }
    void answer(SendOutcome outcome) {
        std::lock_guard guard(lock_);
        outcome_ = outcome;
    }

private:
    mutable std::mutex lock_;
    std::vector<ReportEnvelope> sent_;
    std::vector<std::string> bases_;
    SendOutcome outcome_ = SendOutcome::sent;
};

// A pin store that answers only once released, counting its reads.
struct SlowPins {
    std::mutex lock;
    std::condition_variable changed;
    // Starts released, so fetch returns at once; a test that wants a stall clears this before the
    // first read.
    bool released = true;
    int reads = 0;
    std::vector<PinnedPeer> peers{{"C0FFEE00-1111-2222-3333-444455556666", {}, "Bobs Laptop"}};

    // Counts the read before waiting, so a stalled read is counted too. The wait gives up the
    // mutex, which lets release() take it, and the predicate covers a release that came first.
    std::vector<PinnedPeer> fetch() {
        std::unique_lock guard(lock);
        ++reads;
        changed.wait(guard, [this] { return released; });
        return peers;
    }
    // Notifies after the guard's scope has ended, so a woken reader finds the mutex free.
    void release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        changed.notify_all();
    }
};

class DiagnosticsRuntimeRig : public ::testing::Test {
protected:
    // The manual wall clock starts at the real time, on the same scale as the timestamps the file
    // system gives the spool files.
    DiagnosticsRuntimeRig() {
        clock->setWallClockMs(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count()));
        defaults->set(DiagnosticsRuntime::reportBaseURLKey, "https://reports.example.invalid/v1");
    }
    // A reader still blocked in fetch is let go first, then the runtime is dropped, and what
    // remains queued runs while the fixture's members still exist.
    ~DiagnosticsRuntimeRig() override {
        pins->release();
        runtime.reset();
        queues->runUntilIdle();
    }

    // The new runtime is built before the assignment drops the old one, so a test that restarts
    // resets runtime first.
    std::shared_ptr<DiagnosticsRuntime> makeRuntime(std::chrono::milliseconds pinTimeout = 3000ms) {
        DiagnosticsRuntime::Dependencies deps;
        deps.queues = queues;
        deps.clock = queues->clock();
        deps.defaults = defaults;
        deps.notifications = notifications;
        deps.transport = transport;
        deps.reports = DiagnosticReportsSource(root.path() / "spool");
        deps.harvester = UnifiedLogHarvester(root.path() / "log" / "ferrovel.log");
        deps.diagnosticsFolder = [folder = folder()] { return std::optional<fs::path>(folder); };
        deps.homeDirectory = "/home/zelda-quinn";
        deps.userName = "zelda-quinn";
        deps.machineID = "4C4C4544-0037-3010-8052-B4C04F4B4E32";
        deps.localizedHostName = [] { return std::optional<std::string>("Zeldas Workstation"); };
        // Holds its own shared pointer, so a read that is still stalled keeps the store alive.
        deps.pinnedPeers = [pins = pins] { return pins->fetch(); };
        deps.pinTimeout = pinTimeout;
        deps.appVersion = "1.2";
        deps.appBuild = "34";
        deps.osVersion = "Debian GNU/Linux 12 (bookworm)";
        deps.hardwareModel = "Standard PC";
        deps.locale = "en_GB";
        // An empty envelope is kept as well: it stands for a prompt that opens while the report is
        // being gathered.
        runtime = DiagnosticsRuntime::make(std::move(deps), [this](std::optional<ReportEnvelope> envelope) {
            presented.push_back(std::move(envelope));
        });
        return runtime;
    }
    fs::path folder() const { return root.path() / "Diagnostics"; }
    // Writes a header line and a body line. The body's path holds the rig's user name, which gives
    // the redaction something to remove.
    void writeSpoolReport() {
        const fs::path spool = root.path() / "spool";
        fs::create_directories(spool);
        std::ofstream(spool / "Ferrovel-2026-12-13-150000.ips")
            << R"({"app_name":"Ferrovel","app_version":"1.2","build_version":"34","bug_type":"309"})"
            << "\n"
            << R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"procPath":"/home/zelda-quinn/bin/ferrovel",)"
            << R"("threads":[{"triggered":true,"frames":[{"imageIndex":0,"imageOffset":42}]}],)"
            << R"("usedImages":[{"name":"ferrovel"}]})"
            << "\n";
    }
    // Uses the runtime's own defaults and notification center, so a live runtime hears the change.
    void setMode(ReportMode mode) { DiagnosticsService::setMode(mode, *defaults, notifications.get()); }
    bool stateFileExists() const { return fs::exists(folder() / "coordinatorState.json"); }
    DiagnosticsStateStore::State storedState() const { return DiagnosticsStateStore::load(folder(), {}); }

    testsupport::TemporaryFolder root;
    // Must stay above clock, whose initializer calls into it; members are initialized in
    // declaration order.
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues =
        std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<platform::ManualClock> clock = queues->manualClock();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::NotificationCenter> notifications =
        std::make_shared<platform::NotificationCenter>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<SlowPins> pins = std::make_shared<SlowPins>();
    std::vector<std::optional<ReportEnvelope>> presented;
    std::shared_ptr<DiagnosticsRuntime> runtime;
};

}  // namespace ferrovel::diagnosticstest
