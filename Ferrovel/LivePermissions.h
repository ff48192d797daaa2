#pragma once
#include <functional>
#include <memory>

#include "FerrovelApp/Onboarding/PrivacyPermissions.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// What the permission models of the running program read and act on.
struct LivePermissionServices {
    std::shared_ptr<platform::DefaultsStore> defaults;
    std::shared_ptr<platform::EventSystem> events;
    std::shared_ptr<platform::DispatchQueue> mainQueue;
    std::shared_ptr<platform::AppActivation> activation;
    // Opens the system's settings pages; none: nothing is opened.
    std::shared_ptr<platform::Workspace> workspace;
    // Quits and opens the program again; none: the model's relaunch does nothing.
    std::function<void()> relaunch;
};

// The maker of the permission models the program's views show (the Privacy pane's rows): each model
// reads this system's grants from the event system at every refresh.
PermissionModelMaker livePermissionModels(LivePermissionServices services);

}  // namespace ferrovel
