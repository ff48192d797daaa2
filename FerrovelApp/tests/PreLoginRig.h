#pragma once
// The login-screen model over an in-memory registry, a scripted daemon, an in-memory pin store and a
// scripted probe, all on manual queues: what the model's tests and its views' tests drive.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/LoginScreen/PreLoginModel.h"
#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "FerrovelApp/LoginScreen/QuitConfirmationPresenter.h"
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"
#include "platform/AppKit/Application.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/ServiceManagement/InMemoryBackgroundServiceRegistry.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::prelogintest {

using platform::BackgroundServiceStatus;

// A queue that keeps its work until the test lets it go: a request that is still under way.
class HeldPreLoginQueue final : public platform::DispatchQueue {
public:
    const std::string& label() const override { return label_; }
    void async(platform::DispatchTask task) override { held_.push_back(std::move(task)); }
    void sync(const platform::DispatchTask& task) override { task(); }
    void asyncAfter(uint64_t, platform::DispatchTask task) override { held_.push_back(std::move(task)); }
    std::shared_ptr<platform::DispatchTimer> makeTimer(uint64_t, uint64_t, uint64_t,
                                                       platform::DispatchTask) override {
        return nullptr;
    }
    bool isCurrent() const override { return false; }
    size_t held() const { return held_.size(); }
    void releaseAll() {
        auto tasks = std::move(held_);
        held_.clear();
        for (auto& task : tasks)
            task();
    }

private:
    std::string label_ = "held";
    std::deque<platform::DispatchTask> held_;
};

inline PreLoginStatus preLoginDaemonStatus() {
    PreLoginStatus status;
    status.daemonPID = 4242;
    status.agentInstalled = true;
    status.enrolledAt = 1'700'000'000;
    status.daemonRunsCurrentBuild = true;
    return status;
}

inline PinnedPeer preLoginPeer(const std::string& id, const std::string& name, uint8_t fill) {
    return PinnedPeer{id, TLSFingerprint{Bytes(32, fill)}, name};
}

// The model over an in-memory registry, a scripted daemon, an in-memory pin store, a scripted
// probe and a log file in a temporary folder; everything runs on the manual queues.
struct PreLoginRig {
    testsupport::TemporaryFolder folder{"prelogin-model"};
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<platform::InMemoryBackgroundServiceRegistry> service =
        std::make_shared<platform::InMemoryBackgroundServiceRegistry>(BackgroundServiceStatus::enabled);
    std::shared_ptr<InMemoryPinStore> pins = std::make_shared<InMemoryPinStore>();
    PreLoginPaths paths{folder.path() / "root"};
    std::filesystem::path bundle = folder.path() / "app" / "ferrovel-prelogin";
    std::shared_ptr<HeldPreLoginQueue> heldDaemon = std::make_shared<HeldPreLoginQueue>();
    bool holdDaemon = false;
    bool unreachable = false;  // every request throws the client's connection error
    // Set: every request goes to this daemon instead (a real one over its socket); still recorded.
    std::function<PreLoginResponse(const PreLoginRequest&, double)> liveDaemon;
    // This Mac as the model names it in its enrolment.
    std::string machineID = "m-self";
    std::string deviceName = "Studio";

    // The daemon's answers: the status below to a status request, ok to the others unless scripted.
    std::optional<PreLoginStatus> daemonStatus = preLoginDaemonStatus();
    std::map<std::string, PreLoginResponse> answers;
    std::shared_ptr<std::vector<PreLoginRequest>> requests = std::make_shared<std::vector<PreLoginRequest>>();
    std::optional<bool> probeAnswer = true;
    std::vector<bool> probePrompts;
    std::vector<std::filesystem::path> probedPrograms;
    // Restart for remote login: systemctl's scripted results, the prompt (none: cancelled), the
    // alerts shown and each request's time-out.
    std::shared_ptr<platform::ScriptedProcessRunner> processes =
        std::make_shared<platform::ScriptedProcessRunner>();
    RestartPromptRunner prompt;
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<double> timeouts;
    int activations = 0;

    PreLoginRig() {
        std::filesystem::create_directories(bundle.parent_path());
        std::ofstream(bundle) << "helper build 1";
        std::filesystem::create_directories(paths.installedHelper().parent_path());
        std::ofstream(paths.installedHelper()) << "helper build 1";
    }

    // A status that points at this application's own helper.
    PreLoginStatus currentStatus() const {
        PreLoginStatus status = preLoginDaemonStatus();
        status.agentProgramPath = paths.installedHelper().string();
        status.agentSourcePath = bundle.string();
        return status;
    }

    std::shared_ptr<PreLoginModel> make() {
        PreLoginModel::Environment environment;
        environment.queues = PreLoginModel::Queues::from(queues);
        if (holdDaemon)
            environment.queues.daemon = heldDaemon;
        environment.clock = queues.clock();
        environment.defaults = defaults;
        environment.service = service;
        environment.sendToDaemon = [this](const PreLoginRequest& request, double timeout) {
            requests->push_back(request);
            timeouts.push_back(timeout);
            if (liveDaemon)
                return liveDaemon(request, timeout);
            if (unreachable)
                throw std::runtime_error("Could not reach the background daemon: refused");
            const std::string kind(request.kind());
            if (answers.contains(kind))
                return answers.at(kind);
            if (kind == "status") {
                if (!daemonStatus)
                    throw std::runtime_error("Could not reach the background daemon: refused");
                return PreLoginResponse{PreLoginResponse::Status{*daemonStatus}};
            }
            return PreLoginResponse{PreLoginResponse::Ok{}};
        };
        environment.queryAccessibility = [this](bool prompt, const std::filesystem::path& program) {
            probePrompts.push_back(prompt);
            probedPrograms.push_back(program);
            return probeAnswer;
        };
        environment.makePinStore = [pins = pins]() -> std::shared_ptr<PinStore> { return pins; };
        environment.logger =
            std::make_shared<PreLoginLogger>(PreLoginLogger::Role::app, folder.path() / "log",
                                             PreLoginLogger::standardMaxBytes, true, queues.clock());
        environment.paths = paths;
        environment.helperBundlePath = bundle;
        environment.machineID = machineID;
        environment.deviceName = deviceName;
        environment.processes = processes;
        environment.userName = "alice";
        environment.runRestartPrompt = [this](const RestartPromptRequest& request, RestartArm arm,
                                              std::function<void(RestartPromptOutcome)> done) {
            if (prompt)
                prompt(request, std::move(arm), std::move(done));
            else
                done(RestartPromptOutcome::cancel);
        };
        environment.showAlert = [this](const std::string& title, const std::string& text) {
            alerts.emplace_back(title, text);
        };
        environment.activate = [this] { ++activations; };
        return PreLoginModel::make(std::move(environment));
    }

    std::vector<std::string> requestKinds() const {
        std::vector<std::string> kinds;
        for (const auto& request : *requests)
            kinds.emplace_back(request.kind());
        return kinds;
    }
    size_t count(const std::string& kind) const {
        size_t n = 0;
        for (const auto& request : *requests)
            n += request.kind() == kind;
        return n;
    }
    std::string logText() const {
        std::ifstream in(folder.path() / "log" / "app.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void run() { queues.runUntilIdle(); }
    void refresh(PreLoginModel& model) {
        bool done = false;
        model.refresh([&done] { done = true; });
        run();
        ASSERT_TRUE(done);
    }
};

}  // namespace ferrovel::prelogintest
