/*
 * Runs a loop that schedules itself: iterate() asks the probe who holds the mount point, acts on
 * the answer, and the next call comes from sleep() or from the follow-up of a helper thread. An
 * absent mount leads through probeAbsent() to a remount, and remountSettled() accepts whichever
 * comes first, the helper's result or the budget timer. The loop's flags and counters are touched
 * only on the serial queue and so need no lock. The mutex covers the sleep timer and the helper
 * list, which stop() takes over from another thread.
 */
#include "FerrovelApp/QuickShare/DriveMountSupervisor.h"

#include <cmath>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr uint64_t nanosPerSecond = 1'000'000'000ull;

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += " | ";
        out += items[i];
    }
    return out;
}

// Seconds as a decimal number that always shows its fraction ("1.0", "1.5", "60.0").
std::string secondsText(uint64_t nanos) {
    // The "{}" format drops a zero fraction, so 60 seconds comes out as "60" and gets ".0" below.
    // Looking for 'e' as well keeps the suffix off exponent forms such as "1e-09".
    std::string text = fmt::format("{}", static_cast<double>(nanos) / nanosPerSecond);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// An empty piece passes as hex, so the caller has to check the length too.
bool isLowerHex(const std::string& piece) {
    for (const char c : piece)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

}  // namespace

// Defined only here, so other source files see an incomplete type and cannot create one. The
// constructor itself must stay public because std::make_shared calls it.
struct DriveMountSupervisor::Token {};

std::shared_ptr<DriveMountSupervisor> DriveMountSupervisor::make(std::shared_ptr<const DriveMountProbing> probe,
                                                                 platform::DispatchQueueFactory& queues,
                                                                 std::function<double()> jitter,
                                                                 OnEvent onEvent) {
    // Shared ownership is required: the queued blocks reach the supervisor through
    // weak_from_this().
    return std::make_shared<DriveMountSupervisor>(Token{}, std::move(probe),
                                                  queues.makeQueue("app.ferrovel.drive-mount.supervisor"),
                                                  std::move(jitter), std::move(onEvent));
}

DriveMountSupervisor::DriveMountSupervisor(Token, std::shared_ptr<const DriveMountProbing> probe,
                                           std::shared_ptr<platform::DispatchQueue> queue,
                                           std::function<double()> jitter, OnEvent onEvent)
    : probe_(std::move(probe)), queue_(std::move(queue)), jitter_(std::move(jitter)), onEvent_(std::move(onEvent)) {}

DriveMountSupervisor::~DriveMountSupervisor() { stop(); }

void DriveMountSupervisor::run(std::filesystem::path mountPoint, Remount remount,
                               ExpectedExportPath expectedExportPath, Relinquish relinquish) {
    // A run() after stop() starts nothing, and still uses up the one allowed start.
    if (started_.exchange(true) || stopped_)
        return;
    mountPoint_ = std::move(mountPoint);
    remount_ = std::move(remount);
    expectedExportPath_ = std::move(expectedExportPath);
    relinquish_ = std::move(relinquish);
    // Queued blocks hold a weak reference, so a waiting probe does not keep the supervisor alive.
    std::weak_ptr<DriveMountSupervisor> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock())
            self->iterate();
    });
}

// Sets stopped_ before taking the lock. sleep() and offQueue() check the flag again under the same
// lock, so a timer or helper is either stored in time to be taken here or is cancelled or never
// started.
void DriveMountSupervisor::stop() {
    stopped_ = true;
    std::shared_ptr<platform::DispatchTimer> timer;
    std::vector<Helper> helpers;
    {
        // Both are moved out so that the joins below happen without the mutex. Otherwise a probe
        // on the queue could block in sleep() for as long as a remount takes to return.
        std::lock_guard lock(mutex_);
        timer = std::move(sleepTimer_);
        helpers = std::move(helpers_);
    }
    if (timer)
        timer->cancel();
    // All helpers are asked to stop before the first join, so they wind down side by side instead
    // of one after another.
    for (auto& helper : helpers)
        helper.thread.request_stop();
    helpers.clear();  // joins
}

