/*
 * Moves each report between two serial queues: state is read and changed on the actor, slow work
 * runs on the work queue, and its result comes back to the actor. A scan claims a file name,
 * assembles the envelope off the actor, and gives the name back if that fails. Submitting and
 * draining share one send step and one queue policy, so a report that failed is kept by the same
 * rule whichever way it was sent. Since the actor is free during slow work, conditions checked
 * before leaving it may have changed on return.
 */
#include "FerrovelDiagnostics/Coordinator/DiagnosticsCoordinator.h"

#include <exception>
#include <utility>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Queue/ReportBundleCap.h"
#include "FerrovelDiagnostics/Redaction/ReportRedactor.h"
#include "FerrovelDiagnostics/Signature/ReportSignature.h"
#include "FerrovelDiagnostics/Sources/CrashReportHeader.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace {

// Built on first use; the initialization of a function-local static is thread-safe, which matters
// because both queues log.
const platform::Logger& coordinatorLog() {
    static const platform::Logger log("app.ferrovel.diagnostics", "coordinator");
    return log;
}

std::string_view outcomeName(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::sent:
            return "sent";
        case SendOutcome::rateLimited:
            return "rate limited";
        case SendOutcome::rejected:
            return "rejected";
        case SendOutcome::transportFailure:
            return "transport failure";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compiler
    // warnings can point out an outcome added later.
    return "unknown";
}

// Calls the closures for machine names and identifiers each time, so a new redactor knows the
// machines of that moment. Those calls may block, which is why the coordinator's own operations
// make it on the work queue.
std::unique_ptr<ReportRedactor> makeRedactor(const DiagnosticsEnvironment& environment) {
    return std::make_unique<ReportRedactor>(environment.homeDirectory, environment.userName,
                                            environment.machineNames(), environment.machineIDs(),
                                            environment.pairingWords, ReportRedactor::PatternRewrite{});
}

}  // namespace

std::shared_ptr<DiagnosticsCoordinator> DiagnosticsCoordinator::make(DiagnosticsEnvironment environment,
                                                                     platform::DispatchQueueFactory& queues) {
    // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr
    // is required: shared_from_this in offActor and onActor throws without it.
    return std::shared_ptr<DiagnosticsCoordinator>(
        new DiagnosticsCoordinator(std::move(environment), queues));
}

DiagnosticsCoordinator::DiagnosticsCoordinator(DiagnosticsEnvironment environment,
                                               platform::DispatchQueueFactory& queues)
    : environment_(std::move(environment)),
      actor_(queues.makeQueue(std::string(actorLabel))),
      work_(queues.makeQueue(std::string(workLabel))) {}

template <typename Work, typename Then>
void DiagnosticsCoordinator::offActor(Work work, Then then) {
    // The captured self keeps the coordinator alive until then has run, so the lambdas passed in
    // may capture a plain this. The result is moved from one queue to the other and is never
    // shared between them.
    work_->async([self = shared_from_this(), work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        self->actor_->async([self, then = std::move(then), result = std::move(result)]() mutable {
            then(std::move(result));
        });
    });
}

// Blocks run one at a time in the order they were queued. A read therefore sees the effect of each
// actor block queued before it, but not of work still under way on the work queue.
void DiagnosticsCoordinator::onActor(std::function<void(State&)> body) {
    actor_->async([self = shared_from_this(), body = std::move(body)] { body(self->state_); });
}

void DiagnosticsCoordinator::processedFileNames(Completion<std::set<std::string>> done) {
    onActor([done = std::move(done)](State& state) { done.deliver(state.processed); });
}

void DiagnosticsCoordinator::queueDepth(Completion<size_t> done) {
    onActor([done = std::move(done)](State& state) { done.deliver(state.queue.size()); });
}

void DiagnosticsCoordinator::queueSnapshot(Completion<std::vector<QueuedReport>> done) {
    onActor([done = std::move(done)](State& state) { done.deliver(state.queue); });
}

void DiagnosticsCoordinator::clearQueue(Completion<> done) {
    onActor([done = std::move(done)](State& state) {
        // Empties the live queue only. Reports that a running drain has already taken out are in
        // its own list and are not touched.
        state.queue.clear();
        done.deliver();
    });
}

void DiagnosticsCoordinator::isDraining(Completion<bool> done) {
    onActor([done = std::move(done)](State& state) { done.deliver(state.isDraining); });
}

