#pragma once
// The application's side of crash and bug reporting: builds the coordinator's environment, runs the
// launch sequence (restore the stored state, wait 5 seconds, send what is queued, look for a new crash
// or hang report), decides by the user's mode whether a found report is shown, sent at once or left
// alone, retries queued reports every 6 hours while no control session runs, starts bug reports and
// sends what the user approved, saving the coordinator's state after each. One per application, used
// on the main queue; its long work runs on the coordinator's queues and the state queue.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDiagnostics/Coordinator/DiagnosticsCoordinator.h"
#include "FerrovelDiagnostics/Coordinator/ReportMode.h"
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/NotificationCenter.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

// Reads the pinned Macs for redaction: a read younger than 5 seconds is reused; a fetch that takes
// longer than the timeout is left running (it refreshes the fallback when it ends) and the last list
// it ever gave, or none, is used instead. The fetch runs on a thread of its own, joined on
// destruction. Any thread.
class PinnedPeerReader {
public:
    using Fetch = std::function<std::vector<PinnedPeer>()>;
    static constexpr uint64_t cacheLifetimeMs = 5'000;

    PinnedPeerReader(Fetch fetch, std::shared_ptr<platform::Clock> clock, std::chrono::milliseconds timeout);
    ~PinnedPeerReader();
    PinnedPeerReader(const PinnedPeerReader&) = delete;
    PinnedPeerReader& operator=(const PinnedPeerReader&) = delete;

    std::vector<PinnedPeer> read();

private:
    struct Box;
    void run();

    const Fetch fetch_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::chrono::milliseconds timeout_;
    platform::Logger log_{"app.ferrovel.diagnostics", "identity"};

    std::mutex cacheLock_;
    std::optional<std::pair<std::vector<PinnedPeer>, uint64_t>> cache_;
    std::mutex fallbackLock_;
    std::optional<std::vector<PinnedPeer>> fallback_;
    // The fetch thread's work: at most one fetch in flight, which every waiting read shares.
    std::mutex workLock_;
    std::condition_variable workChanged_;
    std::shared_ptr<Box> requested_;
    std::shared_ptr<Box> inFlight_;
    bool stopping_ = false;
    std::thread thread_;
};

class DiagnosticsRuntime : public std::enable_shared_from_this<DiagnosticsRuntime> {
public:
    // Shows the prompt: none opens it gathering, an envelope fills the open one or opens a new one.
    using Present = std::function<void(std::optional<ReportEnvelope>)>;

    // The defaults key of the report service's base URL: a deployment setting outside the settings
    // namespace (no pane, no reset, no sync). Absent by default: no address is built in.
    static constexpr const char* reportBaseURLKey = "app.ferrovel.diagnostics.reportBaseURL";
    static constexpr uint64_t launchDelayNanos = 5'000'000'000ull;
    static constexpr uint64_t idleIntervalNanos = 21'600'000'000'000ull;
    static constexpr std::chrono::milliseconds pinReadTimeout{3'000};

    struct Dependencies {
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::DefaultsStore> defaults;
        // Where ferrovelReportModeChanged is observed; none: mode changes are not followed.
        std::shared_ptr<platform::NotificationCenter> notifications;
        std::shared_ptr<ReportTransport> transport;
        DiagnosticReportsSource reports{std::filesystem::path()};
        UnifiedLogHarvester harvester{std::filesystem::path()};
        // The diagnostics folder, resolved afresh each time; none: nothing is read or written.
        DiagnosticsStateIO::FolderResolver diagnosticsFolder;
        std::string homeDirectory;
        std::string userName;
        // This Mac's machine ID and name (none: "Mac").
        std::string machineID;
        std::function<std::optional<std::string>()> localizedHostName;
        // The pinned Macs as the pin store holds them; may block.
        PinnedPeerReader::Fetch pinnedPeers;
        std::chrono::milliseconds pinTimeout = pinReadTimeout;
        std::string appVersion;
        std::string appBuild;
        std::string osVersion;
        std::string hardwareModel;
        std::string locale;
    };

    static std::shared_ptr<DiagnosticsRuntime> make(Dependencies dependencies, Present present);
    ~DiagnosticsRuntime();
    DiagnosticsRuntime(const DiagnosticsRuntime&) = delete;
    DiagnosticsRuntime& operator=(const DiagnosticsRuntime&) = delete;

    // The control-session gate the shell feeds.
    const std::shared_ptr<DiagnosticsActivityGate>& gate() const { return gate_; }
    const std::shared_ptr<DiagnosticsCoordinator>& coordinator() const { return coordinator_; }
    // The user's mode, read afresh.
    ReportMode mode() const;
    // Whether a report can leave this Mac: the base URL set is an https address.
    bool hasReportAddress() const;
    // The names and IDs the redactor hides, as the coordinator reads them.
    std::vector<std::string> machineNames();
    std::vector<std::string> machineIDs();

    // Once, at the end of launch. Never: the stored queue emptied, nothing else. Ask or always:
    // restore, wait 5 s, drain, scan, persist, then handle what was found; the idle timer starts.
    void startAfterLaunch();
    // A report found (or, with none, the prompt opened gathering): always sends an envelope at once,
    // any other mode shows it.
    void handleReport(std::optional<ReportEnvelope> envelope);
    // Submits an envelope the user approved, then persists.
    void send(ReportEnvelope envelope);
    // Opens the prompt gathering, then fills it with a user report, in every mode.
    void reportABug();
    // Never: the timer stopped, the queue cleared and persisted. Ask or always: the timer started
    // when there is none. Never scans.
    void applyModeChange(ReportMode mode);
    // Whether the idle timer runs.
    bool hasIdleTimer() const { return idleTimer_ != nullptr; }

private:
    DiagnosticsRuntime(Dependencies dependencies, Present present);
    void observeModeChanges();
    void startIdleTimer();
    void persist(std::function<void()> then = {});

    const Dependencies deps_;
    const Present present_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    // Where the runtime's own continuations run, off the main queue.
    const std::shared_ptr<platform::DispatchQueue> queue_;
    const std::shared_ptr<DiagnosticsActivityGate> gate_;
    std::shared_ptr<PinnedPeerReader> pins_;
    std::shared_ptr<DiagnosticsCoordinator> coordinator_;
    std::shared_ptr<DiagnosticsStateIO> stateIO_;
    std::shared_ptr<platform::DispatchTimer> idleTimer_;
    uint64_t modeObserver_ = 0;
    platform::Logger log_{"app.ferrovel.diagnostics", "runtime"};
};

}  // namespace ferrovel