// Returns the stop source of the new thread, or null once the supervisor has stopped. In that case
// neither `work` nor `then` runs, and the loop ends there.
std::shared_ptr<std::stop_source> DriveMountSupervisor::offQueue(std::function<void(std::stop_token)> work,
                                                                 std::function<void()> then) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<DriveMountSupervisor> weak = weak_from_this();
    std::vector<Helper> finished;
    std::shared_ptr<std::stop_source> source;
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return nullptr;
        // Helpers that have finished are collected on each new start, which keeps the list from
        // growing with every remount. They are moved out and joined only after the lock is
        // released.
        for (auto it = helpers_.begin(); it != helpers_.end();) {
            if (*it->done) {
                finished.push_back(std::move(*it));
                it = helpers_.erase(it);
            } else {
                ++it;
            }
        }
        // The thread captures the queue by shared pointer and the supervisor weakly, so it can
        // post its end without touching a member of the supervisor.
        std::jthread thread([work = std::move(work), then = std::move(then), done, weak,
                             queue = queue_](std::stop_token stop) {
            work(stop);
            *done = true;
            queue->async([weak, then] {
                // `then` may capture a bare `this`, because it runs only while `self` holds the
                // supervisor alive.
                if (auto self = weak.lock(); self && !self->stopped_)
                    then();
            });
        });
        source = std::make_shared<std::stop_source>(thread.get_stop_source());
        helpers_.push_back(Helper{std::move(thread), done});
    }
    finished.clear();  // joins threads whose work has already returned
    return source;
}

void DriveMountSupervisor::send(const DriveMountSupervisionEvent& event) {
    if (onEvent_ && !stopped_)
        onEvent_(event);
}

void DriveMountSupervisor::sleep(uint64_t nanos) {
    if (stopped_)
        return;
    std::weak_ptr<DriveMountSupervisor> weak = weak_from_this();
    auto timer = queue_->makeTimer(nanos, 0, 0, [weak] {
        if (auto self = weak.lock(); self && !self->stopped_)
            self->iterate();
    });
    // The timer is created outside the lock, so stop() may have run in between. Checking again
    // here cancels a timer that stop() could not have seen.
    std::lock_guard lock(mutex_);
    if (stopped_)
        timer->cancel();
    else
        sleepTimer_ = std::move(timer);
}

void DriveMountSupervisor::iterate() {
    if (stopped_)
        return;
    const std::optional<std::string> expected = expectedExportPath_();
    // Without a running server there is no export path to compare with, so the probe is skipped
    // and all flags and counters stay as they are.
    if (!expected)
        return sleep(probeIntervalNanos);
    const std::string path = pathText();
    switch (probe_->ownership(mountPoint_, *expected)) {
    case DriveMountOwnership::ours:
        // Set only when remounting was given up, so an ordinary healthy probe writes no log line
        // every two seconds.
        if (resumeNoticePending_) {
            log_.notice("Ferrovel Drive at {} reads as ours again; resuming supervision.", platform::priv(path));
            DebugTrace::log("drive", [&] {
                return path + " reads as ours again \u2014 the mount-state check is agreeing with reality, so "
                              "supervision resumes";
            });
        }
        // A reading of "ours" is the only proof that a remount worked, so it clears the whole
        // history, including gaveUp_.
        lossAnnounced_ = lastRemountSucceeded_ = gaveUp_ = stoodDown_ = resumeNoticePending_ = false;
        consecutiveFailures_ = unconfirmedRemounts_ = 0;
        return sleep(probeIntervalNanos);
    case DriveMountOwnership::foreign:
        // The stand-down was already announced and carried out, so later foreign readings only
        // wait. If the other mount goes away, the absent case can start with fresh counters.
        if (stoodDown_) {
            consecutiveFailures_ = unconfirmedRemounts_ = 0;
            lossAnnounced_ = lastRemountSucceeded_ = false;
            return sleep(probeIntervalNanos);
        }
        log_.error("Ferrovel Drive at {} is held by another mount that is not ours. Standing down rather than "
                   "remounting over it.",
                   platform::priv(path));
        DebugTrace::log("drive", [&] {
            return path + " is mounted by something that is not this process \u2014 standing down instead of "
                          "remounting, because a remount unmounts every Ferrovel export and the other side would "
                          "remount straight back";
        });
        send(DriveMountSupervisionEvent::standDown());
        // relinquish may block and therefore runs on a helper. No probe is scheduled here:
        // relinquished() schedules the next one, so the loop rests until the service has let go of
        // its mount.
        if (!offQueue([relinquish = relinquish_](std::stop_token) { relinquish(); },
                      [this] { relinquished(); }))
            return;
        return;
    case DriveMountOwnership::absent:
        return probeAbsent();
    // An unclear reading is no evidence of a loss: nothing is remounted and no counter moves.
    case DriveMountOwnership::unknown:
        return sleep(probeIntervalNanos);
    }
}

