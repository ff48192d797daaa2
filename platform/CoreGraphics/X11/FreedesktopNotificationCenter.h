#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/UserNotifications.h"

namespace ferrovel::platform {

// The desktop's notification service as it answers on the session bus under the freedesktop name
// org.freedesktop.Notifications. Every call goes out on a queue of its own, so the caller never waits
// for the service. The desktop has no permission model: a running service is taken as consent, and
// none running as refusal. A request whose identifier was last used for a notification on screen
// replaces it (the service's replaces_id).
class FreedesktopNotificationCenter final : public NotificationCentering {
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* appName = "Ferrovel";
    // The program's desktop entry (ferrovel.desktop), by which the service finds its name and icon.
    static constexpr const char* desktopEntry = "ferrovel";
    // The freedesktop sound theme's name for the standard sound.
    static constexpr const char* standardSoundName = "message-new-instant";
    // How long a call waits for the service's answer.
    static constexpr int replyTimeoutMs = 3000;
    // How many identifiers keep the service's number of their last notification.
    static constexpr size_t rememberedIdentifiers = 32;

    // `icon`: the program's icon as the service takes it (a file:// address or a theme icon name),
    // sent with every notification; empty sends none.
    FreedesktopNotificationCenter(std::string sessionBusAddress, std::string icon,
                                  std::shared_ptr<DispatchQueue> queue);

    void requestAuthorization(NotificationAuthorizationOptions options, AuthorizationReply reply) override;
    void add(NotificationRequest request, AddReply reply) override;

    // The text as a service that reads markup in bodies shows it as typed: &, < and > escaped.
    static std::string escapedMarkup(const std::string& text);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<DispatchQueue> queue_;
};

}  // namespace ferrovel::platform
