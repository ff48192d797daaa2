/*
 * Connects the report coordinator to the application: supplies it with settings, clock and
 * redaction lists, and carries its results to the prompt and the state store. The pinned Macs come
 * from a reader thread that answers waiting callers through a shared box, so a slow pin store
 * holds up a read for about the timeout and no longer. Continuations run on queue_ or, where the
 * prompt or the idle timer is involved, on the main queue. Those that need the runtime hold it
 * weakly and do nothing once it is gone.
 */
#include "FerrovelApp/Diagnostics/DiagnosticsRuntime.h"

#include <exception>
#include <utility>

#include "FerrovelApp/Diagnostics/DiagnosticsService.h"
#include "FerrovelApp/Diagnostics/LastSentReportStore.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelCore/Support/UUID.h"
#include "FerrovelDiagnostics/Transport/HttpsReportTransport.h"
#include "FerrovelNet/Reachability/LastAdvertisedPeerNameStore.h"
#include "FerrovelSecurityTransport/Pairing/WordList.h"

namespace ferrovel {

// ---- the pinned Macs ------------------------------------------------------------------------------

struct PinnedPeerReader::Box {
    std::mutex lock;
    std::condition_variable done;
    // Empty until the fetch has ended, so a reader can tell "no answer yet" from an answer that
    // lists no Macs.
    std::optional<std::vector<PinnedPeer>> result;
};

// The thread starts in the initializer list and uses the locks, the condition variable and the
// flags at once. That works because thread_ is declared last, after everything run() touches; a
// member added below it would not be ready yet.
PinnedPeerReader::PinnedPeerReader(Fetch fetch, std::shared_ptr<platform::Clock> clock,
                                   std::chrono::milliseconds timeout)
    : fetch_(std::move(fetch)), clock_(std::move(clock)), timeout_(timeout), thread_([this] { run(); }) {}

// Blocks until a fetch already running returns, because the join has no timeout.
PinnedPeerReader::~PinnedPeerReader() {
    {
        // Set under the lock that run() waits with; otherwise the change could fall between its
        // test and its sleep, and the wake-up would be lost.
        std::lock_guard guard(workLock_);
        stopping_ = true;
    }
    workChanged_.notify_all();
    thread_.join();
}

void PinnedPeerReader::run() {
    for (;;) {
        // Shared with the readers, so it outlives whichever side lets go first: a reader that
        // timed out, or this loop.
        std::shared_ptr<Box> box;
        {
            std::unique_lock guard(workLock_);
            workChanged_.wait(guard, [this] { return stopping_ || requested_; });
            if (stopping_)
                return;
            // The request moves from requested_ to inFlight_ under one lock, so a read arriving at
            // this moment finds it in one of the two and starts no second fetch.
            box = std::exchange(requested_, nullptr);
            inFlight_ = box;
        }
        // The fetch runs with no lock held; a read that comes meanwhile can still join the box and
        // give up on time.
        std::vector<PinnedPeer> peers;
        try {
            peers = fetch_ ? fetch_() : std::vector<PinnedPeer>{};
        } catch (const std::exception& error) {
            log_.error("pin store read failed: {}", error.what());
        }
        {
            // Stored even when every reader has timed out by now, which is how a late answer still
            // serves later reads.
            std::lock_guard guard(fallbackLock_);
            fallback_ = peers;
        }
        // No longer in flight before its answer is out: a read that follows the answer asks afresh
        // rather than taking this answer again.
        {
            std::lock_guard guard(workLock_);
            inFlight_.reset();
        }
        {
            std::lock_guard guard(box->lock);
            box->result = std::move(peers);
        }
        box->done.notify_all();
    }
}

std::vector<PinnedPeer> PinnedPeerReader::read() {
    // Taken before the wait, so the age of a cached list counts from when the read began.
    const uint64_t now = clock_->wallClockMs();
    {
        std::lock_guard guard(cacheLock_);
        // The first comparison covers a wall clock that was set back, where the unsigned
        // subtraction would wrap to a huge age. For a list stamped 10000, a read at 14999 reuses
        // it and one at 15000 asks again.
        if (cache_ && now >= cache_->second && now - cache_->second < cacheLifetimeMs)
            return cache_->first;
    }
    std::shared_ptr<Box> box;
    {
        // A fetch already asked for or running answers this read too.
        std::lock_guard guard(workLock_);
        // At most one of the two is set: while a fetch is in flight reads join it, so none places
        // a new request.
        box = inFlight_ ? inFlight_ : requested_;
        if (!box) {
            box = requested_ = std::make_shared<Box>();
        }
    }
    workChanged_.notify_all();
    std::optional<std::vector<PinnedPeer>> result;
    {
        std::unique_lock guard(box->lock);
        // The predicate is tested before sleeping, so an answer that is already there is taken
        // without waiting, and a spurious wake-up does not end the wait.
        box->done.wait_for(guard, timeout_, [&] { return box->result.has_value(); });
        // Copied rather than moved, since other reads may be waiting on the same box.
        result = box->result;
    }
    // Nothing came in time. The box is dropped here, but the fetch thread keeps its own reference
    // and finishes into it.
    if (!result) {
        {
            std::lock_guard guard(fallbackLock_);
            result = fallback_;
        }
        const double seconds = std::chrono::duration<double>(timeout_).count();
        log_.error("pin store read timed out after {}s — redacting this report with {} peer names/IDs",
                   seconds, result ? "the last known" : "no");
        if (!result)
            result.emplace();
    }
    std::lock_guard guard(cacheLock_);
    // A list taken after a timeout is cached too, so the next read need not wait again. With a
    // 3000 ms timeout, a read begun at 10000 ends near 13000, and its list serves reads until
    // 14999.
    cache_.emplace(*result, now);
    return *result;
}

// ---- the runtime ----------------------------------------------------------------------------------

namespace {

// This Mac's name ("Mac" without one), the broadcast name, the pinned Macs' names and the names Macs
// last advertised; empty names left out, duplicates kept.
std::vector<std::string> namesToHide(const platform::DefaultsStore& defaults,
                                     const std::function<std::optional<std::string>()>& localizedHostName,
                                     PinnedPeerReader& pins) {
    std::vector<std::string> names;
    const auto host = localizedHostName ? localizedHostName() : std::nullopt;
    names.push_back(host && !host->empty() ? *host : "Mac");
    if (const auto broadcast = defaults.stringForKey(SettingsKey::broadcastDisplayName);
        broadcast && !broadcast->empty())
        names.push_back(*broadcast);
    // May block for the reader's timeout, so the callers of this function may as well.
    for (const PinnedPeer& peer : pins.read())
        if (!peer.deviceName.empty())
            names.push_back(peer.deviceName);
    // Entries whose value is not a string are passed over, as are empty ones.
    if (const auto advertised = defaults.dictionaryForKey(LastAdvertisedPeerNameStore::key))
        for (const auto& [machine, value] : *advertised)
            if (const std::string* name = value.asString(); name && !name->empty())
                names.push_back(*name);
    return names;
}

// This Mac's machine ID, then the pinned Macs' in the pin store's order.
std::vector<std::string> idsToHide(const std::string& machineID, PinnedPeerReader& pins) {
    std::vector<std::string> ids{machineID};
    // When this follows namesToHide closely, the reader's cache answers and both lists rest on the
    // same fetch.
    for (const PinnedPeer& peer : pins.read())
        ids.push_back(peer.machineID);
    return ids;
}

}  // namespace

// Observing waits until a shared_ptr owns the runtime: inside the constructor weak_from_this()
// would give an empty pointer, and no mode change would ever reach it.
std::shared_ptr<DiagnosticsRuntime> DiagnosticsRuntime::make(Dependencies dependencies, Present present) {
    std::shared_ptr<DiagnosticsRuntime> runtime(
        new DiagnosticsRuntime(std::move(dependencies), std::move(present)));
    runtime->observeModeChanges();
    return runtime;
}

// The initializers read deps_, not the parameter it was moved from, and so rely on deps_ being
// declared first.
DiagnosticsRuntime::DiagnosticsRuntime(Dependencies dependencies, Present present)
    : deps_(std::move(dependencies)),
      present_(std::move(present)),
      main_(deps_.queues->mainQueue()),
      queue_(deps_.queues->makeQueue("app.ferrovel.diagnostics.runtime")),
      gate_(std::make_shared<DiagnosticsActivityGate>()),
      pins_(std::make_shared<PinnedPeerReader>(deps_.pinnedPeers, deps_.clock, deps_.pinTimeout)) {
    // Values are matched by position, so a field added to the environment must be added here at
    // the same place. The defaults are read through functions, so a changed address applies
    // without a restart.
    DiagnosticsEnvironment environment{
        deps_.reports,
        deps_.harvester,
        deps_.homeDirectory,
        deps_.userName,
        {},
        {},
        deps_.transport,
        gate_,
        [defaults = deps_.defaults] { return defaults->stringForKey(reportBaseURLKey).value_or(""); },
        [defaults = deps_.defaults] { return DiagnosticsService::installID(*defaults); },
        deps_.appVersion.empty() ? "0" : deps_.appVersion,
        deps_.appBuild.empty() ? "0" : deps_.appBuild,
        Channel::production,
        deps_.osVersion,
        deps_.hardwareModel,
        deps_.locale,
        [] { return UUID::random().uuidString(); },
        [clock = deps_.clock] { return ReportDate(std::chrono::milliseconds(clock->wallClockMs())); },
        [folder = deps_.diagnosticsFolder](const std::string& bytes) {
            // The folder is resolved for each record; when there is none, the bytes are not kept.
            if (const auto where = folder ? folder() : std::nullopt)
                LastSentReportStore::record(bytes, *where);
        },
    };
    // Both hold what they read, so a coordinator still at work after the runtime went reads nothing freed.
    environment.machineNames = [defaults = deps_.defaults, host = deps_.localizedHostName, pins = pins_] {
        return namesToHide(*defaults, host, *pins);
    };
    environment.machineIDs = [id = deps_.machineID, pins = pins_] { return idsToHide(id, *pins); };
    for (std::string_view word : pairingWordList())
        environment.pairingWords.emplace_back(word);
    coordinator_ = DiagnosticsCoordinator::make(std::move(environment), *deps_.queues);
    stateIO_ = DiagnosticsStateIO::make(*deps_.queues, deps_.diagnosticsFolder, deps_.reports);
}

// An observer ID of 0 means that none was added.
DiagnosticsRuntime::~DiagnosticsRuntime() {
    if (modeObserver_ && deps_.notifications)
        deps_.notifications->removeObserver(modeObserver_);
    if (idleTimer_)
        idleTimer_->cancel();
}

void DiagnosticsRuntime::observeModeChanges() {
    if (!deps_.notifications)
        return;
    const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
    modeObserver_ =
        deps_.notifications->addObserver(ferrovelReportModeChanged, [weak, main = main_](const std::string&) {
            // The mode is read when the block runs on the main queue, not when the notice is
            // posted. If never and then ask are stored before it runs, both blocks apply ask.
            main->async([weak] {
                if (const auto self = weak.lock())
                    self->applyModeChange(self->mode());
            });
        });
}

ReportMode DiagnosticsRuntime::mode() const {
    return DiagnosticsService::mode(*deps_.defaults);
}

bool DiagnosticsRuntime::hasReportAddress() const {
    // The transport's own rule: an address it would not send to keeps every report here.
    return HttpsReportTransport::isReportAddress(deps_.defaults->stringForKey(reportBaseURLKey).value_or(""));
}

std::vector<std::string> DiagnosticsRuntime::machineNames() {
    return namesToHide(*deps_.defaults, deps_.localizedHostName, *pins_);
}

std::vector<std::string> DiagnosticsRuntime::machineIDs() {
    return idsToHide(deps_.machineID, *pins_);
}

// The continuation runs on queue_, so one that touches the prompt must hop to the main queue
// itself.
void DiagnosticsRuntime::persist(std::function<void()> then) {
    stateIO_->persistCoordinatorState(coordinator_, {queue_, std::move(then)});
}

// The steps are written last to first, since each lambda is captured by the one that runs before
// it: load, restore, delay, drain, scan, persist, handle.
void DiagnosticsRuntime::startAfterLaunch() {
    if (mode() == ReportMode::never) {
        // Nothing is given to the coordinator: only a stored queue is emptied, the handled names kept.
        stateIO_->loadState({queue_, [io = stateIO_](DiagnosticsStateStore::State state) {
                                 if (!state.queue.empty())
                                     io->saveState(std::move(state.processed), {}, {});
                             }});
        return;
    }
    const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
    const auto afterScan = [weak](std::optional<ReportEnvelope> found) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->log_.info("launch scan: {}", found ? "a report to handle" : "nothing new to report");
        // Persisted even when nothing was found, and before a found report is handled, so the
        // state the scan left is stored before the user is asked.
        self->persist([weak, found = std::move(found)] {
            const auto self = weak.lock();
            if (!self || !found)
                return;
            self->main_->async([weak, found] {
                if (const auto self = weak.lock())
                    self->handleReport(found);
            });
        });
    };
    // Holds only a weak pointer, so the delay does not keep the runtime alive.
    const auto afterDelay = [weak, afterScan] {
        const auto self = weak.lock();
        if (!self)
            return;
        // The scan starts from the drain's completion, so reports queued earlier have had their
        // attempt before a new one is looked for.
        self->coordinator_->drainQueue(
            {self->queue_, [weak, afterScan] {
                 if (const auto self = weak.lock())
                     self->coordinator_->scanForNewReport({}, {self->queue_, afterScan});
             }});
    };
    stateIO_->loadState({queue_, [weak, afterDelay](DiagnosticsStateStore::State state) {
                             const auto self = weak.lock();
                             if (!self)
                                 return;
                             // The delay is counted from the end of the restore, so the drain
                             // cannot run before the stored queue is back in the coordinator.
                             self->coordinator_->restore(std::move(state.processed), std::move(state.queue),
                                                         {self->queue_, [weak, afterDelay] {
                                                              if (const auto self = weak.lock())
                                                                  self->queue_->asyncAfter(launchDelayNanos,
                                                                                           afterDelay);
                                                          }});
                         }});
    startIdleTimer();
}

