// Quitting and teardown. Threads, timers and sockets left running at exit would outlive what they
// reach, so destruction stops what construction started, in reverse order, on the GUI thread.
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/Model/DragStack.h"
#include "FerrovelApp/Network/WiFiNetworkMonitor.h"
#include "FerrovelApp/QuickShare/QuickShareController.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyCoordinator.h"
#include "platform/AppKit/Application.h"

#include "FerrovelApp/Settings/SettingsSyncCoordinator.h"

#include "FerrovelInput/Topology/DisplayTopology.h"
#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"

namespace ferrovel {

TerminateReply PairingViewModel::shouldTerminateApplication() {
    // The ghost drag's items come off the drag pasteboard first.
    retireLocalGhostDragPasteboard();
    if (!quickShare_)
        return TerminateReply::terminateNow;
    switch (quickShare_->viewModel().mountState().kind()) {
    case QuickShareMountState::Kind::failed:
    case QuickShareMountState::Kind::unavailable:
        return TerminateReply::terminateNow;
    case QuickShareMountState::Kind::mounted:
    case QuickShareMountState::Kind::mounting:
        break;
    }
    // The drive comes off first, within 5 s whatever the unmount does; the answer is then sent once.
    const std::weak_ptr<platform::Application> application = options_.application;
    quickShare_->prepareForTermination([application] {
        if (const auto app = application.lock())
            app->replyToTerminationRequest(true);
    });
    return TerminateReply::terminateLater;
}

void PairingViewModel::shutDown() {
    // No callback from another thread starts from here on, and those under way end first.
    otherThreadCalls_->close();
    // Observers and timers go first, so nothing they start reaches an engine being stopped.
    if (arrangementTopology_)
        arrangementTopology_->stop();
    stopSystemWiring();
    // Copy on select's tap, reader and timers.
    selectToCopy_.reset();
    // The local link monitor's path monitor, poll and notice observer.
    if (wifiNetworkMonitor_)
        wifiNetworkMonitor_->stop();
    // The seam wake's preflight, before the driver that feeds it and the wake coordinator it starts.
    stopOfflineWake();
    // The drag stack (its activity tap, timers and staging sweep), before the driver, the sink and the
    // sessions it reaches.
    teardownDragStack();
    // Pointer sharing's hook, observer, jumps and driver, before the sessions they reach.
    stopPointerSharing();
    // The reachability upkeep's timers, before the engines it dials through and listens to. Its bridge
    // goes first: a model being destroyed announces nothing to its observers.
    reachabilityHost_.reset();
    if (reachability_)
        reachability_->stop();
    // The wake timers and attempts, before the manager they dial through.
    stopWake();
    // Quick Share's hooks and drive client, before the manager whose channels they use.
    if (quickShare_)
        quickShare_->stop();
    // Then discovery: no inbound connection meets a manager half gone.
    if (discovery_)
        discovery_->stop();
    // Then the session manager: every session stops and its queues drain.
    stopSessionManager();
    // Then the remote control sink: its capture and timers stop once the manager lets go of it too.
    remoteSink_.reset();
}

}  // namespace ferrovel
