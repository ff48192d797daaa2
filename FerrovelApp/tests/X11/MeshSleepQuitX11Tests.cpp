// Quitting while the mesh holds this Mac awake and dimmed, on the X11 event system over Xvfb and the
// live power control over the stand-in logind: the application's will-terminate step raises the
// display again and lets every assertion go, and once the model is gone no thread it started runs.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/PowerAndLockCoordinator.h"
#include "FerrovelApp/Power/MeshSleepRuntime.h"
#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Shell/DisplayDimController.h"
#include "FerrovelApp/tests/X11/SystemKeyRecorder.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/CoreGraphics/X11/tests/XvfbDisplay.h"
#include "platform/Environment/Environment.h"
#include "platform/IOKit/SystemPowerControl.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/ProcessResources.h"
#include "testsupport/StandInLogind.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using testsupport::PrivateBus;
using testsupport::StandInLogind;
using testsupport::waitFor;

namespace {

// The live power control, recording which assertions it made and which it let go.
class RecordingPowerControl final : public platform::SystemPowerControlling {
public:
    explicit RecordingPowerControl(std::shared_ptr<platform::SystemPowerControlling> inner)
        : inner_(std::move(inner)) {}
    platform::PowerAssertionResult createSystemSleepAssertion() override {
        return note(inner_->createSystemSleepAssertion());
    }
    platform::PowerAssertionResult createDisplaySleepAssertion() override {
        return note(inner_->createDisplaySleepAssertion());
    }
    void releaseAssertion(uint32_t assertionID) override {
        inner_->releaseAssertion(assertionID);
        std::lock_guard guard(lock_);
        held_.erase(assertionID);
    }
    int32_t requestSleep() override { return inner_->requestSleep(); }

    size_t held() const {
        std::lock_guard guard(lock_);
        return held_.size();
    }
    size_t made() const {
        std::lock_guard guard(lock_);
        return made_;
    }

private:
    platform::PowerAssertionResult note(platform::PowerAssertionResult result) {
        std::lock_guard guard(lock_);
        if (result.assertionID) {
            held_[*result.assertionID] = true;
            ++made_;
        }
        return result;
    }

    std::shared_ptr<platform::SystemPowerControlling> inner_;
    mutable std::mutex lock_;
    std::map<uint32_t, bool> held_;
    size_t made_ = 0;
};

TEST(MeshSleepQuitX11, QuittingRaisesTheDimmedDisplayReleasesTheAssertionsAndLeavesNoThread) {
    auto display = x11test::XvfbDisplay::available() ? x11test::XvfbDisplay::start() : std::nullopt;
    auto systemBus = PrivateBus::start();
    auto sessionBus = PrivateBus::start();
    if (!display || !systemBus || !sessionBus)
        GTEST_SKIP() << "Xvfb or dbus-daemon is not available";
    auto logind = StandInLogind::start(systemBus->address(), sessionBus->address());
    ASSERT_TRUE(logind);
    std::string failure;
    std::shared_ptr<platform::X11EventSystem> events =
        platform::X11EventSystem::open({display->name(), nullptr, systemBus->address()}, &failure);
    ASSERT_TRUE(events) << failure;
    x11test::SystemKeyRecorder keys(*events);
    ASSERT_TRUE(keys.listening());
    ASSERT_TRUE(events->sync());
    const std::vector<std::string> before = testsupport::threadNames();

    platform::TestEnvironment test = platform::makeTestEnvironment();
    SettingsDefaults::registerInto(*test.defaults);
    test.defaults->set(MeshSleepRuntime::enabledKey, true);
    test.defaults->set(MeshSleepRuntime::dimKey, true);
    platform::Environment environment = test.environment();
    environment.events = events;
    auto control = std::make_shared<RecordingPowerControl>(
        std::make_shared<platform::SystemPowerControl>(systemBus->address(), sessionBus->address()));
    PairingViewModel::Options options{[] { return std::optional<std::string>("Studio"); }};
    options.systemPower = control;
    // Not a unit-test host: the dimmer posts its brightness keys to the X server.
    auto model = PairingViewModel::make(environment, "m-model", std::move(options));
    const auto pump = [&] { test.queues->runUntilIdle(); };
    pump();
    ASSERT_TRUE(model->powerAndLock() && model->powerAndLock()->runtime());

    // Another Mac is in use and holds the mesh awake while this one idles: dimmed and held.
    model->powerAndLock()->runtime()->handleDecision(MeshSleepDecision::holdAwake({"m-desk"}, {}));
    pump();
    constexpr size_t stepPresses = 2 * DisplayDimController::steps;  // each step a press and a release
    ASSERT_TRUE(keys.waitForCount(stepPresses));
    ASSERT_TRUE(waitFor([&] { return logind->inhibitorCount("block") == 1u; }));
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 1u);
    EXPECT_EQ(control->held(), 2u);

    // The application's will-terminate step, as the delegate runs it.
    model->announceQuitToPeers();
    model->prepareForTermination();
    model->meshApplicationWillTerminate();
    pump();
    ASSERT_TRUE(keys.waitForCount(2 * stepPresses));
    const std::vector<platform::KeyCodeMap::SystemKey> pressed = keys.keys();
    ASSERT_EQ(pressed.size(), 2 * stepPresses);
    for (size_t i = 0; i < pressed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pressed[i].keyType, i < stepPresses ? SystemBrightnessKeys::brightnessDownKeyType
                                                      : SystemBrightnessKeys::brightnessUpKeyType);
    }
    EXPECT_EQ(control->held(), 0u);
    EXPECT_EQ(control->made(), 2u);
    EXPECT_TRUE(waitFor([&] { return logind->inhibitorCount("block") == 0u; }));
    EXPECT_EQ(logind->counts()->screenSaverInhibits, 0u);

    // The model, its power control and the queues go; only the threads that were there before run.
    const std::weak_ptr<PairingViewModel> weak = model;
    model.reset();
    control.reset();
    pump();
    EXPECT_TRUE(weak.expired());
    environment = {};
    test = {};
    EXPECT_TRUE(waitFor([&] { return testsupport::threadNames() == before; }))
        << ::testing::PrintToString(testsupport::threadNames()) << " against "
        << ::testing::PrintToString(before);
    EXPECT_EQ(logind->inhibitorCount("block"), 0u);
}

}  // namespace
