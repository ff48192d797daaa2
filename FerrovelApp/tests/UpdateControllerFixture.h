/*
 * Supplies an update controller with a fake updater, in-memory settings and hand-driven queues, so
 * that tests can watch both ends of it. The controller calls the factory in its dependencies, the
 * factory builds a recording updater, and that writes each request into a log the fixture shares.
 * Work on the queues waits until the test runs them.
 */
#pragma once
// An update controller over an updater that records what it is asked: what the controller's tests and
// those of the panes that call it share.
#include <functional>
#include <memory>
#include <vector>

#include "FerrovelApp/Settings/SettingsDefaults.h"
#include "FerrovelApp/Shell/UpdateController.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel::updatetest {

// What the controller asked of the updater; outlives the updater it records for.
struct FrameworkLog {
    int starts = 0;
    // Not owned: it points at the controller that started the updater and is valid only while that
    // controller lives.
    UpdaterDelegate* delegate = nullptr;
    std::vector<bool> automaticChecks;
    int userChecks = 0;
};

class RecordingFramework final : public UpdaterFramework {
public:
    explicit RecordingFramework(std::shared_ptr<FrameworkLog> log) : log_(std::move(log)) {}
    void start(UpdaterDelegate& delegate) override {
        ++log_->starts;
        log_->delegate = &delegate;
    }
    void setAutomaticallyChecksForUpdates(bool automatic) override {
        // Repeated values are kept too, so a needless second call shows up in the list.
        log_->automaticChecks.push_back(automatic);
    }
    void checkForUpdates() override { ++log_->userChecks; }

private:
    std::shared_ptr<FrameworkLog> log_;
};

struct ControllerFixture {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<FrameworkLog> log = std::make_shared<FrameworkLog>();
    int frameworksMade = 0;

    ControllerFixture() { SettingsDefaults::registerInto(*defaults); }

    UpdateController::Dependencies dependencies(std::function<void()> onRelaunch = {}) {
        return {defaults, queues.clock(), queues.mainQueue(),
                [this]() -> std::unique_ptr<UpdaterFramework> {
                    ++frameworksMade;
                    return std::make_unique<RecordingFramework>(log);
                },
                std::move(onRelaunch)};
    }
    std::unique_ptr<UpdateController> make(bool managesOwnUpdates) {
        return std::make_unique<UpdateController>(managesOwnUpdates, dependencies());
    }
    std::shared_ptr<UpdateController> makeShared(bool managesOwnUpdates) {
        return std::make_shared<UpdateController>(managesOwnUpdates, dependencies());
    }
};

}  // namespace ferrovel::updatetest
