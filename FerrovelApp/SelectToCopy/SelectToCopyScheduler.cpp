#include "FerrovelApp/SelectToCopy/SelectToCopyScheduler.h"

#include <atomic>

namespace ferrovel {

namespace {

constexpr uint64_t nanosPerMs = 1'000'000;

uint64_t delayNanos(int64_t ms) {
    return ms > 0 ? static_cast<uint64_t>(ms) * nanosPerMs : 0;
}

// A flag read by the tick or the work item when its turn comes. Cancelling never reaches into the
// queue: a submitted item still runs and then does nothing.
class FlagCancellable final : public SelectToCopyCancellable {
public:
    void cancel() override { cancelled.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled{false};
};

struct RepeatingSeries {
    std::shared_ptr<platform::DispatchQueue> main;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<FlagCancellable> token;
    uint64_t intervalNanos = 0;
    uint64_t deadlineNanos = 0;
    std::function<void()> work;
};

void submitTick(const std::shared_ptr<RepeatingSeries>& series) {
    series->main->asyncAfter(series->intervalNanos, [series] {
        if (series->token->isCancelled() || series->clock->uptimeNanos() >= series->deadlineNanos)
            return;
        series->work();
        submitTick(series);
    });
}

}  // namespace

SystemSelectToCopyScheduler::SystemSelectToCopyScheduler(
    std::shared_ptr<platform::DispatchQueueFactory> queues)
    : main_(queues->mainQueue()), clock_(queues->clock()) {}

std::shared_ptr<SelectToCopyCancellable> SystemSelectToCopyScheduler::schedule(int64_t afterMs,
                                                                               std::function<void()> work) {
    auto token = std::make_shared<FlagCancellable>();
    main_->asyncAfter(delayNanos(afterMs), [token, work = std::move(work)] {
        if (!token->isCancelled())
            work();
    });
    return token;
}

std::shared_ptr<SelectToCopyCancellable> SystemSelectToCopyScheduler::scheduleRepeating(
    int64_t everyMs, int64_t deadlineMs, std::function<void()> work) {
    auto series = std::make_shared<RepeatingSeries>();
    series->main = main_;
    series->clock = clock_;
    series->token = std::make_shared<FlagCancellable>();
    series->intervalNanos = delayNanos(everyMs);
    series->deadlineNanos = clock_->uptimeNanos() + delayNanos(deadlineMs);
    series->work = std::move(work);
    submitTick(series);
    return series->token;
}

int64_t SystemSelectToCopyScheduler::nowMs() const {
    return static_cast<int64_t>(clock_->uptimeNanos() / nanosPerMs);
}

namespace {

class EntryCancellable final : public SelectToCopyCancellable {
public:
    EntryCancellable(FakeSelectToCopyScheduler& scheduler, size_t index)
        : scheduler_(&scheduler), index_(index) {}
    void cancel() override { scheduler_->entries[index_].cancelled = true; }

private:
    FakeSelectToCopyScheduler* scheduler_;
    size_t index_;
};

}  // namespace

std::shared_ptr<SelectToCopyCancellable> FakeSelectToCopyScheduler::schedule(int64_t afterMs,
                                                                             std::function<void()> work) {
    entries.push_back(Entry{now + afterMs, std::nullopt, std::nullopt, std::move(work), false});
    return std::make_shared<EntryCancellable>(*this, entries.size() - 1);
}

std::shared_ptr<SelectToCopyCancellable> FakeSelectToCopyScheduler::scheduleRepeating(
    int64_t everyMs, int64_t deadlineMs, std::function<void()> work) {
    entries.push_back(Entry{now + everyMs, everyMs, now + deadlineMs, std::move(work), false});
    return std::make_shared<EntryCancellable>(*this, entries.size() - 1);
}

size_t FakeSelectToCopyScheduler::advanceTo(int64_t to) {
    // fireAt of an entry still to run, or none once it has run out.
    const auto pending = [&](const Entry& entry) {
        if (entry.cancelled || !entry.work)
            return false;
        return !entry.deadline || entry.fireAt < *entry.deadline;
    };
    size_t runs = 0;
    for (;;) {
        std::optional<size_t> next;
        for (size_t i = 0; i < entries.size(); ++i)
            if (pending(entries[i]) && entries[i].fireAt <= to &&
                (!next || entries[i].fireAt < entries[*next].fireAt))
                next = i;
        if (!next)
            break;
        const size_t index = *next;
        if (entries[index].fireAt > now)
            now = entries[index].fireAt;
        // The work may schedule more, which moves the entries; run a copy.
        std::function<void()> work = entries[index].work;
        if (entries[index].interval) {
            entries[index].fireAt = now + std::max<int64_t>(*entries[index].interval, 1);
        } else {
            entries[index].work = nullptr;
        }
        work();
        ++runs;
    }
    if (to > now)
        now = to;
    return runs;
}

}  // namespace ferrovel