void DiagnosticsRuntime::handleReport(std::optional<ReportEnvelope> envelope) {
    // No envelope means opening the prompt in its gathering state, which happens in mode always
    // too.
    if (!envelope) {
        if (present_)
            present_(std::nullopt);
        return;
    }
    if (mode() == ReportMode::always) {
        send(std::move(*envelope));
        return;
    }
    if (present_)
        present_(std::move(envelope));
}

void DiagnosticsRuntime::send(ReportEnvelope envelope) {
    const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
    // The outcome is not looked at: the state is persisted whether or not the report went out.
    coordinator_->submit(std::move(envelope), {queue_, [weak](SendOutcome) {
                                                   if (const auto self = weak.lock())
                                                       self->persist();
                                               }});
}

void DiagnosticsRuntime::reportABug() {
    const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
    // Queued on the main queue before the build is asked for, so the gathering prompt opens ahead
    // of the envelope that fills it.
    main_->async([weak] {
        if (const auto self = weak.lock())
            self->handleReport(std::nullopt);
    });
    // A user report is never sent before the user has seen it, whatever the mode.
    coordinator_->buildUserReport("", std::nullopt, {main_, [weak](ReportEnvelope envelope) {
                                                         // Calls present_ directly, because handleReport
                                                         // would send the envelope at once in mode always.
                                                         const auto self = weak.lock();
                                                         if (self && self->present_)
                                                             self->present_(std::move(envelope));
                                                     }});
}

