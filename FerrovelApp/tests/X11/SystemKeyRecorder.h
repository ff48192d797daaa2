// A listen-only tap that keeps the system-defined keys (brightness, media) an event system delivers.
#pragma once
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/KeyCodeMap.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "testsupport/Condition.h"

namespace ferrovel::x11test {

// A listen-only tap on a run loop of its own, keeping the system-defined keys that come back.
class SystemKeyRecorder {
public:
    // RunLoop::current() has to be called on the thread that will run the loop, so the thread
    // passes its loop back through the promise and the constructor waits for it before adding the
    // tap.
    explicit SystemKeyRecorder(platform::EventSystem& system) {
        std::promise<std::shared_ptr<platform::RunLoop>> ready;
        auto loop = ready.get_future();
        thread_ = std::thread([&ready] {
            auto current = platform::RunLoop::current();
            ready.set_value(current);
            current->run();
        });
        loop_ = loop.get();
        // The mask has every bit set, so all event types reach the callback, and systemKey() picks
        // out the ones to keep. Each event is handed back unchanged.
        port_ = system.createTap(platform::EventTapLocation::hid, platform::EventTapPlacement::headInsert,
                                 platform::EventTapOptions::listenOnly, ~platform::EventMask{0},
                                 [this](uint32_t, platform::InputEvent& event) -> platform::InputEvent* {
                                     if (auto key = platform::KeyCodeMap::systemKey(event))
                                         seen_.change([&] { keys_.push_back(*key); });
                                     return &event;
                                 });
        if (port_)
            port_->addToRunLoop(loop_);
    }
    // The tap leaves the loop first, then the loop is stopped, or join() would wait on run()
    // without end. The thread is finished before the members its callback uses are destroyed.
    ~SystemKeyRecorder() {
        if (port_)
            port_->removeFromRunLoop();
        loop_->stop();
        thread_.join();
    }
    // False when the system refused the tap; the loop's thread runs all the same.
    bool listening() const { return port_ != nullptr; }
    bool waitForCount(size_t count) {
        return seen_.waitFor([&] { return keys_.size() >= count; });
    }
    // Returns a copy taken under the lock, since the callback may add keys meanwhile.
    std::vector<platform::KeyCodeMap::SystemKey> keys() {
        std::lock_guard lock(seen_.mutex());
        return keys_;
    }

private:
    testsupport::Condition seen_;
    std::vector<platform::KeyCodeMap::SystemKey> keys_;
    std::shared_ptr<platform::RunLoop> loop_;
    std::thread thread_;
    std::shared_ptr<platform::EventTapPort> port_;
};

}  // namespace ferrovel::x11test
