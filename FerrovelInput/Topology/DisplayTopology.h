#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/Machine.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

// Which displays this Mac has now, how often the configuration changed, and a callback once the
// displays have settled after a change or a wake.
class DisplayTopologyProviding {
public:
    using Observer = std::function<void(const Machine&)>;
    virtual ~DisplayTopologyProviding() = default;
    virtual Machine current() const = 0;
    // Grows by one for every change signal.
    virtual int64_t reconfigurationGeneration() const = 0;
    // Replaces the observer; it may be called on another thread.
    virtual void observe(Observer observer) = 0;
    virtual void stop() = 0;
};

// One Display per ID, in the given order, with its bounds and scale.
Machine buildMachine(const MachineID& id, const std::vector<uint32_t>& displayIDs,
                     const std::function<Rect(uint32_t)>& bounds,
                     const std::function<double(uint32_t)>& scale);

// The active displays when there are any; otherwise the online ones that mirror no other, in order.
std::vector<uint32_t> resolveDisplayIDs(const std::vector<uint32_t>& active,
                                        const std::vector<uint32_t>& online,
                                        const std::function<bool(uint32_t)>& isMirrorSecondary);

// Turns notices of the given names into one callback each, until stopped.
class ScreenWakeBridge {
public:
    ScreenWakeBridge(std::shared_ptr<platform::NotificationCenter> center,
                     const std::vector<std::string>& names, std::function<void()> onWake);
    ~ScreenWakeBridge();
    ScreenWakeBridge(const ScreenWakeBridge&) = delete;
    ScreenWakeBridge& operator=(const ScreenWakeBridge&) = delete;
    // Removes every observer; safe to repeat.
    void stop();

private:
    std::shared_ptr<platform::NotificationCenter> center_;
    std::mutex lock_;
    std::vector<uint64_t> tokens_;
};

// The live topology over the event system's display configuration. A burst of reconfiguration or
// wake signals gives one notification on "app.ferrovel.input.topology", 150 ms after the last.
class CGDisplayTopology final : public DisplayTopologyProviding,
                                public std::enable_shared_from_this<CGDisplayTopology> {
public:
    static constexpr const char* queueLabel = "app.ferrovel.input.topology";
    static constexpr uint64_t debounceNanos = 150'000'000;

    // Registers for reconfiguration and wake signals at once.
    static std::shared_ptr<CGDisplayTopology> make(MachineID machineID,
                                                   platform::DispatchQueueFactory& queues,
                                                   std::shared_ptr<platform::EventSystem> system);
    ~CGDisplayTopology() override;

    // Read from the system on every call.
    Machine current() const override;
    int64_t reconfigurationGeneration() const override;
    // Replaces the observer, then calls it at once on the caller's thread with current().
    void observe(Observer observer) override;
    // Unregisters, cancels a pending notification and drops the observer; safe to repeat.
    void stop() override;

private:
    CGDisplayTopology(MachineID machineID, std::shared_ptr<platform::DispatchQueue> queue,
                      std::shared_ptr<platform::EventSystem> system);
    void signal();
    void schedule();

    const MachineID machineID_;
    const std::shared_ptr<platform::DispatchQueue> debounceQueue_;
    const std::shared_ptr<platform::EventSystem> system_;
    mutable std::mutex lock_;
    std::shared_ptr<const Observer> onChange_;
    std::shared_ptr<platform::DispatchTimer> pending_;
    int64_t generation_ = 0;
    uint64_t reconfigurationToken_ = 0;
    bool stopped_ = false;
    std::unique_ptr<ScreenWakeBridge> wakeBridge_;
};

// The in-memory topology; not thread-safe except simulateFromBackgroundQueue.
class MockDisplayTopology final : public DisplayTopologyProviding {
public:
    explicit MockDisplayTopology(Machine initial) : current_(std::move(initial)) {}
    Machine current() const override { return current_; }
    int64_t reconfigurationGeneration() const override { return generation_; }
    // Replaces the observer; no immediate call.
    void observe(Observer observer) override { onChange_ = std::move(observer); }
    void stop() override {
        onChange_ = nullptr;
        ++stopCallCountForTesting;
    }
    // Sets current, counts a change and calls the observer synchronously.
    void simulate(const Machine& machine);
    // The same, with the observer run on another thread; returns once it has returned.
    void simulateFromBackgroundQueue(const Machine& machine);
    void changeCurrentAndSignalWithoutDebouncedNotify(const Machine& machine) {
        current_ = machine;
        ++generation_;
    }
    void changeCurrentWithoutAnySignal(const Machine& machine) { current_ = machine; }
    int stopCallCountForTesting = 0;

private:
    Machine current_;
    int64_t generation_ = 0;
    Observer onChange_;
};

}  // namespace ferrovel
