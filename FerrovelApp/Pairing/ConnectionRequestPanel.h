#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/Model/PendingPairing.h"

class QObject;

namespace ferrovel {

// What the connection request panel shows: the request, or nothing (a clear strip, so a panel about
// to close shows nothing stale), and whether Pair takes a press yet.
struct ConnectionRequestContent {
    std::optional<PendingPairing> request;
    bool pairArmed = false;
    bool operator==(const ConnectionRequestContent&) const = default;
};

// One open connection request panel, as the presenter drives it. GUI thread.
class ConnectionRequestPanel {
public:
    // The panel's answers; each may be called any number of times.
    struct Answers {
        std::function<void()> pair;
        std::function<void()> deny;
        // The user closed the panel (never called for close()).
        std::function<void()> closing;
    };

    virtual ~ConnectionRequestPanel() = default;
    virtual void update(const ConnectionRequestContent& content) = 0;
    // Closes the panel for its presenter: not the user's close.
    virtual void close() = 0;
    // The element that announcements about the panel speak for; none when nothing is drawn.
    virtual QObject* accessibleElement() = 0;
};

// Makes the panels: each is shown centred on the screen, in front of every window, without taking the
// focus or activating the application.
class ConnectionRequestWindows {
public:
    virtual ~ConnectionRequestWindows() = default;
    virtual std::unique_ptr<ConnectionRequestPanel> open(const ConnectionRequestContent& content,
                                                         ConnectionRequestPanel::Answers answers) = 0;
};

}  // namespace ferrovel
