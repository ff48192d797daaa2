// Two X displays in one process, with input carried from the first to the second through the real
// capture, codec and injector: display A runs an X11 event system with the live tap and an input
// capture that swallows, as on a Mac driving another; its sink decodes each captured event and
// injects it on display B through the poster, placed by a motion anchor and clamped to B's display
// union. B's own tap and capture listen, as on a driven Mac. The hardware of A is played through
// its core devices, so it is told apart from the injection on B.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Geometry/DisplayUnion.h"
#include "FerrovelCore/Input/EventCodec.h"
#include "FerrovelCore/Input/MotionAnchor.h"
#include "FerrovelInput/Capture/InputCapture.h"
#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelInput/Injection/InputInjector.h"
#include "FerrovelInput/Tap/CGTapEventTap.h"
#include "FerrovelInput/Topology/DisplayTopology.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/X11Hardware.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/IOKit/PowerManager.h"
#include "testsupport/Condition.h"

namespace ferrovel::x11test {

class X11Bridge {
public:
    // The one motion epoch the bridge's sums belong to.
    static constexpr uint32_t motionEpoch = 1;

    // Both servers, both systems, the capture on A (swallowing) and the listening capture on B;
    // null with the reason when something does not come up.
    static std::unique_ptr<X11Bridge> make(const std::string& screenA, const std::string& screenB,
                                           std::string& failure) {
        auto bridge = std::unique_ptr<X11Bridge>(new X11Bridge());
        if (!bridge->setUp(screenA, screenB, failure))
            return nullptr;
        return bridge;
    }
    ~X11Bridge() { stop(); }
    X11Bridge(const X11Bridge&) = delete;
    X11Bridge& operator=(const X11Bridge&) = delete;

    // Stops the captures, taps and topology, then the systems and servers. Safe to repeat.
    void stop() {
        for (auto* capture : {&captureA, &captureB})
            if (*capture)
                (*capture)->stop();
        if (topologyB)
            topologyB->stop();
        captureA.reset();
        captureB.reset();
        tapA.reset();
        tapB.reset();
        injectorB.reset();
        posterB.reset();
        topologyB.reset();
        hardwareA.reset();
        systemA.reset();
        systemB.reset();
        servers.reset();
    }

    const std::string& nameA() const { return servers->a.name(); }
    const std::string& nameB() const { return servers->b.name(); }

    // B's display union as the bridge clamps to it.
    DisplayUnion unionB() const {
        std::lock_guard lock(mutex_);
        return unionB_;
    }
    // Events that reached A's sink so far, and waits for more: where A's half of the way ends.
    size_t sunkCount() {
        std::lock_guard lock(sunk_.mutex());
        return sunkCount_;
    }
    bool waitForSunk(size_t count, std::chrono::milliseconds bound) {
        return sunk_.waitFor([&] { return sunkCount_ >= count; }, bound);
    }
    // Events carried to B so far, and events A's sink could not decode.
    size_t carriedCount() const { return carried_.load(); }
    size_t decodeFailureCount() const { return decodeFailures_.load(); }
    // Events B's capture handed to its sink: none, as everything B sees was injected by us.
    size_t forwardedByB() const { return forwardedByB_.load(); }
    // Every event B's tap saw, with the marks it carried.
    std::vector<platform::InputEvent> seenByB() const {
        std::lock_guard lock(mutex_);
        return seenByB_;
    }

    std::optional<XvfbDisplay::Pair> servers;
    std::shared_ptr<platform::X11EventSystem> systemA, systemB;
    std::unique_ptr<X11Hardware> hardwareA;
    std::shared_ptr<CGTapEventTap> tapA, tapB;
    std::shared_ptr<InputCapture> captureA, captureB;

private:
    X11Bridge() = default;

