#include "FerrovelInput/Topology/DisplayTopology.h"

#include <thread>

namespace ferrovel {

Machine buildMachine(const MachineID& id, const std::vector<uint32_t>& displayIDs,
                     const std::function<Rect(uint32_t)>& bounds,
                     const std::function<double(uint32_t)>& scale) {
    Machine machine;
    machine.id = id;
    machine.displays.reserve(displayIDs.size());
    for (const uint32_t display : displayIDs)
        machine.displays.push_back(Display{DisplayID(display), bounds(display), scale(display)});
    return machine;
}

std::vector<uint32_t> resolveDisplayIDs(const std::vector<uint32_t>& active,
                                        const std::vector<uint32_t>& online,
                                        const std::function<bool(uint32_t)>& isMirrorSecondary) {
    if (!active.empty())
        return active;
    std::vector<uint32_t> result;
    for (const uint32_t display : online)
        if (!isMirrorSecondary(display))
            result.push_back(display);
    return result;
}

// ---- ScreenWakeBridge ----

ScreenWakeBridge::ScreenWakeBridge(std::shared_ptr<platform::NotificationCenter> center,
                                   const std::vector<std::string>& names, std::function<void()> onWake)
    : center_(std::move(center)) {
    auto shared = std::make_shared<std::function<void()>>(std::move(onWake));
    for (const auto& name : names)
        tokens_.push_back(center_->addObserver(name, [shared](const std::string&) { (*shared)(); }));
}

ScreenWakeBridge::~ScreenWakeBridge() {
    stop();
}

void ScreenWakeBridge::stop() {
    std::vector<uint64_t> tokens;
    {
        std::lock_guard lock(lock_);
        tokens.swap(tokens_);
    }
    for (const uint64_t token : tokens)
        center_->removeObserver(token);
}

// ---- CGDisplayTopology ----

CGDisplayTopology::CGDisplayTopology(MachineID machineID, std::shared_ptr<platform::DispatchQueue> queue,
                                     std::shared_ptr<platform::EventSystem> system)
    : machineID_(std::move(machineID)), debounceQueue_(std::move(queue)), system_(std::move(system)) {}

std::shared_ptr<CGDisplayTopology> CGDisplayTopology::make(MachineID machineID,
                                                           platform::DispatchQueueFactory& queues,
                                                           std::shared_ptr<platform::EventSystem> system) {
    auto topology = std::shared_ptr<CGDisplayTopology>(
        new CGDisplayTopology(std::move(machineID), queues.makeQueue(queueLabel), std::move(system)));
    std::weak_ptr<CGDisplayTopology> weak = topology;
    topology->reconfigurationToken_ =
        topology->system_->registerReconfigurationCallback([weak](uint32_t, uint32_t flags) {
            auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard lock(self->lock_);
                ++self->generation_;
            }
            if ((flags & platform::DisplayChangeFlags::beginConfiguration) == 0)
                self->schedule();
        });
    auto center = std::shared_ptr<platform::NotificationCenter>(
        topology->system_, &topology->system_->workspaceNotificationCenter());
    auto bridge = std::make_unique<ScreenWakeBridge>(
        center,
        std::vector<std::string>{platform::WorkspaceNotification::screensDidWake,
                                 platform::WorkspaceNotification::didWake},
        [weak] {
            if (auto self = weak.lock())
                self->signal();
        });
    {
        std::lock_guard lock(topology->lock_);
        topology->wakeBridge_ = std::move(bridge);
    }
    return topology;
}

CGDisplayTopology::~CGDisplayTopology() {
    stop();
}

Machine CGDisplayTopology::current() const {
    const auto ids = resolveDisplayIDs(system_->activeDisplayList(), system_->onlineDisplayList(),
                                       [&](uint32_t id) { return system_->displayMirrorsDisplay(id) != 0; });
    return buildMachine(
        machineID_, ids,
        [&](uint32_t id) {
            const auto b = system_->displayBounds(id);
            return Rect(b[0], b[1], b[2], b[3]);
        },
        [&](uint32_t id) {
            const auto mode = system_->displayMode(id);
            if (!mode || mode->width < 1)
                return 1.0;
            return static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
        });
}

int64_t CGDisplayTopology::reconfigurationGeneration() const {
    std::lock_guard lock(lock_);
    return generation_;
}

void CGDisplayTopology::observe(Observer observer) {
    auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    {
        std::lock_guard lock(lock_);
        onChange_ = shared;
    }
    if (shared)
        (*shared)(current());
}

void CGDisplayTopology::signal() {
    {
        std::lock_guard lock(lock_);
        ++generation_;
    }
    schedule();
}

void CGDisplayTopology::schedule() {
    std::weak_ptr<CGDisplayTopology> weak = weak_from_this();
    debounceQueue_->async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        auto timer = self->debounceQueue_->makeTimer(debounceNanos, 0, 0, [weak] {
            auto topology = weak.lock();
            if (!topology)
                return;
            std::shared_ptr<const Observer> observer;
            {
                std::lock_guard lock(topology->lock_);
                topology->pending_.reset();
                observer = topology->onChange_;
            }
            if (observer)
                (*observer)(topology->current());
        });
        std::shared_ptr<platform::DispatchTimer> previous;
        {
            std::lock_guard lock(self->lock_);
            if (self->stopped_) {
                timer->cancel();
                return;
            }
            previous = std::exchange(self->pending_, timer);
        }
        if (previous)
            previous->cancel();
    });
}

void CGDisplayTopology::stop() {
    std::unique_ptr<ScreenWakeBridge> bridge;
    std::shared_ptr<platform::DispatchTimer> pending;
    uint64_t token = 0;
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        bridge = std::move(wakeBridge_);
        pending = std::move(pending_);
        token = std::exchange(reconfigurationToken_, 0);
        onChange_.reset();
    }
    if (token)
        system_->removeReconfigurationCallback(token);
    if (bridge)
        bridge->stop();
    if (pending)
        pending->cancel();
}

// ---- MockDisplayTopology ----

void MockDisplayTopology::simulate(const Machine& machine) {
    current_ = machine;
    ++generation_;
    if (onChange_)
        onChange_(current_);
}

void MockDisplayTopology::simulateFromBackgroundQueue(const Machine& machine) {
    current_ = machine;
    ++generation_;
    if (!onChange_)
        return;
    std::thread([this] { onChange_(current_); }).join();
}

}  // namespace ferrovel