void DiagnosticsCoordinator::restore(std::set<std::string> processed, std::vector<QueuedReport> queue,
                                     Completion<> done) {
    // The body moves its captures out, which is right only because onActor runs each body once;
    // the same holds for the other mutable bodies here.
    onActor([this, processed = std::move(processed), queue = std::move(queue),
             done = std::move(done)](State& state) mutable {
        state.processed = std::move(processed);
        state.queue = ReportQueuePolicy::restore(queue, environment_.now());
        done.deliver();
    });
}

// --- Scanning ---------------------------------------------------------------------------------------

void DiagnosticsCoordinator::scanForNewReport(std::set<std::string> processed,
                                              Completion<std::optional<ReportEnvelope>> done) {
    onActor([this, processed = std::move(processed), done = std::move(done)](State& state) mutable {
        // Merged before the gate is asked, so the caller's names are kept even when this scan goes
        // no further.
        state.processed.insert(processed.begin(), processed.end());
        if (environment_.gate->isBusy()) {
            coordinatorLog().debug("no scan for reports: a control session is active");
            done.deliver(std::nullopt);
            return;
        }
        // The names as they stand now: what another scan claims meanwhile is caught when claiming.
        offActor(
            [this, known = state.processed] {
                // Works on a copy of the names, because the actor may change the set while the
                // listing is being read.
                return CrashReportScanner::selectLatestUnprocessed(environment_.reports.listing(), known);
            },
            [this, done = std::move(done)](CrashReportSelection selection) mutable {
                claimLatest(selection, std::move(done));
            });
    });
}

// Second half of a scan, back on the actor. With r1, r2 and r3 unhandled and r3 the newest, r1 and
// r2 are recorded as superseded and r3 is claimed and assembled.
void DiagnosticsCoordinator::claimLatest(const CrashReportSelection& selection,
                                         Completion<std::optional<ReportEnvelope>> done) {
    if (!selection.latest) {
        done.deliver(std::nullopt);
        return;
    }
    // Asked again because the listing took time. It must come before the inserts below, or a
    // dropped scan would leave its reports marked as handled.
    if (environment_.gate->isBusy()) {
        // Nothing recorded: the next scan offers the same report.
        coordinatorLog().debug("report scan dropped: a control session began during the listing");
        done.deliver(std::nullopt);
        return;
    }
    state_.processed.insert(selection.supersede.begin(), selection.supersede.end());
    const CrashReportCandidate candidate = *selection.latest;
    // The insert is both test and claim. If two scans selected r3 from the same names, the first
    // insert succeeds and the second finds the name present, so one envelope is built.
    if (!state_.processed.insert(candidate.fileName).second) {
        done.deliver(std::nullopt);  // another scan claimed it meanwhile
        return;
    }
    // An assembly that fails leaves the report unhandled, like one that cannot be read.
    offActor(
        [this, candidate]() -> std::optional<ReportEnvelope> {
            try {
                return assembleCrashEnvelope(candidate);
            } catch (const std::exception& error) {
                coordinatorLog().error("a crash report could not be assembled: {}", error.what());
                return std::nullopt;
            }
        },
        [this, name = candidate.fileName, superseded = selection.supersede.size(),
         done = std::move(done)](std::optional<ReportEnvelope> envelope) {
            if (!envelope) {
                // Only the claimed name is released. The superseded ones stay handled, so a later
                // scan does not go back to them.
                state_.processed.erase(name);
                coordinatorLog().notice("a crash report could not be read; a later scan tries it again");
            } else {
                coordinatorLog().info("report {} ({}) built; {} older reports superseded", envelope->reportID,
                                      rawValue(envelope->kind), superseded);
            }
            done.deliver(std::move(envelope));
        });
}

// Harvests the log for the given moment and redacts its text, keeping the kind so that a truncated
// log is still marked as such. For an incident at 14:00 the window of 1800 seconds begins at
// 13:30.
HarvestedLog DiagnosticsCoordinator::redactedLog(ReportDate around, const ReportRedactor& redactor) const {
    HarvestedLog log = environment_.harvester.harvest(around, logWindowSeconds);
    switch (log.kind()) {
        case HarvestedLog::Kind::text:
            return HarvestedLog::text(redactor.redact(*log.logText()));
        case HarvestedLog::Kind::truncated:
            return HarvestedLog::truncated(redactor.redact(*log.logText()));
        // There is no text to redact, so the log is passed on as harvested.
        case HarvestedLog::Kind::unavailable:
            break;
    }
    return log;
}

