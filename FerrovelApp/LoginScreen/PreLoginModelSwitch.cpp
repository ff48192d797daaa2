// The on/off switch, the background service's registration and the watch that notices its approval.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"

namespace ferrovel {

namespace {

// One registration call and the status read after it: the call's error, if any, and the status
// (not found when it cannot be read). Runs on the service's queue.
struct ServiceAttempt {
    std::optional<std::string> error;
    platform::BackgroundServiceStatus after = platform::BackgroundServiceStatus::notFound;
};

ServiceAttempt attemptServiceCall(platform::BackgroundServiceRegistry& service,
                                  void (platform::BackgroundServiceRegistry::*call)()) {
    ServiceAttempt attempt;
    try {
        (service.*call)();
    } catch (const std::exception& error) {
        attempt.error = error.what();
    }
    try {
        attempt.after = service.status();
    } catch (const std::exception&) {
        attempt.after = platform::BackgroundServiceStatus::notFound;
    }
    return attempt;
}

}  // namespace

void PreLoginModel::setEnabled(bool on, Done done) {
    if (on == enabled_) {
        if (done) done();
        return;
    }
    setEnabledField(on);
    env_.defaults->set(enabledKey, on);
    log("app", std::string("login screen control ") + (on ? "on" : "off"));
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    enabledToggle_->run(
        on,
        [weak](bool value, SerialToggle::Finished finished) {
            const auto self = weak.lock();
            if (!self) {
                finished();
                return;
            }
            self->applyEnabled(value, finished);
        },
        std::move(done));
}

void PreLoginModel::applyEnabled(bool on, Done done) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    if (on) {
        readServiceStatus([weak, done](ServiceStatus status) {
            const auto self = weak.lock();
            auto next = [weak, done] {
                const auto self = weak.lock();
                if (!self) return;
                self->autoSync_->request("turned on");
                self->refresh(done);
            };
            if (status == ServiceStatus::enabled) {
                next();
            } else {
                self->registerDaemon(next);
            }
        });
        return;
    }
    waitUntil([](const PreLoginModel& model) { return !model.syncInFlight_; }, "switching off",
              [weak, done] {
                  const auto self = weak.lock();
                  self->disableBackgroundService([weak, done] {
                      const auto self = weak.lock();
                      if (!self) return;
                      self->env_.defaults->remove(enrolledDigestKey);
                      self->refresh(done);
                  });
              },
              done);
}

void PreLoginModel::disableBackgroundService(Done done) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    readServiceStatus([weak, done](ServiceStatus status) {
        const auto self = weak.lock();
        auto unregister = [weak, done] {
            if (const auto self = weak.lock()) self->unregisterDaemon("unregister daemon", done);
        };
        if (status == ServiceStatus::enabled) {
            self->send(PreLoginRequest{PreLoginRequest::Uninstall{}},
                       [unregister](std::optional<PreLoginResponse>) { unregister(); });
        } else {
            unregister();
        }
    });
}

PreLoginModel::RegisterOutcome PreLoginModel::registerOutcome(ServiceStatus after,
                                                              const std::optional<std::string>& error) {
    if (after == ServiceStatus::enabled) return {RegisterOutcome::Kind::registered, {}};
    if (after == ServiceStatus::requiresApproval) return {RegisterOutcome::Kind::waitingForApproval, {}};
    if (error) return {RegisterOutcome::Kind::failed, *error};
    return {RegisterOutcome::Kind::failed,
            "status " + std::to_string(static_cast<int>(after)) + " after register"};
}

void PreLoginModel::registerDaemon(Done done) {
    setBusy(true);
    auto service = env_.service;
    offMain<ServiceAttempt>(
        *env_.queues.service,
        [service] { return attemptServiceCall(*service, &platform::BackgroundServiceRegistry::registerService); },
        [this, done](ServiceAttempt attempt) {
            setBusy(false);
            const RegisterOutcome outcome = registerOutcome(attempt.after, attempt.error);
            switch (outcome.kind) {
                case RegisterOutcome::Kind::registered:
                    log("app", "register daemon ok status=enabled");
                    setMessage(std::nullopt);
                    break;
                case RegisterOutcome::Kind::waitingForApproval: {
                    log("app", "register daemon: waiting for approval in Login Items & Extensions");
                    setMessage(std::nullopt);
                    auto service = env_.service;
                    env_.queues.service->async([service] { service->openSystemSettings(); });
                    break;
                }
                case RegisterOutcome::Kind::failed:
                    log("app", "register daemon failed: " + outcome.text);
                    setMessage("Could not turn on the background service: " + outcome.text);
                    break;
            }
            refresh(done);
        });
}

