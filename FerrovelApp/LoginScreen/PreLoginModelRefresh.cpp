// The refresh that re-reads every outside fact, the two ways of asking the daemon, the login-window
// key announcement and the helper's Accessibility checks.
#include <algorithm>
#include <exception>
#include <fstream>
#include <utility>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"

namespace ferrovel {

namespace {

// Whether two files hold the same bytes; false when either cannot be read.
bool preLoginFilesEqual(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    if (!first || !second) return false;
    char left[16384];
    char right[16384];
    while (true) {
        first.read(left, sizeof left);
        second.read(right, sizeof right);
        const auto leftCount = first.gcount();
        if (leftCount != second.gcount()) return false;
        if (!std::equal(left, left + leftCount, right)) return false;
        if (!first || !second) return first.eof() && second.eof();
    }
}

const char* preLoginAnswerText(const std::optional<bool>& answer, const char* none) {
    if (!answer) return none;
    return *answer ? "true" : "false";
}

}  // namespace

void PreLoginModel::waitUntil(std::function<bool(const PreLoginModel&)> condition, const char* what, Done ready,
                              Done gaveUp) {
    const uint64_t deadline = env_.clock->uptimeNanos() + waitLimitNanos;
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    auto look = std::make_shared<std::function<void()>>();
    *look = [weak, condition = std::move(condition), what, ready = std::move(ready), gaveUp = std::move(gaveUp),
             deadline, step = std::weak_ptr<std::function<void()>>(look)]() {
        const auto self = weak.lock();
        if (!self) return;
        if (condition(*self)) {
            if (ready) ready();
            return;
        }
        if (self->env_.clock->uptimeNanos() >= deadline) {
            self->log("app", std::string(what) + ": gave up waiting after 30 s");
            self->setMessage(std::string(stillWaitingMessage));
            if (gaveUp) gaveUp();
            return;
        }
        if (const auto next = step.lock()) {
            self->env_.queues.main->asyncAfter(waitPollNanos, [next] { (*next)(); });
        }
    };
    (*look)();
}

void PreLoginModel::readServiceStatus(std::function<void(ServiceStatus)> answer) {
    auto service = env_.service;
    offMain<ServiceStatus>(
        *env_.queues.service,
        [service] {
            try {
                return service->status();
            } catch (const std::exception&) {
                return ServiceStatus::notFound;
            }
        },
        std::move(answer));
}

void PreLoginModel::loadPins(Done done) {
    // The keychain folder may be slow: the read is bounded, and a late list is dropped.
    struct Read {
        bool settled = false;
    };
    auto read = std::make_shared<Read>();
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    auto settle = [weak, read, done](std::optional<std::vector<PinnedPeer>> pins) {
        if (read->settled) return;
        read->settled = true;
        const auto self = weak.lock();
        if (!self) return;
        if (pins) {
            std::stable_sort(pins->begin(), pins->end(),
                             [](const PinnedPeer& a, const PinnedPeer& b) { return a.deviceName < b.deviceName; });
            self->setPairedPeers(std::move(*pins));
        } else {
            self->log("app", "no list from the pin store in time; keeping the last one");
        }
        if (done) done();
    };
    auto timer = env_.queues.main->makeTimer(pinReadLimitNanos, 0, 0, [settle] { settle(std::nullopt); });
    auto maker = env_.makePinStore;
    auto main = env_.queues.main;
    env_.queues.pins->async([maker, main, settle, timer]() {
        std::optional<std::vector<PinnedPeer>> pins;
        try {
            if (auto store = maker()) pins = store->load();
        } catch (const std::exception&) {
            pins.reset();
        }
        main->async([settle, timer, pins = std::move(pins)]() mutable {
            timer->cancel();
            // A failed read keeps the last list too.
            if (pins) {
                settle(std::move(pins));
            } else {
                settle(std::nullopt);
            }
        });
    });
}

void PreLoginModel::refresh(Done done) {
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    loadPins([weak, done] {
        const auto self = weak.lock();
        if (!self) return;
        self->readServiceStatus([weak, done](ServiceStatus status) {
            const auto self = weak.lock();
            self->setServiceStatus(status);
            if (status != ServiceStatus::enabled) {
                self->setDaemon(std::nullopt);
                self->setAgentCanPostEvents(std::nullopt);
                self->setAgentPointsElsewhere(false);
                self->publishLoginWindowKey();
                if (done) done();
                return;
            }
            self->send(PreLoginRequest{PreLoginRequest::Status{}},
                       [weak, done](std::optional<PreLoginResponse> response) {
                           const auto self = weak.lock();
                           const auto* answer =
                               response ? std::get_if<PreLoginResponse::Status>(&response->value) : nullptr;
                           if (answer) {
                               self->setDaemon(answer->status);
                               self->setDiagnostics(answer->status.diagnostics);
                           } else {
                               self->setDaemon(std::nullopt);
                           }
                           self->checkAgent([weak, done](bool elsewhere) {
                               const auto self = weak.lock();
                               self->setAgentPointsElsewhere(elsewhere);
                               self->publishLoginWindowKey();
                               self->refreshAgentAccessibility(done);
                           });
                       });
        });
    });
}

void PreLoginModel::checkAgent(std::function<void(bool)> answer) {
    if (!daemon_ || !daemon_->agentInstalled) {
        answer(false);
        return;
    }
    const std::filesystem::path bundled = env_.helperBundlePath;
    const std::optional<std::string> program = daemon_->agentProgramPath;
    const std::optional<std::string> source = daemon_->agentSourcePath;
    const std::optional<std::string> sourceDigest = daemon_->agentSourceDigest;
    const std::string installed = env_.paths.installedHelper().string();
    struct Reading {
        bool same = false;
        std::optional<std::string> bundledDigest;
    };
    offMain<Reading>(
        *env_.queues.utility,
        [program, bundled, sourceDigest] {
            Reading reading;
            reading.same = program && preLoginFilesEqual(*program, bundled);
            if (sourceDigest)
                reading.bundledDigest = PreLoginBinaryIdentity::contentDigestOf(bundled);
            return reading;
        },
        [program, source, sourceDigest, installed, bundled, answer = std::move(answer)](Reading reading) {
            // The copy was taken from this application's helper when it holds the same bytes, wherever
            // it was taken from (an installed daemon copies itself); a daemon that records no digest is
            // judged by the path it copied from.
            const bool fromOurs = sourceDigest ? reading.bundledDigest == sourceDigest
                                               : source && *source == bundled.string();
            const bool ours = program && *program == installed && fromOurs && reading.same;
            answer(!ours);
        });
}

void PreLoginModel::send(const PreLoginRequest& request,
                         std::function<void(std::optional<PreLoginResponse>)> answered) {
    struct Outcome {
        std::optional<PreLoginResponse> response;
        std::string error;
    };
    auto sendToDaemon = env_.sendToDaemon;
    offMain<Outcome>(
        *env_.queues.daemon,
        [sendToDaemon, request] {
            Outcome outcome;
            try {
                outcome.response = sendToDaemon(request, daemonTimeoutSeconds);
            } catch (const std::exception& error) {
                outcome.error = error.what();
            } catch (...) {
                outcome.error = "unknown error";
            }
            return outcome;
        },
        [this, answered = std::move(answered)](Outcome outcome) {
            if (outcome.response) {
                if (const auto* failure = std::get_if<PreLoginResponse::Failure>(&outcome.response->value)) {
                    log("xpc", "daemon refused: " + failure->message);
                }
            } else {
                log("xpc", "send failed: " + outcome.error);
                setMessage(outcome.error);
            }
            if (answered) answered(std::move(outcome.response));
        });
}

void PreLoginModel::perform(const PreLoginRequest& request, std::function<void(bool)> finished) {
    setBusy(true);
    std::weak_ptr<PreLoginModel> weak = weak_from_this();
    send(request, [weak, finished](std::optional<PreLoginResponse> response) {
        const auto self = weak.lock();
        bool ok = false;
        if (response) {
            if (std::holds_alternative<PreLoginResponse::Ok>(response->value)) {
                self->setMessage(std::nullopt);
                ok = true;
            } else if (const auto* failure = std::get_if<PreLoginResponse::Failure>(&response->value)) {
                self->setMessage(failure->message);
            }
        }
        self->refresh([weak, finished, ok] {
            const auto self = weak.lock();
            self->setBusy(false);
            if (finished) finished(ok);
        });
    });
}

void PreLoginModel::publishLoginWindowKey() {
    if (!onLoginWindowKeyChange_) return;
    LoginWindowKeyAnnouncement announcement;
    if (enabled_ && daemon_ && daemon_->loginKeyFingerprint && daemon_->loginKeyFingerprint->size() == 32) {
        announcement.key = TLSFingerprint{*daemon_->loginKeyFingerprint};
    }
    announcement.allowed = allowedPeerIDs();
    if (lastPublishedLoginWindowKey_ == announcement) return;
    lastPublishedLoginWindowKey_ = announcement;
    auto callback = onLoginWindowKeyChange_;
    callback(announcement.key, announcement.allowed);
}

void PreLoginModel::refreshAgentAccessibility(Done done) {
    if (!daemon_ || !daemon_->agentInstalled || agentPointsElsewhere_) {
        setAgentCanPostEvents(std::nullopt);
        setAgentAccessibilityUnanswered(false);
        if (done) done();
        return;
    }
    auto query = env_.queryAccessibility;
    const std::filesystem::path program = agentProgramURL();
    offMain<std::optional<bool>>(
        *env_.queues.utility, [query, program] { return query(false, program); },
        [this, done](std::optional<bool> answer) {
            setAgentAccessibilityUnanswered(!answer.has_value());
            if (answer != agentCanPostEvents_) {
                log("app", std::string("agent accessibility ") + preLoginAnswerText(answer, "unknown"));
                setAgentCanPostEvents(answer);
            }
            if (done) done();
        });
}

void PreLoginModel::requestAgentAccessibility(Done done) {
    setBusy(true);
    auto query = env_.queryAccessibility;
    const std::filesystem::path program = agentProgramURL();
    offMain<std::optional<bool>>(
        *env_.queues.utility, [query, program] { return query(true, program); },
        [this, done](std::optional<bool> answer) {
            setBusy(false);
            setAgentCanPostEvents(answer);
            setAgentAccessibilityUnanswered(!answer.has_value());
            log("app", std::string("agent accessibility requested → ") + preLoginAnswerText(answer, "no answer"));
            if (!answer) {
                setMessage(std::string(probeUnansweredMessage));
            } else if (*answer) {
                setMessage(std::nullopt);
            } else {
                // X has no permission list to open: the greeter's display must take the helper's
                // synthetic input, which LightDM's X server does.
                setMessage(std::string("“") + std::string(PreLoginPaths::helperDisplayName) +
                           "” may not post input events at the login screen; the login screen must run under X "
                           "with LightDM.");
            }
            if (done) done();
        });
}

}  // namespace ferrovel
