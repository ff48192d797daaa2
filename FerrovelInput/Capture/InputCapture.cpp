#include "FerrovelInput/Capture/InputCapture.h"

#include <unistd.h>

#include "FerrovelInput/InputConstants.h"
#include "platform/CoreGraphics/HostTime.h"

namespace ferrovel {

using platform::InputEvent;
using platform::InputEventField;
using platform::InputEventType;

std::shared_ptr<InputCapture> InputCapture::make(std::shared_ptr<EventTap> tap, long ringCapacity,
                                                 CapturePipeline::Gate willSend, CapturePipeline::Sink sink,
                                                 std::shared_ptr<platform::EventSystem> system,
                                                 std::shared_ptr<platform::PowerManager> power,
                                                 WorkerStart startWorker) {
    auto capture = std::shared_ptr<InputCapture>(
        new InputCapture(std::move(tap), std::move(system), std::move(power), std::move(startWorker)));
    capture->pipeline_ = std::make_unique<CapturePipeline>(ringCapacity, std::move(willSend),
                                                           mustDeliverSpinDeadlineNanos, std::move(sink));
    std::weak_ptr<InputCapture> weak = capture;
    capture->tap_->handle = [weak](InputEvent& event) -> InputEvent* {
        auto self = weak.lock();
        if (!self)
            return &event;
        return self->tapPath(event);
    };
    // tapPath lets our own posts go on untouched before anything else.
    capture->tap_->passesOwnPosts = true;
    auto reconcile = [weak] {
        if (auto self = weak.lock())
            self->reconcile();
    };
    capture->tap_->onReenable = reconcile;
    capture->pipeline_->setOverflowHandler(reconcile);
    return capture;
}

InputCapture::~InputCapture() {
    if (activityToken_)
        power_->endActivity(*activityToken_);
}

void InputCapture::start() {
    {
        std::lock_guard lock(lock_);
        if (worker_ || starting_)
            return;
        starting_ = true;
    }
    activityToken_ = power_->beginActivity(platform::ProcessActivityOptions::latencyCritical, activityReason);
    try {
        tap_->start();
    } catch (...) {
        power_->endActivity(*activityToken_);
        activityToken_.reset();
        std::lock_guard lock(lock_);
        starting_ = false;
        throw;
    }
    std::weak_ptr<InputCapture> weak = weak_from_this();
    auto worker = platform::Thread::make(workerName, 0, [weak] {
        // Asked each time, never kept: a stop() from the sink destroys this Thread on this thread,
        // and current() then answers null.
        auto cancelled = [] {
            auto* thread = platform::Thread::current();
            return !thread || thread->isCancelled();
        };
        while (true) {
            // Held strongly through the wait and the drain: a running capture stays alive until
            // stop() cancels this thread.
            auto self = weak.lock();
            if (!self)
                return;
            if (cancelled())
                return;
            self->awaitWakeup();
            if (cancelled())
                return;
            std::lock_guard drain(self->drainLock_);
            while (self->pipeline_->drainOnce()) {
            }
        }
    });
    {
        // Published before it starts, so a stop() from now on cancels it; still Starting until then.
        std::lock_guard lock(lock_);
        worker_ = worker;
    }
    const bool started = startWorker_ ? startWorker_(*worker) : worker->start();
    {
        std::lock_guard lock(lock_);
        starting_ = false;
        if (!started && worker_ == worker)
            worker_.reset();
    }
    if (started)
        return;
    // Without its worker nothing would drain the ring while the tap (perhaps swallowing) fills it.
    log_.error("input capture: the worker thread could not be started");
    tap_->stop();
    drainAll();
    if (activityToken_) {
        power_->endActivity(*activityToken_);
        activityToken_.reset();
    }
    throw InputError::tapCreationFailed();
}

void InputCapture::stop() {
    tap_->stop();
    std::shared_ptr<platform::Thread> worker;
    {
        std::lock_guard lock(lock_);
        worker = std::move(worker_);
    }
    if (worker) {
        worker->cancel();
        wakeWorker();
        // Waits for a drain in progress; on the worker itself (a sink that stops the capture) the
        // thread ends once this returns and is joined by the reaper.
        worker->join();
    }
    drainAll();
    if (activityToken_) {
        power_->endActivity(*activityToken_);
        activityToken_.reset();
    }
}

void InputCapture::wakeWorker() {
    {
        std::lock_guard lock(wakeLock_);
        ++wakeups_;
    }
    wakeCondition_.notify_one();
}

void InputCapture::awaitWakeup() {
    std::unique_lock lock(wakeLock_);
    wakeCondition_.wait(lock, [this] { return wakeups_ > 0; });
    --wakeups_;
}

void InputCapture::drainAll() {
    std::lock_guard drain(drainLock_);
    while (pipeline_->drainOnce()) {
    }
}

void InputCapture::drainForTest() {
    drainAll();
}

bool InputCapture::isRunningForTest() const {
    std::lock_guard lock(lock_);
    return worker_ != nullptr;
}

void InputCapture::setSwallow(bool swallow) {
    {
        std::lock_guard lock(lock_);
        swallowing_ = swallow;
    }
    // The tap is told too, after the flag: a desktop swallows by grabbing, not per event.
    tap_->setSwallow(swallow);
}

void InputCapture::setPreSwallowHook(std::function<CaptureVerdict(const InputEvent&)> hook) {
    auto box = hook ? std::make_shared<const ClosureRef<std::function<CaptureVerdict(const InputEvent&)>>>(
                          std::move(hook))
                    : nullptr;
    std::lock_guard lock(hookLock_);
    preSwallowHook_ = std::move(box);
}

void InputCapture::setOnLocalInput(std::function<void(const InputEvent&)> callback) {
    auto box =
        callback
            ? std::make_shared<const ClosureRef<std::function<void(const InputEvent&)>>>(std::move(callback))
            : nullptr;
    std::lock_guard lock(localInputLock_);
    onLocalInput_ = std::move(box);
}

HeldInputSet InputCapture::trackedSystemKeys() const {
    std::lock_guard lock(heldLock_);
    HeldInputSet keys;
    for (const auto& input : held_)
        if (input.kind() == HeldInput::Kind::systemDefined)
            keys.insert(input);
    return keys;
}

HeldInputSet InputCapture::heldForTest() const {
    std::lock_guard lock(heldLock_);
    return held_;
}

uint64_t InputCapture::modifierMask(uint16_t keycode) {
    switch (keycode) {
        case 54:
        case 55:
            return platform::InputEventFlags::command;
        case 56:
        case 60:
            return platform::InputEventFlags::shift;
        case 58:
        case 61:
            return platform::InputEventFlags::alternate;
        case 59:
        case 62:
            return platform::InputEventFlags::control;
        case 63:
            return platform::InputEventFlags::secondaryFn;
        default:
            return 0;
    }
}

std::optional<std::pair<HeldInput, bool>> InputCapture::heldTransition(const InputEvent& event) {
    const auto button = static_cast<uint8_t>(event.integerField(InputEventField::mouseButtonNumber) & 0xFF);
    const auto keycode = static_cast<uint16_t>(event.integerField(InputEventField::keyboardKeycode));
    switch (event.type()) {
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
            return std::make_pair(HeldInput::button(button), true);
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp:
            return std::make_pair(HeldInput::button(button), false);
        case InputEventType::keyDown:
            return std::make_pair(HeldInput::key(keycode), true);
        case InputEventType::keyUp:
            return std::make_pair(HeldInput::key(keycode), false);
        case InputEventType::flagsChanged: {
            const uint64_t mask = modifierMask(keycode);
            if (mask == 0)
                return std::nullopt;
            return std::make_pair(HeldInput::modifier(mask), (event.flags() & mask) == mask);
        }
        case InputEventType::systemDefined: {
            const auto cls = SystemDefinedKeyClassifier::classify(event);
            if (const auto* key = cls.heldKey())
                return std::make_pair(HeldInput::systemDefined(*key), cls.isDown());
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

InputEvent* InputCapture::tapPath(InputEvent& event) {
    if (pipeline_->isOurEvent(event))
        return &event;

    if (auto transition = heldTransition(event)) {
        std::lock_guard lock(heldLock_);
        if (transition->second)
            held_.insert(transition->first);
        else
            held_.erase(transition->first);
    }

    std::shared_ptr<const ClosureRef<std::function<void(const InputEvent&)>>> localInput;
    {
        std::lock_guard lock(localInputLock_);
        localInput = onLocalInput_;
    }
    if (localInput)
        localInput->value(event);

    std::shared_ptr<const ClosureRef<std::function<CaptureVerdict(const InputEvent&)>>> hook;
    {
        std::lock_guard lock(hookLock_);
        hook = preSwallowHook_;
    }
    if (hook && hook->value(event) == CaptureVerdict::consume)
        return nullptr;

    // Read once, before the event is queued, and given to the sink with it: the worker drains later,
    // when swallowing may have changed, and must forward an event exactly when this Mac's stream lost it.
    bool swallowing;
    {
        std::lock_guard lock(lock_);
        swallowing = swallowing_;
    }
    if (pipeline_->ingest(event, swallowing))
        wakeWorker();
    return swallowing ? nullptr : &event;
}

void InputCapture::reconcile() {
    HeldInputSet held;
    {
        std::lock_guard lock(heldLock_);
        held = held_;
    }
    if (held.empty())
        return;
    const auto down = physicallyDown(held);
    for (const auto& entry : HeldReconciler::reenablePlan(held, down)) {
        postRelease(entry.item);
        std::lock_guard lock(heldLock_);
        held_.erase(entry.item);
    }
}

HeldInputSet InputCapture::physicallyDown(const HeldInputSet& inputs) const {
    HeldInputSet down;
    const uint64_t flags = system_->currentFlags();
    for (const auto& input : inputs) {
        bool isDown = false;
        switch (input.kind()) {
            case HeldInput::Kind::key:
                isDown = system_->keyIsDown(std::get<HeldInput::Key>(input.value).keycode);
                break;
            case HeldInput::Kind::button:
                isDown = system_->buttonIsDown(std::get<HeldInput::Button>(input.value).number);
                break;
            case HeldInput::Kind::modifier: {
                const uint64_t mask = std::get<HeldInput::Modifier>(input.value).mask;
                isDown = (flags & mask) == mask;
                break;
            }
            case HeldInput::Kind::systemDefined:
                isDown = false;  // the system cannot tell; a reconcile always releases these
                break;
        }
        if (isDown)
            down.insert(input);
    }
    return down;
}

void InputCapture::postRelease(const HeldInput& input) {
    const auto cursor = system_->cursorLocation();
    std::optional<InputEvent> release;
    switch (input.kind()) {
        case HeldInput::Kind::key: {
            InputEvent up(InputEventType::keyUp);
            up.setIntegerField(InputEventField::keyboardKeycode,
                               std::get<HeldInput::Key>(input.value).keycode);
            release = std::move(up);
            break;
        }
        case HeldInput::Kind::button: {
            const uint8_t n = std::get<HeldInput::Button>(input.value).number;
            const auto type = n == 0   ? InputEventType::leftMouseUp
                              : n == 1 ? InputEventType::rightMouseUp
                                       : InputEventType::otherMouseUp;
            release = InputEvent::makeMouseEvent(type, cursor, n);
            break;
        }
        case HeldInput::Kind::modifier: {
            uint16_t keycode = 0;
            switch (std::get<HeldInput::Modifier>(input.value).mask) {
                case platform::InputEventFlags::shift:
                    keycode = 56;
                    break;
                case platform::InputEventFlags::control:
                    keycode = 59;
                    break;
                case platform::InputEventFlags::alternate:
                    keycode = 58;
                    break;
                case platform::InputEventFlags::command:
                    keycode = 55;
                    break;
                case platform::InputEventFlags::secondaryFn:
                    keycode = 63;
                    break;
                default:
                    return;
            }
            InputEvent up(InputEventType::keyUp);
            up.setIntegerField(InputEventField::keyboardKeycode, keycode);
            release = std::move(up);
            break;
        }
        case HeldInput::Kind::systemDefined:
            release =
                SystemDefinedKeyClassifier::synthesizeUp(std::get<HeldInput::SystemDefined>(input.value).key);
            break;
    }
    if (!release)
        return;
    release->setIntegerField(InputEventField::sourceUnixProcessID, static_cast<int64_t>(getpid()));
    release->setIntegerField(InputEventField::sourceUserData, InputConstants::echoMagic);
    release->setTimestamp(platform::hostTicksNow());
    system_->post(platform::EventTapLocation::hid, std::move(*release));
}

}  // namespace ferrovel
