#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "FerrovelApp/Shell/DisplayDimController.h"
#include "platform/CoreGraphics/KeyCodeMap.h"
#include "platform/CoreGraphics/RunLoop.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "testsupport/Condition.h"

using namespace ferrovel;
using namespace ferrovel::platform;

namespace {

// A listen-only tap on a run loop of its own, keeping the system-defined keys that come back.
class SystemKeyRecorder {
public:
    explicit SystemKeyRecorder(EventSystem& system) {
        std::promise<std::shared_ptr<RunLoop>> ready;
        auto loop = ready.get_future();
        thread_ = std::thread([&ready] {
            auto current = RunLoop::current();
            ready.set_value(current);
            current->run();
        });
        loop_ = loop.get();
        port_ = system.createTap(EventTapLocation::hid, EventTapPlacement::headInsert,
                                 EventTapOptions::listenOnly, ~EventMask{0},
                                 [this](uint32_t, InputEvent& event) -> InputEvent* {
                                     if (auto key = KeyCodeMap::systemKey(event))
                                         seen_.change([&] { keys_.push_back(*key); });
                                     return &event;
                                 });
        if (port_)
            port_->addToRunLoop(loop_);
    }
    ~SystemKeyRecorder() {
        if (port_)
            port_->removeFromRunLoop();
        loop_->stop();
        thread_.join();
    }
    bool listening() const { return port_ != nullptr; }
    bool waitForCount(size_t count) {
        return seen_.waitFor([&] { return keys_.size() >= count; });
    }
    std::vector<KeyCodeMap::SystemKey> keys() {
        std::lock_guard lock(seen_.mutex());
        return keys_;
    }

private:
    testsupport::Condition seen_;
    std::vector<KeyCodeMap::SystemKey> keys_;
    std::shared_ptr<RunLoop> loop_;
    std::thread thread_;
    std::shared_ptr<EventTapPort> port_;
};

TEST(BrightnessKeysX11, APostedStepArrivesAsTheBrightnessKey) {
    if (!x11test::XvfbDisplay::available())
        GTEST_SKIP() << "Xvfb is not installed";
    auto server = x11test::XvfbDisplay::start();
    ASSERT_TRUE(server) << "Xvfb did not come up";
    std::string failure;
    std::shared_ptr<X11EventSystem> system = X11EventSystem::open({server->name(), nullptr}, &failure);
    ASSERT_TRUE(system) << failure;
    SystemKeyRecorder recorder(*system);
    ASSERT_TRUE(recorder.listening());
    ASSERT_TRUE(system->sync());

    SystemBrightnessKeys keys(system, true);
    keys.stepDown();
    keys.stepUp();
    ASSERT_TRUE(recorder.waitForCount(4));
    const std::vector<KeyCodeMap::SystemKey> expected = {
        {SystemBrightnessKeys::brightnessDownKeyType, true},
        {SystemBrightnessKeys::brightnessDownKeyType, false},
        {SystemBrightnessKeys::brightnessUpKeyType, true},
        {SystemBrightnessKeys::brightnessUpKeyType, false},
    };
    EXPECT_EQ(recorder.keys(), expected);
}

}  // namespace
