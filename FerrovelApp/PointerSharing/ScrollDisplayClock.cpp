/*
 * Runs a display link on its own thread for the display under a given point, and moves to a new
 * thread when that display changes. ensureRunning picks the display, swaps in a new record under
 * lock_, retires the old thread, then starts the new one and waits for its report. Each record has
 * its own mutex for the handshake with its thread body, while lock_ covers which record is
 * current. A thread that has not reported when it is retired is put aside and joined by the
 * destructor.
 */
#include "FerrovelApp/PointerSharing/ScrollDisplayClock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>

#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/Thread.h"

namespace ferrovel {

using platform::InputEventLocation;

// One clock thread's record, shared between the clock and the thread's body. The mutex guards
// ready, didStart, cancelled and loop; display and thread are set before the thread starts.
struct ScrollDisplayClock::ClockThread {
    uint32_t display = 0;
    std::shared_ptr<platform::Thread> thread;

    std::mutex mutex;
    std::condition_variable readyChanged;
    bool ready = false;     // the body has made its link, or failed to
    bool didStart = false;  // the link runs
    bool cancelled = false;
    // Null until the body publishes its run loop, so a cancel can come before there is a loop to
    // stop.
    std::shared_ptr<platform::RunLoop> loop;

    void cancelAndStop() {
        thread->cancel();
        std::shared_ptr<platform::RunLoop> running;
        {
            // Setting cancelled and reading loop under one lock leaves two cases: the body has not
            // published its loop and will see the flag before making a link, or the loop is there
            // and is told to stop.
            std::lock_guard guard(mutex);
            cancelled = true;
            running = loop;
        }
        if (running)
            running->stop();
    }
    bool hasReported() {
        std::lock_guard guard(mutex);
        return ready;
    }
};

ScrollDisplayClock::ScrollDisplayClock(std::shared_ptr<platform::EventSystem> events,
                                       std::shared_ptr<platform::DisplayLinks> links,
                                       std::function<void()> onFrame)
    : events_(std::move(events)), links_(std::move(links)), onFrame_(std::move(onFrame)) {}

ScrollDisplayClock::~ScrollDisplayClock() {
    // stop() comes first because it may itself add a thread to starting_. The joins run without
    // lock_, and each lasts until that thread's link attempt is over.
    stop();
    std::vector<std::shared_ptr<ClockThread>> starting;
    {
        std::lock_guard guard(lock_);
        starting.swap(starting_);
    }
    for (const auto& t : starting)
        t->thread->join();
}

std::optional<uint32_t> ScrollDisplayClock::displayAt(InputEventLocation at) const {
    const auto displays = events_->onlineDisplayList();
    std::optional<uint32_t> main;
    for (uint32_t id : displays) {
        const auto [x, y, w, h] = events_->displayBounds(id);
        // Right and bottom edges are exclusive: with displays at x 0 and 1440, the first 1440
        // wide, a point at x 1440 belongs to the second.
        if (at.x >= x && at.x < x + w && at.y >= y && at.y < y + h)
            return id;
        // Fallback for a point outside every display: the one whose origin is (0, 0), else the
        // first active one, else nothing.
        if (!main && x == 0 && y == 0 && w > 0 && h > 0)
            main = id;
    }
    const auto active = events_->activeDisplayList();
    if (!main && !active.empty())
        main = active.front();
    return main;
}

bool ScrollDisplayClock::ensureRunning(InputEventLocation at) {
    const auto display = displayAt(at);
    if (!display || !links_)
        return false;
    const auto active = events_->activeDisplayList();
    // The display was chosen from the online list, which can include one that is not active, so
    // that is checked separately.
    if (std::find(active.begin(), active.end(), *display) == active.end() ||
        events_->displayIsAsleep(*display)) {
        stop();
        return false;
    }

    auto next = std::make_shared<ClockThread>();
    next->display = *display;
    std::shared_ptr<ClockThread> previous;
    {
        std::lock_guard guard(lock_);
        // The usual path while scrolling on one display: its thread is kept and nothing is
        // restarted.
        if (thread_ && thread_->display == *display && !thread_->thread->isCancelled())
            return true;
        const double hz = links_->maximumFramesPerSecond(*display);
        previous = std::exchange(thread_, next);
        activeDisplayID_ = *display;
        // A reported rate of 0 becomes 120, so the stored rate stays above zero.
        activeFrameHz_ = hz > 0 ? hz : defaultFrameHz;
    }
    // Retired outside lock_, because retire may take that mutex itself and it is not recursive.
    if (previous)
        retire(previous);

    // The body holds its record (which outlives it: a record is joined or kept before it goes) and
    // copies of what it calls, never the clock.
    next->thread =
        platform::Thread::make("com.ferrovel.scroll-display-clock", 0,
                               [record = next.get(), links = links_, onFrame = onFrame_, display = *display] {
                                   auto loop = platform::RunLoop::current();
                                   {
                                       std::lock_guard guard(record->mutex);
                                       if (record->cancelled) {
                                           // Reporting ready here, with didStart still false,
                                           // spares a waiting ensureRunning the full timeout.
                                           record->ready = true;
                                           record->readyChanged.notify_all();
                                           return;
                                       }
                                       record->loop = loop;
                                   }
                                   // The link is made without the mutex held, so a slow attempt
                                   // does not block cancelAndStop or the timed wait.
                                   auto link = links->makeLink(display, loop, onFrame);
                                   {
                                       std::lock_guard guard(record->mutex);
                                       record->didStart = link != nullptr;
                                       record->ready = true;
                                       record->readyChanged.notify_all();
                                   }
                                   if (!link)
                                       return;
                                   // Blocks until the loop is stopped; the link is then
                                   // invalidated on the thread that made it.
                                   loop->run();
                                   link->invalidate();
                               });
    bool started = next->thread->start();
    if (started) {
        std::unique_lock wait(next->mutex);
        // The predicate covers a body that reported before the wait began. After 250 ms without a
        // report the start counts as failed, even if the link comes up later.
        started = next->readyChanged.wait_for(wait, std::chrono::nanoseconds(readyTimeoutNanos), [&] {
            return next->ready;
        }) && next->didStart;
    }
    if (started)
        return true;
    {
        std::lock_guard guard(lock_);
        // Cleared only if this record is still the current one, so a newer one is left in place.
        if (thread_ == next) {
            thread_.reset();
            activeDisplayID_.reset();
        }
    }
    retire(next);
    return false;
}

void ScrollDisplayClock::retire(const std::shared_ptr<ClockThread>& t) {
    t->cancelAndStop();
    // Once the body has reported, the link attempt is over and the join waits only for the loop to
    // end. Before that it could last as long as the attempt, so the record is kept for the
    // destructor. A thread cannot join itself, so this must not be reached from onFrame.
    if (t->hasReported()) {
        t->thread->join();
        return;
    }
    std::lock_guard guard(lock_);
    starting_.push_back(t);
}

void ScrollDisplayClock::stop() {
    std::shared_ptr<ClockThread> current;
    {
        std::lock_guard guard(lock_);
        // The record is taken out under the lock, so a second stop finds none and does nothing.
        current = std::move(thread_);
        thread_.reset();
        activeDisplayID_.reset();
    }
    if (current)
        retire(current);
}

std::optional<uint32_t> ScrollDisplayClock::activeDisplayID() const {
    std::lock_guard guard(lock_);
    return activeDisplayID_;
}

double ScrollDisplayClock::activeFrameHz() const {
    std::lock_guard guard(lock_);
    // stop() does not reset the rate, so this still gives the last chosen display's value
    // afterwards.
    return activeFrameHz_;
}

}  // namespace ferrovel