void DriveMountSupervisor::relinquished() {
    stoodDown_ = true;
    lossAnnounced_ = lastRemountSucceeded_ = false;
    consecutiveFailures_ = unconfirmedRemounts_ = 0;
    sleep(probeIntervalNanos);
}

void DriveMountSupervisor::probeAbsent() {
    // After giving up, the loop still probes but starts no remount, so only a reading of "ours"
    // ends this state.
    if (gaveUp_)
        return sleep(probeIntervalNanos);
    const std::string path = pathText();
    // Counts remounts that reported success and were then still found absent. With a limit of 3,
    // the first loss has n = 0, and the absent readings after three successful remounts have n =
    // 1, 2 and 3; the last one gives up instead of remounting a fourth time.
    int64_t n = unconfirmedRemounts_;
    if (lastRemountSucceeded_)
        ++n;
    if (n >= unconfirmedRemountLimit) {
        const DriveMountDiagnostics diagnostics = probe_->diagnostics(mountPoint_);
        const std::string exportPath = redactedExportPath(expectedExportPath_());
        log_.error("Ferrovel Drive supervision has stopped remounting {}: {} remounts in a row reported success and "
                   "the mount point still does not read as ours. This is a mount-state comparison failure, not a "
                   "lost mount. Looked for one of {}; the mount table reports {}; expected export path {}.",
                   platform::priv(path), unconfirmedRemountLimit, platform::priv(joined(diagnostics.candidates)),
                   platform::priv(joined(diagnostics.mountedOn)), exportPath);
        DebugTrace::log("drive", [&] {
            return "mount supervision STOOD DOWN at " + path + " \u2014 " + std::to_string(unconfirmedRemountLimit) +
                   " successful remounts never became ours, so this is a comparison bug rather than a lost mount "
                   "and remounting again would only take the mount point away from whoever holds it. candidates=[" +
                   joined(diagnostics.candidates) + "] mount table f_mntonname=[" + joined(diagnostics.mountedOn) +
                   "]";
        });
        send(DriveMountSupervisionEvent::unverifiable());
        gaveUp_ = resumeNoticePending_ = true;
        stoodDown_ = lastRemountSucceeded_ = false;
        unconfirmedRemounts_ = n;
        return sleep(probeIntervalNanos);
    }
    // The loss is announced once and not again for each retry: a failed remount leaves
    // lossAnnounced_ set, a successful one clears it.
    if (!lossAnnounced_) {
        const DriveMountDiagnostics diagnostics = probe_->diagnostics(mountPoint_);
        log_.error("Ferrovel Drive at {} is no longer mounted; remounting. Looked for one of {}; the mount table "
                   "reports {}.",
                   platform::priv(path), platform::priv(joined(diagnostics.candidates)),
                   platform::priv(joined(diagnostics.mountedOn)));
        DebugTrace::log("drive", [&] {
            return "mount LOST at " + path + " \u2014 nothing is mounted there any more; remounting. candidates=[" +
                   joined(diagnostics.candidates) + "] mount table f_mntonname=[" + joined(diagnostics.mountedOn) +
                   "]";
        });
        send(DriveMountSupervisionEvent::lost());
    }

    // The bounded remount: the remount on its thread races a 90-second timer on the queue; whichever
    // settles first decides, and a remount that ran out of time is asked to stop.
    pendingUnconfirmed_ = n;
    // The number ties both possible endings to this attempt. A helper that returns long after its
    // budget ran out still carries the old number and cannot settle a newer attempt.
    const uint64_t attempt = ++remountAttempt_;
    remountSettledOnce_ = false;
    // Shared because the helper writes it and the queue reads it. The write comes before `then` is
    // posted, so the result is complete when read.
    auto ok = std::make_shared<std::atomic<bool>>(false);
    remountStop_ = offQueue([remount = remount_, ok](std::stop_token stop) { *ok = remount(stop); },
                            [this, attempt, ok] { remountSettled(attempt, *ok, false); });
    if (!remountStop_)
        return;
    std::weak_ptr<DriveMountSupervisor> weak = weak_from_this();
    // This code runs on the serial queue, so even a remount that returns at once cannot reach
    // remountSettled() before budgetTimer_ is stored.
    budgetTimer_ = queue_->makeTimer(remountBudgetNanos, 0, 0, [weak, attempt] {
        if (auto self = weak.lock(); self && !self->stopped_)
            self->remountSettled(attempt, false, true);
    });
}

