#pragma once
#include <functional>
#include <memory>

#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/Onboarding/PrivacyPermissions.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/WirelessInfo.h"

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
    // Whose mDNS daemon the Local Network row checks; none: not checked.
    std::shared_ptr<platform::ServiceDirectory> directory;
    // Whether `events` is the X server's; false: XTEST and XInput 2 read as missing.
    bool desktopInput = true;
    // Where the Wi-Fi network's name is read, on `wirelessQueue`; none: not checked.
    std::shared_ptr<platform::WirelessInfo> wireless;
    std::shared_ptr<platform::DispatchQueue> wirelessQueue;
};

// The Wi-Fi name check of one model, or none without a reading to make.
std::shared_ptr<WifiNameCheck> liveWifiNameCheck(const LivePermissionServices& services);
// The checks one model reads.
OnboardingViewModel::Checks livePermissionChecks(const LivePermissionServices& services,
                                                 std::function<bool()> localNetworkDenied);

// The maker of the permission models the program's views show (the Privacy pane's rows): each model
// reads this system's X server, mDNS daemon and Wi-Fi at every refresh.
PermissionModelMaker livePermissionModels(LivePermissionServices services);

}  // namespace ferrovel
