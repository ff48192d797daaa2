#include "FerrovelApp/PointerSharing/RemoteControlSink.h"
#include "FerrovelApp/PointerSharing/ScrollSmoother.h"

#include "FerrovelInput/Permissions.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"

namespace ferrovel {

RemoteControlSink::RemoteControlSink(Parts& parts)
    : queues_(std::move(parts.queues)),
      events_(std::move(parts.events)),
      power_(std::move(parts.power)),
      defaults_(std::move(parts.defaults)),
      selfMachineID_(std::move(parts.selfMachineID)),
      dragTapGate_(parts.dragTapGate ? std::move(parts.dragTapGate) : std::make_shared<DragGestureTapGate>()),
      poster_(std::move(parts.poster)),
      userActivity_(std::move(parts.userActivity)),
      eventTap_(std::move(parts.eventTap)),
      topology_(std::move(parts.topology)),
      captureInterlock_(parts.captureInterlock ? std::move(parts.captureInterlock)
                                               : NativeDragCaptureInterlock::make()) {
    onInputInert_.set(std::move(parts.onInputInert));
    parkQueue_ = queues_->makeQueue(parkQueueLabel);
    if (!poster_)
        poster_ = std::make_shared<CGPoster>(*queues_, events_);
    if (!userActivity_)
        userActivity_ = std::make_shared<IOPMUserActivityDeclarer>(power_);
    auto clock = queues_->clock();
    injector_ =
        std::make_shared<InputInjector>(poster_, userActivity_, [clock] { return clock->uptimeNanos(); });
    if (!eventTap_)
        eventTap_ = CGTapEventTap::make(true, events_);
    if (!topology_) {
        topology_ = CGDisplayTopology::make(MachineID("local"), *queues_, events_);
        ownsTopology_ = true;
    }
}

std::shared_ptr<RemoteControlSink> RemoteControlSink::make(Parts parts) {
    // Made before the sink, which takes the environment's parts over.
    auto makeScrollSmoother = parts.makeScrollSmoother;
    if (!makeScrollSmoother)
        makeScrollSmoother = ScrollSmoother::factory({.emit = {},
                                                      .liveLocation = {},
                                                      .sensitivity = ScrollSmoother::sensitivityReader(parts.defaults),
                                                      .queues = parts.queues,
                                                      .power = parts.power,
                                                      .events = parts.events,
                                                      .displayLinks = parts.displayLinks});
    auto sink = std::shared_ptr<RemoteControlSink>(new RemoteControlSink(parts));
    sink->construct(makeScrollSmoother);
    return sink;
}

void RemoteControlSink::construct(const ScrollSmoothing::Factory& makeScrollSmoother) {
    std::weak_ptr<RemoteControlSink> weak = weak_from_this();
    if (makeScrollSmoother)
        scrollSmoother_ = makeScrollSmoother(
            [weak](platform::InputEvent event) {
                if (auto self = weak.lock())
                    self->injector_->inject(std::move(event), self->boundsBox_.get());
            },
            [weak] {
                auto self = weak.lock();
                return self ? self->cursorLocation() : Point{};
            });
    auto unionOf = [](const Machine& machine) {
        std::vector<Rect> frames;
        frames.reserve(machine.displays.size());
        for (const auto& display : machine.displays)
            frames.push_back(display.frame);
        return DisplayUnion(std::move(frames));
    };
    // Filled from the current displays here, whether or not the topology calls its observer at once.
    boundsBox_.set(unionOf(topology_->current()));
    topology_->observe([weak, unionOf](const Machine& machine) {
        if (auto self = weak.lock())
            self->boundsBox_.set(unionOf(machine));
    });

    // The capture's tap thread and worker call back with a plain pointer, never a strong reference:
    // the destructor stops the capture (joining both) before anything else, so no callback outlives
    // this sink, and the last owner's release runs the teardown on its own thread instead of leaving it
    // to whichever capture thread happened to hold a reference at that moment.
    localActivitySource_.setOnActivity([this](uint64_t uptimeNanos) {
        if (auto handler = onHumanActivity_.get())
            (*handler)(uptimeNanos);
    });

    capture_ = InputCapture::make(
        eventTap_, ringCapacity, [this](uint32_t type, bool) { return willSend(type); },
        [this](const CapturedEvent& captured) { forward(captured); }, events_, power_);
    capture_->setOnLocalInput([this](const platform::InputEvent& event) { localInput(event); });

    try {
        capture_->start();
    } catch (const std::exception&) {
        log_.error(
            "input capture failed to start (permissions?) — remote control inert until granted + relaunch");
        isInputInert_.set(true);
        if (auto handler = onInputInert_.get())
            (*handler)();
    }

    startWatchdog();
}

RemoteControlSink::~RemoteControlSink() {
    // First: the capture's threads call into this object until they are joined.
    if (capture_)
        capture_->stop();
    scrollSmootherReset();
    if (auto watchdog = recoupleWatchdog_.exchange(nullptr))
        watchdog->cancel();
    disarmParkTimer();
    if (decoupled_.get())
        events_->setCursorAssociated(true);
    if (ownsTopology_)
        topology_->stop();
}

void RemoteControlSink::startWatchdog() {
    if (!watchdogQueue_)
        watchdogQueue_ = queues_->makeQueue(watchdogQueueLabel);
    std::weak_ptr<RemoteControlSink> weak = weak_from_this();
    auto timer =
        watchdogQueue_->makeTimer(watchdogIntervalNanos, watchdogIntervalNanos, watchdogLeewayNanos, [weak] {
            if (auto self = weak.lock())
                self->watchdogTick();
        });
    if (auto old = recoupleWatchdog_.exchange(std::move(timer)))
        old->cancel();
}

void RemoteControlSink::watchdogTick() {
    if (activePeer_.get())
        return;
    if (!swallowActive_.get() && !decoupled_.get())
        return;
    forceRecoupleHome();
    log_.notice("recouple watchdog — swallow/decouple latched with no active peer; forced home");
}

bool RemoteControlSink::secureInputActive() const {
    if (auto provider = secureInputActiveProvider_.get())
        return (*provider)();
    return Permissions::secureInputActive(*events_);
}

bool RemoteControlSink::forwardPowerSystemKeys() const {
    if (auto provider = forwardPowerSystemKeysProvider_.get())
        return (*provider)();
    // Read afresh each time, so a change in the settings applies to the next key.
    return defaults_ && defaults_->boolForKey(forwardPowerSystemKeysKey);
}

Point RemoteControlSink::cursorLocation() const {
    if (auto provider = cursorLocationProvider_.get())
        return (*provider)();
    const auto at = events_->cursorLocation();
    return Point{at.x, at.y};
}

uint64_t RemoteControlSink::uptimeNanos() const {
    return queues_->clock()->uptimeNanos();
}

void RemoteControlSink::routeToManager(const std::string& peer, const Bytes& bytes, bool mustDeliver) {
    if (auto manager = manager_.get().lock())
        manager->routeOutgoingInput(peer, bytes, mustDeliver);
}

}  // namespace ferrovel