void PreLoginModel::unregisterDaemon(const std::string& label, Done done) {
    setBusy(true);
    auto service = env_.service;
    offMain<ServiceAttempt>(
        *env_.queues.service,
        [service] { return attemptServiceCall(*service, &platform::BackgroundServiceRegistry::unregisterService); },
        [this, label, done](ServiceAttempt attempt) {
            if (attempt.error) {
                log("app", label + " failed: " + *attempt.error);
                setMessage(*attempt.error);
            } else {
                log("app", label + " ok status=" + statusName(attempt.after));
                setMessage(std::nullopt);
            }
            std::weak_ptr<PreLoginModel> weak = weak_from_this();
            refresh([weak, done] {
                if (const auto self = weak.lock())
                    self->setBusy(false);
                if (done) done();
            });
        });
}

void PreLoginModel::openLoginItems() {
    if (env_.service) env_.service->openSystemSettings();
}

void PreLoginModel::removeHelper(Done done) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    perform(PreLoginRequest{PreLoginRequest::Uninstall{}}, [weak, done](bool) {
        if (const auto self = weak.lock())
            self->env_.defaults->remove(enrolledDigestKey);
        if (done) done();
    });
}

// The watch's passes: read the status, compare, refresh on a change, sleep again.
class PreLoginModel::Watch final : public PreLoginModel::StatusWatch,
                                   public std::enable_shared_from_this<PreLoginModel::Watch> {
public:
    explicit Watch(std::weak_ptr<PreLoginModel> model) : model_(std::move(model)) {}
    ~Watch() override { cancel(); }
    void cancel() override {
        cancelled_ = true;
        if (timer_) timer_->cancel();
    }

    void start() {
        const auto model = model_.lock();
        if (!model) return;
        std::weak_ptr<Watch> weak = weak_from_this();
        model->readServiceStatus([weak](ServiceStatus status) {
            if (const auto watch = weak.lock()) {
                watch->last_ = status;
                watch->sleep();
            }
        });
    }

private:
    void sleep() {
        const auto model = model_.lock();
        if (cancelled_ || !model) return;
        std::weak_ptr<Watch> weak = weak_from_this();
        timer_ = model->env_.queues.main->makeTimer(watchIntervalNanos, 0, 0, [weak] {
            if (const auto watch = weak.lock()) watch->pass();
        });
    }

    void pass() {
        const auto model = model_.lock();
        if (cancelled_ || !model) return;
        std::weak_ptr<Watch> weak = weak_from_this();
        model->readServiceStatus([weak](ServiceStatus now) {
            const auto watch = weak.lock();
            if (!watch || watch->cancelled_) return;
            const auto model = watch->model_.lock();
            if (!model) return;
            if (now == watch->last_) {
                const auto& daemon = model->daemon();
                if (daemon && daemon->agentInstalled && model->agentCanPostEvents() != true) {
                    model->refreshAgentAccessibility([weak] {
                        if (const auto watch = weak.lock()) watch->sleep();
                    });
                } else {
                    watch->sleep();
                }
                return;
            }
            model->log("app", "daemon status changed " + statusName(watch->last_) + " → " + statusName(now));
            if (now == ServiceStatus::enabled) {
                model->setMessage(std::nullopt);
                model->autoSync_->request("background service approved");
            }
            watch->last_ = now;
            model->refresh([weak] {
                if (const auto watch = weak.lock()) watch->sleep();
            });
        });
    }

    std::weak_ptr<PreLoginModel> model_;
    ServiceStatus last_ = ServiceStatus::notRegistered;
    bool cancelled_ = false;
    std::shared_ptr<platform::DispatchTimer> timer_;
};

std::shared_ptr<PreLoginModel::StatusWatch> PreLoginModel::watchServiceStatus() {
    auto watch = std::make_shared<Watch>(weak_from_this());
    watch->start();
    return watch;
}

}  // namespace ferrovel