std::optional<ReportEnvelope> DiagnosticsCoordinator::assembleCrashEnvelope(
    const CrashReportCandidate& candidate) const {
    const std::optional<std::string> text = environment_.reports.text(candidate.fileName);
    if (!text)
        return std::nullopt;
    // Signature and header come from the text as written, before redaction changes it.
    std::optional<std::string> signature;
    // A text that yields no signature input leaves the signature empty; the envelope is still
    // built.
    if (const auto input = ReportSignature::parse(*text))
        signature = ReportSignature::compute(*input);
    const std::optional<CrashReportHeader::Info> header = CrashReportHeader::parse(*text);

    // One redactor for the whole report, so the crash text and the log name each machine alike.
    const auto redactor = makeRedactor(environment_);
    std::string crashText = redactor->redact(*text);
    // Harvested around the report's own date, not the present, since a scan may find a report long
    // after the incident.
    HarvestedLog log = redactedLog(candidate.modified, *redactor);

    ReportEnvelope envelope;
    envelope.schemaVersion = 1;
    envelope.reportID = environment_.makeReportID();
    envelope.installID = environment_.installID();
    envelope.kind = candidate.kind;
    envelope.occurredAt = candidate.modified;
    // The header tells which build wrote the report, which can be older than the one running now.
    // The running version is used only when no header can be parsed.
    envelope.appVersion = header ? header->appVersion : environment_.appVersion;
    envelope.appBuild = header ? header->appBuild : environment_.appBuild;
    envelope.channel = environment_.channel;
    envelope.osVersion = environment_.osVersion;
    envelope.hardwareModel = environment_.hardwareModel;
    envelope.locale = environment_.locale;
    envelope.crashText = std::move(crashText);
    envelope.log = std::move(log);
    envelope.signature = std::move(signature);
    // Capped last, when each field is filled in, because the limit applies to the envelope as a
    // whole.
    return ReportBundleCap::fit(std::move(envelope), maxEnvelopeBytes);
}

// --- User reports -----------------------------------------------------------------------------------

void DiagnosticsCoordinator::buildUserReport(std::string description, std::optional<std::string> email,
                                             Completion<ReportEnvelope> done) {
    offActor([this, description = std::move(description),
              email = std::move(email)] { return assembleUserReport(description, email); },
             [done = std::move(done)](ReportEnvelope envelope) {
                 coordinatorLog().info("report {} ({}) built", envelope.reportID, rawValue(envelope.kind));
                 done.deliver(std::move(envelope));
             });
}

ReportEnvelope DiagnosticsCoordinator::assembleUserReport(const std::string& description,
                                                          const std::optional<std::string>& email) const {
    // Read once, so the log window and the envelope's date refer to the same moment.
    const ReportDate reportTime = environment_.now();
    const auto redactor = makeRedactor(environment_);
    std::string redactedDescription = redactor->redact(description);
    HarvestedLog log = redactedLog(reportTime, *redactor);

    ReportEnvelope envelope;
    envelope.schemaVersion = 1;
    envelope.reportID = environment_.makeReportID();
    envelope.installID = environment_.installID();
    envelope.kind = ReportKind::userReport;
    envelope.occurredAt = reportTime;
    envelope.appVersion = environment_.appVersion;
    envelope.appBuild = environment_.appBuild;
    envelope.channel = environment_.channel;
    envelope.osVersion = environment_.osVersion;
    envelope.hardwareModel = environment_.hardwareModel;
    envelope.locale = environment_.locale;
    envelope.log = std::move(log);
    envelope.userDescription = std::move(redactedDescription);
    // Left as typed: redaction could alter the address.
    envelope.userEmail = email;
    return ReportBundleCap::fit(std::move(envelope), maxEnvelopeBytes);
}

// --- Sending ----------------------------------------------------------------------------------------

SendOutcome DiagnosticsCoordinator::sendAndRecord(const ReportEnvelope& envelope) const {
    // Calling an empty std::function throws, so an unset closure is replaced by an empty address.
    const SendOutcome outcome =
        environment_.transport->send(envelope, environment_.baseURL ? environment_.baseURL() : std::string());
    if (outcome == SendOutcome::sent) {
        // The same encoder as the upload body, so the record holds the bytes that were sent.
        std::optional<std::string> bytes;
        try {
            // Encoded only after a successful send; other outcomes leave the previous record in
            // place.
            bytes = ReportCoding::encode(envelope);
        } catch (const ReportCodingError&) {
            coordinatorLog().notice("report {} sent but not recorded: it cannot be encoded",
                                    envelope.reportID);
        }
        // A record that fails is given up: the report went, and the drain goes on.
        if (bytes) {
            try {
                environment_.recordLastSentReport(*bytes);
            } catch (const std::exception& error) {
                coordinatorLog().error("report {} sent but not recorded: {}", envelope.reportID,
                                       error.what());
            }
        }
    }
    return outcome;
}

