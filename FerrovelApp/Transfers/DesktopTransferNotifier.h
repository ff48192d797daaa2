#pragma once
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Transfers/TransferNotifier.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/UserNotifications.h"

namespace ferrovel {

// The application's one transfer notifier: posts to the user's notification centre while the notify
// switch is on and the centre has allowed it. A repeated drag notice is held back for a while, and
// posted silently after it. Main queue only; the centre's answers are taken back onto it.
class DesktopTransferNotifier final : public QObject,
                                      public TransferNotifier,
                                      public std::enable_shared_from_this<DesktopTransferNotifier> {
    Q_OBJECT
    Q_PROPERTY(bool isAuthorized READ isAuthorized NOTIFY isAuthorizedChanged)

public:
    // Every drag notice shares it, so a new one replaces the one on screen.
    static constexpr const char* dragNoticeIdentifier = "app.ferrovel.drag-notice";
    // Every early-paste notice shares it, so pasting again replaces the one on screen.
    static constexpr const char* stillArrivingIdentifier = "app.ferrovel.still-arriving";
    // How long the same sentence under the same key is held back, in seconds.
    static constexpr double dragNoticeHoldSeconds = 3.0;

    // The last drag notice actually posted.
    struct DragNotice {
        std::string key;
        std::string sentence;
        double at = 0;  // seconds, by the notifier's clock
        bool operator==(const DragNotice&) const = default;
    };

    struct Parts {
        std::shared_ptr<platform::NotificationCentering> center;
        std::function<bool()> notifyEnabled;  // asked before every notification and permission request
        std::function<double()> now;          // seconds of uptime
        std::shared_ptr<platform::DispatchQueue> mainQueue;
    };

    static std::shared_ptr<DesktopTransferNotifier> make(Parts parts);
    // The stored notify switch, read at every call (absent reads as off; start-up registers it on).
    static std::function<bool()> notifySwitch(std::shared_ptr<const platform::DefaultsStore> defaults);

    void notifyReceived(const std::string& name, int64_t fileCount) override;
    void notifyDropFailed(const std::string& name, int64_t fileCount) override;
    void notifyStillArriving(const std::string& name) override;
    void notifyDragNotice(const std::string& sentence, const std::string& key) override;

    // Asks the centre for permission (alerts and sound); its answer, or false on an error, becomes
    // isAuthorized on the main queue.
    void requestAuthorization();
    // The same, only while the notify switch is on.
    Q_INVOKABLE void requestAuthorizationIfEnabled() override;

    bool isAuthorized() const { return isAuthorized_; }
    const std::optional<DragNotice>& lastDragNotice() const { return lastDragNotice_; }

Q_SIGNALS:
    void isAuthorizedChanged();

private:
    explicit DesktopTransferNotifier(Parts parts);
    // Posts when the switch is on and permission was given; drops it otherwise, for good.
    bool mayPost() const;
    void post(platform::NotificationRequest request);
    void setAuthorized(bool authorized);

    const Parts parts_;
    bool isAuthorized_ = false;
    std::optional<DragNotice> lastDragNotice_;
};

}  // namespace ferrovel
