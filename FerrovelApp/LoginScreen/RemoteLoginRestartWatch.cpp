/*
 * Decides, when a restart notice comes in, whether to hold the restart, and records the hold in
 * the flag that the quit decision reads later. A hold ends in release, called when the restart is
 * cancelled, when the expiry timer runs out, or by the code that answers the held quit. Cancelling
 * the expiry alone leaves the hold in place, so a prompt can stay open as long as the user needs.
 * The notice and timer callbacks hold the watch weakly.
 */
#include "FerrovelApp/LoginScreen/RemoteLoginRestartWatch.h"

#include <utility>

#include "FerrovelApp/LoginScreen/QuitConfirmation.h"
#include "platform/AppKit/Application.h"

namespace ferrovel {

void ScriptedRestartNoticeSource::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    started_ = true;
}

void ScriptedRestartNoticeSource::stop() {
    handlers_ = {};
    started_ = false;
}

void ScriptedRestartNoticeSource::postRestartInitiated(const std::optional<std::string>& uid) {
    // A copy is called, so a handler that leads to stop(), which empties handlers_, does not
    // destroy the function it is running in.
    if (const auto handler = handlers_.restartInitiated)
        handler(uid);
}

void ScriptedRestartNoticeSource::postLogoutCancelled() {
    if (const auto handler = handlers_.logoutCancelled)
        handler();
}

std::shared_ptr<RemoteLoginRestartWatch> RemoteLoginRestartWatch::make(Dependencies dependencies) {
    return std::shared_ptr<RemoteLoginRestartWatch>(new RemoteLoginRestartWatch(std::move(dependencies)));
}

RemoteLoginRestartWatch::RemoteLoginRestartWatch(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

RemoteLoginRestartWatch::~RemoteLoginRestartWatch() {
    stop();
}

void RemoteLoginRestartWatch::stop() {
    if (started_ && deps_.notices)
        deps_.notices->stop();
    started_ = false;
    cancelHoldExpiry();
}

void RemoteLoginRestartWatch::log(const std::string& line) const {
    if (deps_.log)
        deps_.log(line);
}

void RemoteLoginRestartWatch::start(std::function<bool()> beingControlled) {
    // Taken over even on a repeated start, while the notices are registered only once. An empty
    // function becomes one that returns false, so restartInitiated can call it unchecked.
    beingControlled_ = beingControlled ? std::move(beingControlled) : [] { return false; };
    if (started_)
        return;
    started_ = true;
    if (!deps_.notices)
        return;
    const std::weak_ptr<RemoteLoginRestartWatch> weak = weak_from_this();
    deps_.notices->start({[weak](const std::optional<std::string>& uid) {
                              if (const auto self = weak.lock())
                                  self->restartInitiated(uid);
                          },
                          [weak] {
                              if (const auto self = weak.lock())
                                  self->release("macOS restart cancelled");
                          }});
}

void RemoteLoginRestartWatch::restartInitiated(const std::optional<std::string>& uid) {
    const bool ready = deps_.loginScreenReady && deps_.loginScreenReady();
    const std::optional<bool> fileVault = deps_.fileVaultOn ? deps_.fileVaultOn() : std::nullopt;
    const bool fileVaultKnown = fileVault.has_value();
    // An unknown FileVault state counts as on, so it does not prevent a hold; the log shows it as
    // a question mark.
    const bool fileVaultOn = fileVault.value_or(true);
    bool armed = false;
    if (const auto at = deps_.quitConfirmation->armedRestartRequestedAt()) {
        // The order of the two tests below matters because the difference is unsigned: with now
        // 1000 and *at 1500, now - *at would wrap to nearly 2^64 instead of counting as recent.
        const uint64_t now = deps_.clock->wallClockMs();
        // A time in the future counts as recent too.
        armed = now < *at || now - *at < armedWindowMs;
    }
    const bool controlled = beingControlled_();
    const bool hold = uid && *uid == deps_.userID && ready && fileVaultOn && !armed && controlled;
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    log("macOS restart dialog: uid=" + uid.value_or("-") + " ready=" + flag(ready) +
        " fileVault=" + (fileVaultKnown ? flag(fileVaultOn) : "?") + " armed=" + flag(armed) +
        " controlled=" + flag(controlled) + " \u2192 " + (hold ? "holding" : "not holding"));
    // A further notice during a hold leaves the first one's expiry timer running unchanged.
    if (!hold || deps_.quitConfirmation->isHoldingRestartForPassword())
        return;
    deps_.quitConfirmation->setHoldingRestartForPassword(true);
    if (deps_.application)
        deps_.application->setActivationPolicy(platform::ActivationPolicy::regular);
    const std::weak_ptr<RemoteLoginRestartWatch> weak = weak_from_this();
    holdExpiry_ = deps_.mainQueue->makeTimer(holdExpiryNanos, 0, 0, [weak] {
        if (const auto self = weak.lock())
            self->release("no quit arrived");
    });
}

void RemoteLoginRestartWatch::cancelHoldExpiry() {
    if (const auto expiry = std::exchange(holdExpiry_, nullptr))
        expiry->cancel();
}

void RemoteLoginRestartWatch::release(const std::string& reason) {
    if (!deps_.quitConfirmation->isHoldingRestartForPassword())
        return;
    // Cleared first, so a release reached again from the log, the window count or the hook returns
    // at the check above.
    deps_.quitConfirmation->setHoldingRestartForPassword(false);
    cancelHoldExpiry();
    log("released (" + reason + ")");
    // With a user window open the activation policy stays as it is and the hook is not run.
    if (userWindowCount() != 0)
        return;
    if (deps_.application)
        deps_.application->setActivationPolicy(platform::ActivationPolicy::accessory);
    // Called through a copy, so the hook may install another in its own place.
    if (const auto hook = deps_.quitConfirmation->onReturnedToMenuBar())
        hook();
}

int RemoteLoginRestartWatch::userWindowCount() const {
    return deps_.countUserWindows ? deps_.countUserWindows() : 0;
}

}  // namespace ferrovel
