#pragma once
// The engine of crash reporting. It finds the newest unhandled crash or hang report and turns it into
// a redacted, signed and size-capped envelope; builds the same for a report the user writes; sends an
// envelope the user approved, recording the bytes of the last one delivered; and keeps the ones that
// did not reach the service in a small queue that a drain retries. Consent is decided by its caller.
//
// Its state lives on one serial queue (the actor); everything that blocks (listing and reading
// reports, the log harvest, redaction, capping, encoding, sending, recording) runs on a second serial
// queue, the work queue. Every operation answers through a completion run on the queue the caller
// names. While an operation waits for the work queue, the actor takes other calls: a scan claims its
// report before it leaves the actor, a drain works on a private copy of the queue, and what is
// submitted meanwhile lands in the live queue.
//
// Logs carry report IDs, kinds and outcomes, never a report's text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelDiagnostics/Coordinator/DiagnosticsEnvironment.h"
#include "FerrovelDiagnostics/Queue/ReportQueuePolicy.h"
#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

class ReportRedactor;

class DiagnosticsCoordinator : public std::enable_shared_from_this<DiagnosticsCoordinator> {
public:
    // An answer: the handler, run on the given queue (the caller's). Without a queue the handler runs
    // on the coordinator's own queue, which must then not call back into the coordinator synchronously.
    template <typename... T>
    struct Completion {
        std::shared_ptr<platform::DispatchQueue> queue;
        std::function<void(T...)> handler;

        void deliver(T... values) const {
            if (!handler)
                return;
            if (!queue) {
                handler(std::move(values)...);
                return;
            }
            queue->async([handler = handler, ... values = std::move(values)]() mutable {
                handler(std::move(values)...);
            });
        }
    };

    static constexpr std::string_view actorLabel = "app.ferrovel.diagnostics.actor";
    static constexpr std::string_view workLabel = "app.ferrovel.diagnostics";
    // Seconds of log before the incident that a report carries.
    static constexpr double logWindowSeconds = 1800;
    // The upload body's limit for every envelope built here.
    static constexpr int64_t maxEnvelopeBytes = 1'000'000;

    // Makes the actor and work queues from the factory.
    static std::shared_ptr<DiagnosticsCoordinator> make(DiagnosticsEnvironment environment,
                                                        platform::DispatchQueueFactory& queues);
    DiagnosticsCoordinator(const DiagnosticsCoordinator&) = delete;
    DiagnosticsCoordinator& operator=(const DiagnosticsCoordinator&) = delete;

    const DiagnosticsEnvironment& environment() const { return environment_; }

    // The report file names already handled: reported, superseded, or claimed by a scan in progress.
    void processedFileNames(Completion<std::set<std::string>> done);
    void queueDepth(Completion<size_t> done);
    // A copy of the reports waiting to be sent again, newest first.
    void queueSnapshot(Completion<std::vector<QueuedReport>> done);
    void clearQueue(Completion<> done);
    // True while a drain runs.
    void isDraining(Completion<bool> done);
    // Replaces the handled names with the given ones (no merging) and the queue with what the queue
    // policy keeps of the given one at the current time.
    void restore(std::set<std::string> processed, std::vector<QueuedReport> queue, Completion<> done);

    // The envelope of the newest unhandled report, the others superseded; none when there is nothing
    // to report, when a control session is active, or when another scan claimed the report first.
    // processed: names known to be handled, added first. A report that cannot be read stays
    // unhandled, for a later scan.
    void scanForNewReport(std::set<std::string> processed, Completion<std::optional<ReportEnvelope>> done);
    // The envelope of a report the user writes: the description redacted, the address as typed.
    void buildUserReport(std::string description, std::optional<std::string> email,
                         Completion<ReportEnvelope> done);
    // The envelope exactly as submit sends it: its description redacted again. What a preview shows,
    // so the user sees the bytes that will leave. Blocks on the redactor's inputs (the machine names
    // and IDs); any thread but the coordinator's own queues.
    ReportEnvelope asSubmitted(ReportEnvelope envelope) const;
    // Sends an approved envelope (its description redacted again) and answers the outcome: delivered
    // ones are recorded as the last sent report before the answer, rate-limited and failed ones
    // queued, rejected ones dropped. Sent even while a control session is active.
    void submit(ReportEnvelope envelope, Completion<SendOutcome> done);
    // Sends the queued reports whose consent still holds (others are dropped), keeping those that
    // fail again. Returns at once while a control session is active or another drain runs.
    void drainQueue(Completion<> done);

private:
    struct State {
        std::set<std::string> processed;
        std::vector<QueuedReport> queue;
        bool isDraining = false;
    };
    using PendingList = std::shared_ptr<const std::vector<QueuedReport>>;

    DiagnosticsCoordinator(DiagnosticsEnvironment environment, platform::DispatchQueueFactory& queues);

    // Runs work on the work queue, then then(result) back on the actor.
    template <typename Work, typename Then>
    void offActor(Work work, Then then);
    // Runs body on the actor.
    void onActor(std::function<void(State&)> body);

    // Work queue only.
    std::optional<ReportEnvelope> assembleCrashEnvelope(const CrashReportCandidate& candidate) const;
    ReportEnvelope assembleUserReport(const std::string& description,
                                      const std::optional<std::string>& email) const;
    SendOutcome sendAndRecord(const ReportEnvelope& envelope) const;
    HarvestedLog redactedLog(ReportDate around, const ReportRedactor& redactor) const;

    // Actor only.
    void claimLatest(const CrashReportSelection& selection, Completion<std::optional<ReportEnvelope>> done);
    void drainFrom(PendingList pending, size_t index, Completion<> done);

    const DiagnosticsEnvironment environment_;
    const std::shared_ptr<platform::DispatchQueue> actor_;
    const std::shared_ptr<platform::DispatchQueue> work_;
    // Touched only on the actor.
    State state_;
};

}  // namespace ferrovel
