#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "platform/Foundation/InstanceReopen.h"

class QSocketNotifier;

namespace ferrovel {

// Later starts of the program ask the running copy, over the socket beside the instance lock, to open
// itself again: every start is how a user opens the running application here. Each request reaches
// onReopen on the GUI thread with the system's flag, whether one of the program's ordinary windows is
// on screen, and the display server's time of the start that asked, when it named one.
class ReopenRequests {
public:
    ReopenRequests(platform::InstanceReopenListener listener,
                   std::function<void(bool hasVisibleWindows, std::optional<uint32_t> startTime)> onReopen);
    ~ReopenRequests();
    ReopenRequests(const ReopenRequests&) = delete;
    ReopenRequests& operator=(const ReopenRequests&) = delete;

    // Whether one of the program's ordinary windows (onboarding, Settings, a prompt) is shown.
    static bool hasVisibleWindows();

private:
    void take();

    platform::InstanceReopenListener listener_;
    std::function<void(bool, std::optional<uint32_t>)> onReopen_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ferrovel