void DiagnosticsRuntime::startIdleTimer() {
    if (idleTimer_)
        idleTimer_->cancel();
    const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
    idleTimer_ = main_->makeTimer(idleIntervalNanos, idleIntervalNanos, 0, [weak] {
        const auto self = weak.lock();
        // A tick during a control session is skipped, not postponed: the next attempt comes a full
        // interval later, even if the session ends a minute after.
        if (!self || self->gate_->isBusy())
            return;
        self->coordinator_->drainQueue({self->queue_, [weak] {
                                            if (const auto self = weak.lock())
                                                self->persist();
                                        }});
    });
}

void DiagnosticsRuntime::applyModeChange(ReportMode mode) {
    if (mode == ReportMode::never) {
        if (idleTimer_) {
            idleTimer_->cancel();
            // Reset as well as cancelled, because a null pointer is what lets a later change to
            // ask or always start a new timer.
            idleTimer_.reset();
        }
        const std::weak_ptr<DiagnosticsRuntime> weak = weak_from_this();
        // Persisted once the queue is empty, so a later launch does not restore the dropped
        // reports.
        coordinator_->clearQueue({queue_, [weak] {
                                      if (const auto self = weak.lock())
                                          self->persist();
                                  }});
        return;
    }
    // A change between ask and always keeps the running timer; restarting it would push the next
    // retry back by up to six hours.
    if (!idleTimer_)
        startIdleTimer();
}

}  // namespace ferrovel