ReportEnvelope DiagnosticsCoordinator::asSubmitted(ReportEnvelope envelope) const {
    // The description may have been edited since it was built: it is redacted again.
    if (envelope.userDescription)
        envelope.userDescription = makeRedactor(environment_)->redact(*envelope.userDescription);
    return envelope;
}

void DiagnosticsCoordinator::submit(ReportEnvelope envelope, Completion<SendOutcome> done) {
    offActor(
        [this, envelope = std::move(envelope)]() mutable {
            envelope = asSubmitted(std::move(envelope));
            const SendOutcome outcome = sendAndRecord(envelope);
            // The redacted envelope travels back with the outcome, so what enters the queue is
            // what was sent. The drain can then send it without redacting again.
            return std::make_pair(std::move(envelope), outcome);
        },
        [this, done = std::move(done)](std::pair<ReportEnvelope, SendOutcome> result) {
            auto& [envelope, outcome] = result;
            coordinatorLog().info("report {} ({}): {}", envelope.reportID, rawValue(envelope.kind),
                                  outcomeName(outcome));
            if (ReportQueuePolicy::afterSend(outcome) == QueueDecision::keep) {
                // Both dates start at the present: submitting is the consent from which later
                // resends are counted.
                QueuedReport item{envelope, environment_.now(), environment_.now()};
                state_.queue = ReportQueuePolicy::admit(state_.queue, item, environment_.now());
                coordinatorLog().info("report {} queued to be sent again", envelope.reportID);
            }
            done.deliver(outcome);
        });
}

void DiagnosticsCoordinator::drainQueue(Completion<> done) {
    onActor([this, done = std::move(done)](State& state) mutable {
        // The flag is tested and set within one actor block, so two drains cannot both start.
        if (environment_.gate->isBusy() || state.isDraining) {
            done.deliver();
            return;
        }
        state.isDraining = true;
        // Reports submitted or put back during the drain land in the live queue.
        auto pending = std::make_shared<const std::vector<QueuedReport>>(std::exchange(state.queue, {}));
        drainFrom(std::move(pending), 0, std::move(done));
    });
}

// Sends one report per call and continues from the answer. With three reports of which the first
// has expired, index 0 is skipped, 1 and 2 are sent in turn, and at 3 the drain ends. Each step is
// a new block on the actor, so other calls get in between and the stack does not grow.
void DiagnosticsCoordinator::drainFrom(PendingList pending, size_t index, Completion<> done) {
    while (index < pending->size()) {
        const QueuedReport& item = (*pending)[index];
        // One reading per report, so the reason logged below is judged by the same time as the
        // decision.
        const ReportDate now = environment_.now();
        if (ReportQueuePolicy::mayResend(item, now))
            break;
        if (item.consentedAt > now)
            coordinatorLog().notice("report {} not sent: consent dated in the future",
                                    item.envelope.reportID);
        else
            coordinatorLog().notice("report {} not sent: consent older than 7 days", item.envelope.reportID);
        ++index;
    }
    if (index == pending->size()) {
        // The sole place that clears the flag; an empty list arrives here directly.
        state_.isDraining = false;
        done.deliver();
        return;
    }
    // Copying pending copies only the pointer. The list is const and shared, so the work queue can
    // read it while the actor goes on.
    offActor([this, pending, index] { return sendAndRecord((*pending)[index].envelope); },
             [this, pending, index, done = std::move(done)](SendOutcome outcome) mutable {
                 const QueuedReport& item = (*pending)[index];
                 coordinatorLog().info("queued report {} ({}): {}", item.envelope.reportID,
                                       rawValue(item.envelope.kind), outcomeName(outcome));
                 // The item is handed back with its first consent date: a report approved on day 0
                 // that fails again on day 5 does not gain another 7 days.
                 if (ReportQueuePolicy::afterSend(outcome) == QueueDecision::keep)
                     state_.queue = ReportQueuePolicy::admit(state_.queue, item, environment_.now());
                 drainFrom(std::move(pending), index + 1, std::move(done));
             });
}

}  // namespace ferrovel
