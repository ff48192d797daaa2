#pragma once
// A stand-in of the login-screen model for the Lock & Login pane's tests.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/SettingsWindow/LockLoginPaneModel.h"

namespace ferrovel::viewtest {

// A stand-in of the login-screen model: its state as the test sets it, and every call recorded.
class ScriptedPaneSource final : public LockLoginPaneSource {
public:
    struct Watch final : StatusWatch {
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };

    LockLoginPaneState current;
    std::vector<std::string> calls;
    std::vector<std::function<void()>> pendingRefreshes;
    std::vector<std::shared_ptr<Watch>> watches;

    void set(LockLoginPaneState state) {
        current = std::move(state);
        Q_EMIT changed();
    }
    LockLoginPaneState state() const override { return current; }
    void setEnabled(bool on) override { calls.push_back(on ? "setEnabled(true)" : "setEnabled(false)"); }
    void registerDaemon() override { calls.push_back("registerDaemon"); }
    void openLoginItems() override { calls.push_back("openLoginItems"); }
    void reinstallHelper() override { calls.push_back("reinstallHelper"); }
    void removeHelper() override { calls.push_back("removeHelper"); }
    void requestAgentAccessibility() override { calls.push_back("requestAgentAccessibility"); }
    void setAllowed(bool allowed, const std::string& id) override {
        calls.push_back("setAllowed(" + std::string(allowed ? "true" : "false") + ", " + id + ")");
    }
    void restartForRemoteLogin() override { calls.push_back("restartForRemoteLogin"); }
    void refresh(std::function<void()> done) override {
        calls.push_back("refresh");
        pendingRefreshes.push_back(std::move(done));
    }
    std::shared_ptr<StatusWatch> watchStatus() override {
        calls.push_back("watchStatus");
        watches.push_back(std::make_shared<Watch>());
        return watches.back();
    }
    void finishRefreshes() {
        auto pending = std::move(pendingRefreshes);
        pendingRefreshes.clear();
        for (auto& done : pending)
            done();
    }
};

}  // namespace ferrovel::viewtest
