#pragma once
#include <functional>
#include <memory>

#include "platform/Foundation/InstanceReopen.h"

class QSocketNotifier;

namespace ferrovel {

// Later starts of the program ask the running copy, over the socket beside the instance lock, to open
// itself again: every start is how a user opens the running application here. Each request reaches
// onReopen on the GUI thread with the system's flag, whether one of the program's ordinary windows is
// on screen.
class ReopenRequests {
public:
    ReopenRequests(platform::InstanceReopenListener listener,
                   std::function<void(bool hasVisibleWindows)> onReopen);
    ~ReopenRequests();
    ReopenRequests(const ReopenRequests&) = delete;
    ReopenRequests& operator=(const ReopenRequests&) = delete;

    // Whether one of the program's ordinary windows (onboarding, Settings, a prompt) is shown.
    static bool hasVisibleWindows();

private:
    void take();

    platform::InstanceReopenListener listener_;
    std::function<void(bool)> onReopen_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ferrovel