// Called from the helper's follow-up and from the budget timer. The first call for the current
// attempt decides and schedules the next probe; the other is dropped, so the loop is never
// scheduled twice.
void DriveMountSupervisor::remountSettled(uint64_t attempt, bool ok, bool timedOut) {
    if (attempt != remountAttempt_ || remountSettledOnce_)
        return;
    remountSettledOnce_ = true;
    if (budgetTimer_) {
        budgetTimer_->cancel();
        budgetTimer_.reset();
    }
    if (timedOut) {
        log_.error("a Ferrovel Drive remount did not finish within its budget");
        // The helper is only asked to stop, not waited for, as joining here would block the queue.
        // A later offQueue() or stop() joins it.
        if (remountStop_)
            remountStop_->request_stop();
    }
    remountStop_.reset();
    const std::string path = pathText();
    uint64_t interval = probeIntervalNanos;
    if (ok) {
        log_.notice("Ferrovel Drive remounted at {}.", platform::priv(path));
        DebugTrace::log("drive", [&] { return "mount RECOVERED at " + path; });
        send(DriveMountSupervisionEvent::recovered());
        // Success ends the growing delay, but the unconfirmed count is kept until a probe agrees.
        consecutiveFailures_ = 0;
    } else {
        ++consecutiveFailures_;
        interval = remountDelayNanos(consecutiveFailures_, jitter_ ? jitter_() : 0.0);
        DebugTrace::log("drive", [&] {
            return "remount of " + path + " failed (attempt " + std::to_string(consecutiveFailures_) +
                   ") \u2014 waiting " + secondsText(interval) + " seconds before the next one";
        });
        send(DriveMountSupervisionEvent::retryFailed(consecutiveFailures_));
    }
    lastRemountSucceeded_ = ok;
    lossAnnounced_ = !ok;
    gaveUp_ = stoodDown_ = false;
    // Stores the count this attempt began with; the next absent reading adds one if the remount
    // reported success.
    unconfirmedRemounts_ = pendingUnconfirmed_;
    sleep(interval);
}

// Attempt 3 with jitter 0.5 gives d = 4 s, extra = 4 × 0.5 × 0.5 = 1 s, so 5 s. Attempt 7 would
// double to 64 s and is cut to 60 s, whatever the jitter.
uint64_t DriveMountSupervisor::remountDelayNanos(int64_t attempt, double jitter) {
    constexpr uint64_t base = nanosPerSecond;
    constexpr uint64_t cap = 60 * nanosPerSecond;
    // NaN, infinities and negative values become 0, and finite values above 1 become 1, which
    // keeps the conversion to an integer below in range.
    const double j = std::isfinite(jitter) && jitter > 0 ? std::min(jitter, 1.0) : 0.0;
    uint64_t d = base;
    // Stopping at the cap keeps d from overflowing however large the attempt number grows.
    for (int64_t i = 1; i < attempt && d < cap; ++i)
        d *= 2;
    d = std::min(d, cap);
    const auto extra = static_cast<uint64_t>(static_cast<double>(d) * 0.5 * j);
    return std::min(cap, d + extra);
}

// "/a/0123456789abcdef/b" becomes "/a/<16 hex>/b". Shorter pieces and pieces with any other
// character, upper-case letters included, are kept as they are.
std::string DriveMountSupervisor::redactedExportPath(const std::optional<std::string>& exportPath) {
    if (!exportPath)
        return "<no server running>";
    std::string out;
    size_t start = 0;
    // Splitting by hand keeps empty pieces, so leading, double and trailing slashes survive.
    while (true) {
        const size_t slash = exportPath->find('/', start);
        const std::string piece = exportPath->substr(start, slash == std::string::npos ? std::string::npos
                                                                                          : slash - start);
        out += piece.size() >= 16 && isLowerHex(piece) ? "<" + std::to_string(piece.size()) + " hex>" : piece;
        if (slash == std::string::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

}  // namespace ferrovel
