#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FerrovelInput/Tap/EventTap.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/IOKit/PowerManager.h"

namespace ferrovel {

// Where injected events go.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void post(const platform::InputEvent& event) = 0;
};

// Posts at the hardware level of the event system, synchronously on "app.ferrovel.input.inject":
// posts from any thread are serialised, and the caller returns only after its post. Once the queues
// have shut down (the program is ending) a post is dropped, never thrown at the caller.
class CGPoster final : public EventPoster {
public:
    static constexpr const char* queueLabel = "app.ferrovel.input.inject";
    CGPoster(platform::DispatchQueueFactory& queues, std::shared_ptr<platform::EventSystem> system);
    void post(const platform::InputEvent& event) override;
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::shared_ptr<platform::EventSystem> system_;
};

// Keeps what it is given, in order; for single-threaded use under tests.
class InertEventPoster final : public EventPoster {
public:
    void post(const platform::InputEvent& event) override { posted_.push_back(event); }
    const std::vector<platform::InputEvent>& posted() const { return posted_; }

private:
    std::vector<platform::InputEvent> posted_;
};

// A tap that never taps: start, stop and setSwallow do nothing; handle passes events through.
class InertEventTap final : public EventTap {
public:
    void start() override {}
    void stop() override {}
    void setSwallow(bool) override {}
};

// Whom to tell that a user is active.
class UserActivityDeclaring {
public:
    virtual ~UserActivityDeclaring() = default;
    virtual void declareUserActivity() = 0;
};

// Declares local user activity to the power manager under one reused assertion, so the display
// wakes and stays awake while a remote user drives this Mac.
class IOPMUserActivityDeclarer final : public UserActivityDeclaring {
public:
    static constexpr const char* assertionName = "Ferrovel remote input";
    explicit IOPMUserActivityDeclarer(std::shared_ptr<platform::PowerManager> power) : power_(std::move(power)) {}
    void declareUserActivity() override;
    uint32_t assertionID() const;

private:
    std::shared_ptr<platform::PowerManager> power_;
    mutable std::mutex lock_;
    uint32_t assertionID_ = 0;
};

// Latency samples with nearest-rank percentiles.
class LatencyStats {
public:
    void record(uint64_t sample) { samples_.push_back(sample); }
    size_t count() const { return samples_.size(); }
    // 0 without samples; otherwise the sorted sample at min(count - 1, floor(q * count)).
    uint64_t p50() const { return percentile(0.5); }
    uint64_t p99() const { return percentile(0.99); }
    uint64_t percentile(double q) const;

private:
    std::vector<uint64_t> samples_;
};

}  // namespace ferrovel
