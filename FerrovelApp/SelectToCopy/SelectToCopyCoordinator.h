#pragma once
// Copy on select as the app model holds it: one controller over the live gesture monitor, selection
// reader, scheduler and clipboard, started and stopped with its setting. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>

#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"
#include "platform/Accessibility/AccessibilityTree.h"
#include "platform/AppKit/Pasteboard.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/EventTargetProcess.h"
#include "platform/CoreGraphics/SelectionSource.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

class SelectToCopyCoordinator {
public:
    struct Parts {
        std::shared_ptr<platform::EventSystem> events;
        std::shared_ptr<platform::DispatchQueueFactory> queues;
        std::shared_ptr<platform::SelectionSource> selection;
        // The process a typing key went to, when the key does not say; null: typing has no target.
        std::shared_ptr<platform::EventTargetProcessReading> keyTargets;
        std::shared_ptr<platform::SystemPasteboard> pasteboard;
        std::shared_ptr<platform::DefaultsStore> defaults;
        // Shows "Copied"; null: no notice.
        std::shared_ptr<NotchHUDPresenting> hud;
        // The keyboard and pointer act on this machine now.
        std::function<bool()> localControlActive;
        int32_t ownPID = 0;
        bool isUnitTestHost = false;
        // The desktop's accessibility tree, for the Copy menu and the web-area search.
        std::shared_ptr<platform::AccessibilityTree> accessibility;
    };

    // Builds the controller and starts it when the setting is on.
    explicit SelectToCopyCoordinator(Parts parts);
    ~SelectToCopyCoordinator();
    SelectToCopyCoordinator(const SelectToCopyCoordinator&) = delete;
    SelectToCopyCoordinator& operator=(const SelectToCopyCoordinator&) = delete;

    // After any change of the defaults: starts or stops the controller with the setting.
    void settingsChanged();
    // At quit: stops the controller, then lets a read in progress finish (bounded).
    void prepareForTermination();

    const std::shared_ptr<SelectToCopyController>& controller() const { return controller_; }

private:
    const std::shared_ptr<platform::DefaultsStore> defaults_;
    std::shared_ptr<SelectionAXReading> reader_;
    std::shared_ptr<SelectToCopyController> controller_;
};

}  // namespace ferrovel
