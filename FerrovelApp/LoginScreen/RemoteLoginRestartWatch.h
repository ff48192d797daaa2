#pragma once
// Holds a system restart that the user confirmed while a paired Mac drives this one and login-screen
// control is ready, so that the quit confirmation can ask for the disk password before the system
// goes on: it turns the application regular, and ends the hold when the system cancels the restart,
// when no quit request comes within 180 seconds, or when the prompt ends without a quit. The notices
// come from an injected source; lives on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

namespace platform {
class Application;
}
class QuitConfirmation;

// Tells of a confirmed system restart (with the user ID of the session whose restart it is, when the
// notice names one) and of a cancelled log-out or restart. Both arrive on the main queue.
class RestartNoticeSource {
public:
    struct Handlers {
        std::function<void(const std::optional<std::string>& uid)> restartInitiated;
        std::function<void()> logoutCancelled;
    };
    virtual ~RestartNoticeSource() = default;
    virtual void start(Handlers handlers) = 0;
    // Safe to call twice; no handler runs once it returns.
    virtual void stop() = 0;
};

// This desktop's source: logind's shutdown notice names no session while a delay lock lasts seconds
// only, so no restart here can be held for the disk's password (which Debian could not use across
// the reboot anyway: a LUKS root asks its passphrase in the initramfs, before any greeter or Ferrovel
// runs); nothing is ever told.
class InertRestartNoticeSource final : public RestartNoticeSource {
public:
    void start(Handlers) override {}
    void stop() override {}
};

// A source a test drives: it tells what the test posts, on the caller's thread.
class ScriptedRestartNoticeSource final : public RestartNoticeSource {
public:
    void start(Handlers handlers) override;
    void stop() override;
    bool isStarted() const { return started_; }
    void postRestartInitiated(const std::optional<std::string>& uid);
    void postLogoutCancelled();

private:
    Handlers handlers_;
    bool started_ = false;
};

class RemoteLoginRestartWatch final : public std::enable_shared_from_this<RemoteLoginRestartWatch> {
public:
    static constexpr uint64_t holdExpiryNanos = 180'000'000'000;
    static constexpr uint64_t armedWindowMs = 120'000;

    struct Dependencies {
        std::shared_ptr<QuitConfirmation> quitConfirmation;
        std::shared_ptr<RestartNoticeSource> notices;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        std::shared_ptr<platform::Clock> clock;
        std::shared_ptr<platform::Application> application;
        // Whether login-screen control is ready; empty: never.
        std::function<bool()> loginScreenReady;
        // The daemon's FileVault reading: on, off, or none when unknown (no status, or no value).
        std::function<std::optional<bool>()> fileVaultOn;
        // The application's open user windows (see userWindowCount); empty: none.
        std::function<int()> countUserWindows;
        // The login-screen model's "restart" log; empty: no log.
        std::function<void(const std::string& line)> log;
        // This process's real user ID, in decimal.
        std::string userID;
    };

    static std::shared_ptr<RemoteLoginRestartWatch> make(Dependencies dependencies);
    ~RemoteLoginRestartWatch();
    RemoteLoginRestartWatch(const RemoteLoginRestartWatch&) = delete;
    RemoteLoginRestartWatch& operator=(const RemoteLoginRestartWatch&) = delete;

    // Stores the being-controlled reading (replacing the one before) and, the first time, starts
    // listening to the notices.
    void start(std::function<bool()> beingControlled);
    bool isStarted() const { return started_; }
    // A confirmed system restart: holds it when every condition is met.
    void restartInitiated(const std::optional<std::string>& uid);
    // Ends a hold, if there is one.
    void release(const std::string& reason);
    // Once the system's quit request has arrived the hold no longer expires; the flag stays set.
    void cancelHoldExpiry();
    bool hasHoldExpiry() const { return holdExpiry_ != nullptr; }
    // The application's windows that are visible, not minimised, ordinary, able to take the focus
    // and titled.
    int userWindowCount() const;
    // Stops listening and cancels the expiry; safe to call twice.
    void stop();
    const Dependencies& dependencies() const { return deps_; }

private:
    explicit RemoteLoginRestartWatch(Dependencies dependencies);
    void log(const std::string& line) const;

    Dependencies deps_;
    bool started_ = false;
    std::function<bool()> beingControlled_ = [] { return false; };
    std::shared_ptr<platform::DispatchTimer> holdExpiry_;
};

}  // namespace ferrovel
