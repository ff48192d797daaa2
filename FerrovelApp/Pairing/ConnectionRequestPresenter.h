#pragma once
#include <QMetaObject>

#include <cstdint>
#include <memory>
#include <optional>

#include "FerrovelApp/Pairing/AccessibilityAnnouncer.h"
#include "FerrovelApp/Pairing/ConnectionRequestPanel.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

class PairingViewModel;

// Puts another Mac's request to pair on screen: a panel opens by itself when the model publishes a
// pending pairing and closes when it goes away; its content follows the request, a replaced request
// included. Pair confirms, Deny or closing the panel by hand declines.
//
// The panel appears unasked and in front of everything, so a click meant for the window beneath could
// land on Pair; a Pair press within half a second of the panel showing, or of its request being
// replaced, is ignored (the button looks disabled meanwhile). Deny and closing are never delayed.
// GUI thread, on the main queue.
class ConnectionRequestPresenter final : public std::enable_shared_from_this<ConnectionRequestPresenter> {
public:
    static constexpr uint64_t strayClickGuardNanos = 500'000'000;

    struct Dependencies {
        std::shared_ptr<PairingViewModel> pairing;
        std::shared_ptr<ConnectionRequestWindows> windows;
        std::shared_ptr<AccessibilityAnnouncer> announcer;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
        // The main queue's clock.
        std::shared_ptr<platform::Clock> clock;
    };

    static std::shared_ptr<ConnectionRequestPresenter> make(Dependencies dependencies);
    ~ConnectionRequestPresenter();
    ConnectionRequestPresenter(const ConnectionRequestPresenter&) = delete;
    ConnectionRequestPresenter& operator=(const ConnectionRequestPresenter&) = delete;

    // Follows the model's pending pairing from now on, replacing an earlier subscription; its value
    // now counts as the first change.
    void start();
    // The user closed the panel: a request still pending is declined.
    void windowClosing();
    // What the panel's buttons do.
    void pairPressed();
    void denyPressed();

    bool isOpen() const { return panel_ != nullptr; }
    const Dependencies& dependencies() const { return deps_; }
    const ConnectionRequestContent& content() const { return content_; }

private:
    explicit ConnectionRequestPresenter(Dependencies dependencies);
    void pendingPairingChanged();
    void deliver(bool present);
    void showPanel();
    void closePanel();
    // Pair takes no press for the guard's time from now.
    void armGuard();

    const Dependencies deps_;
    QMetaObject::Connection subscription_;
    std::optional<bool> lastPresent_;
    std::unique_ptr<ConnectionRequestPanel> panel_;
    ConnectionRequestContent content_;
    uint64_t guardStartNanos_ = 0;
    uint64_t guardGeneration_ = 0;
    platform::Logger log_{"app.ferrovel", "pairing"};
};

}  // namespace ferrovel