    bool setUp(const std::string& screenA, const std::string& screenB, std::string& failure) {
        if (!XvfbDisplay::available()) {
            failure = "Xvfb is not installed";
            return false;
        }
        if (auto pair = XvfbDisplay::startPair(screenA, screenB))
            servers.emplace(std::move(*pair));
        if (!servers) {
            failure = "the two Xvfb servers did not come up";
            return false;
        }
        systemA = platform::X11EventSystem::open({servers->a.name(), nullptr}, &failure);
        systemB = systemA ? platform::X11EventSystem::open({servers->b.name(), nullptr}, &failure) : nullptr;
        if (!systemA || !systemB)
            return false;
        hardwareA = std::make_unique<X11Hardware>(servers->a.name());
        if (!hardwareA->ready()) {
            failure = "display A's core devices were not found";
            return false;
        }

        // B: the topology gives the union injection clamps to; the poster posts on B's system.
        topologyB = CGDisplayTopology::make(MachineID("display-b"), queues_, systemB);
        topologyB->observe([this](const Machine& machine) {
            std::vector<Rect> frames;
            for (const auto& display : machine.displays)
                frames.push_back(display.frame);
            std::lock_guard lock(mutex_);
            unionB_ = DisplayUnion(std::move(frames));
        });
        posterB = std::make_shared<CGPoster>(queues_, systemB);
        injectorB =
            std::make_unique<InputInjector>(posterB, std::make_shared<IOPMUserActivityDeclarer>(power_),
                                            [this] { return queues_.clock()->uptimeNanos(); });

        // B listens as a driven Mac does: its capture runs, not swallowing, and would forward
        // whatever it does not recognise as ours.
        tapB = CGTapEventTap::make(true, systemB);
        captureB = InputCapture::make(
            tapB, 4096, [](uint32_t, bool) { return true; },
            [this](const CapturedEvent&) { ++forwardedByB_; }, systemB, power_);
        auto captureBPath = tapB->handle;
        tapB->handle = [this, captureBPath](platform::InputEvent& event) {
            {
                std::lock_guard lock(mutex_);
                seenByB_.push_back(event);
            }
            return captureBPath(event);
        };

        // A drives: its capture swallows and hands every event to the bridge.
        tapA = CGTapEventTap::make(true, systemA);
        captureA = InputCapture::make(
            tapA, 4096, [](uint32_t, bool) { return true; },
            [this](const CapturedEvent& captured) { carry(captured); }, systemA, power_);
        try {
            captureB->start();
            captureA->start();
        } catch (const std::exception& e) {
            failure = std::string("a capture did not start: ") + e.what();
            return false;
        }
        captureA->setSwallow(true);
        return true;
    }

    // A's sink, on A's capture worker: what a driven Mac does with each event it receives.
    void carry(const CapturedEvent& captured) {
        using platform::InputEventField;
        using platform::InputEventType;
        sunk_.change([&] { ++sunkCount_; });
        platform::InputEvent event;
        try {
            event = EventCodec::decode(captured.encoded);
        } catch (const std::exception&) {
            ++decodeFailures_;
            return;
        }
        const auto type = event.type();
        auto seed = [this] {
            const auto at = systemB->cursorLocation();
            return Point{at.x, at.y};
        };
        DisplayUnion bounds;
        {
            std::lock_guard lock(mutex_);
            bounds = unionB_;
            if (type == InputEventType::mouseMoved || type == InputEventType::leftMouseDragged ||
                type == InputEventType::rightMouseDragged || type == InputEventType::otherMouseDragged) {
                // Sums in 1/256 point, as motion travels between Macs.
                cumulativeDX_ += event.integerField(InputEventField::mouseDeltaX) * 256;
                cumulativeDY_ += event.integerField(InputEventField::mouseDeltaY) * 256;
                const auto resolved =
                    anchor_.resolveCumulative(motionEpoch, cumulativeDX_, cumulativeDY_, bounds, seed);
                event.setLocation({resolved.point.x, resolved.point.y});
                event.setIntegerField(InputEventField::mouseDeltaX, resolved.dx);
                event.setIntegerField(InputEventField::mouseDeltaY, resolved.dy);
            } else if (platform::InputEvent::isMouseType(type) && type != InputEventType::scrollWheel) {
                const auto resolved =
                    anchor_.clickFence(motionEpoch, cumulativeDX_, cumulativeDY_, bounds, seed);
                event.setLocation({resolved.point.x, resolved.point.y});
            } else {
                const auto held = anchor_.hold(bounds, seed);
                event.setLocation({held.x, held.y});
            }
        }
        injectorB->inject(std::move(event), bounds);
        ++carried_;
    }

    platform::LiveDispatchQueueFactory queues_{2};
    std::shared_ptr<platform::PowerManager> power_ = platform::PowerManager::make();
    std::shared_ptr<CGDisplayTopology> topologyB;
    std::shared_ptr<CGPoster> posterB;
    std::unique_ptr<InputInjector> injectorB;

    mutable std::mutex mutex_;
    DisplayUnion unionB_;
    MotionAnchor anchor_;
    int64_t cumulativeDX_ = 0, cumulativeDY_ = 0;
    std::vector<platform::InputEvent> seenByB_;
    std::atomic<size_t> carried_{0}, decodeFailures_{0}, forwardedByB_{0};
    testsupport::Condition sunk_;
    size_t sunkCount_ = 0;  // under sunk_'s mutex
};

}  // namespace ferrovel::x11test
