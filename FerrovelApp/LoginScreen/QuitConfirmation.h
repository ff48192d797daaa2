#pragma once
// The quit decisions of the application and the process-wide flags they read: whether quitting
// while another Mac drives this one is confirmed first, what a termination request's reason asks
// for, and the hold on a system restart while the user is asked for the disk password. One object,
// made by the application delegate and handed to everything that reads or sets these flags. Its
// flags are read and written on the GUI thread, except armedRestartRequestedAt, which has its own
// lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AppKit/Application.h"

namespace ferrovel {

class QuitConfirmation {
public:
    enum class QuitReason : uint8_t { restart, shutDown, logOut, quit };
    enum class Termination : uint8_t {
        quit,                // an ordinary quit: confirmed while this Mac is being driven
        proceed,             // terminate without asking
        askRestartPassword,  // ask for the restart password first
    };

    // A four-character reason code, as the termination request carries it ("rest", "shut" ...).
    static constexpr uint32_t code(const char (&text)[5]) {
        return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
               (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
    }

    // A system restart is being held (set and cleared by the restart watch).
    bool isHoldingRestartForPassword() const { return holdingRestartForPassword_; }
    void setHoldingRestartForPassword(bool holding) { holdingRestartForPassword_ = holding; }

    // Installed by the delegate at launch; run when a released hold leaves no user window open.
    void setOnReturnedToMenuBar(std::function<void()> hook) { onReturnedToMenuBar_ = std::move(hook); }
    const std::function<void()>& onReturnedToMenuBar() const { return onReturnedToMenuBar_; }

    // The updater is about to relaunch the application: the next quit decision does not confirm.
    void noteUpdateRelaunchPending() { updateRelaunchPending_ = true; }
    bool isUpdateRelaunchPending() const { return updateRelaunchPending_; }
    // Takes (and clears) the update flag on every call; true when driven and the flag was not set.
    bool shouldConfirmQuit(bool beingControlled);

    // When the application last asked the system to restart after arming (wall-clock ms).
    std::optional<uint64_t> armedRestartRequestedAt() const;
    void setArmedRestartRequestedAt(uint64_t wallMs);

    // The confirmation's message, naming the driving Mac when its name is known.
    static std::string localizedMessage(const std::optional<std::string>& peerName);
    static platform::TerminationReply terminationReply(bool confirmed);
    static QuitReason quitReason(std::optional<uint32_t> reasonCode);
    // The reason of the termination request the application is handling; quit when it gave none.
    static QuitReason currentQuitReason(const platform::Application& application);
    static Termination termination(QuitReason reason, bool loginScreenReady, bool heldForPassword);
    static const char* quitReasonName(QuitReason reason);

private:
    bool holdingRestartForPassword_ = false;
    bool updateRelaunchPending_ = false;
    std::function<void()> onReturnedToMenuBar_;
    mutable std::mutex armedLock_;
    std::optional<uint64_t> armedRestartRequestedAt_;
};

}  // namespace ferrovel
