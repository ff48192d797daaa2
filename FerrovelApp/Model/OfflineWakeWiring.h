#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelApp/WakeCoordinator/OfflineWakePreflight.h"
#include "FerrovelApp/WakeCoordinator/WakeSeamStore.h"
#include "FerrovelCore/Geometry/Display.h"
#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelSecurityTransport/Identity/TLSFingerprint.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// The app model's side of waking a sleeping Mac by pushing at the seam toward it: it stores each
// reachable paired Mac's seams, offers the stored seams of the Macs offline for a wake to the
// preflight as candidates, turns them into the edge driver's funnel barriers, and, once a woken Mac
// is back, hands the preflight that Mac's live seams so the crossing can be armed at the pointer.
// Built and owned by the app model; main queue only, except the driver observer's entry points,
// which run on the event-tap thread and reach the preflight weakly. What it asks of the model comes
// in as closures that answer their neutral value once the model is gone.
class OfflineWakeWiring {
public:
    struct Dependencies {
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<WakeTimerScheduling> timers;
        OfflineWakePreflight::Hop hop;
        MachineID localMachineID;
        std::function<std::vector<PinnedPeer>()> pairedPeers;
        // The peer's published status is input-ready or remote.
        std::function<bool(const std::string&)> isReadyOrRemote;
        std::function<bool(const std::string&)> isInputReady;
        std::function<bool(const std::string&)> isOfflineForWake;
        std::function<std::optional<LayoutPlacement>()> livePlacement;
        // This Mac's displays attached now.
        std::function<std::vector<Display>()> attachedDisplays;
        std::function<bool()> wakeOnLANEnabled;
        std::function<bool()> inputSharingPaused;
        // The preflight's hooks into the wake coordinator and the edge driver.
        std::function<std::optional<OfflineWakeStart>(const std::string&)> startWake;
        std::function<void(const WakeAttemptToken&)> cancelWake;
        std::function<void(const std::string&, Point, OfflineWakeEdge)> armCross;
        std::function<void()> reconcileMeshEdges;
    };

    static std::shared_ptr<OfflineWakeWiring> make(Dependencies dependencies);
    ~OfflineWakeWiring();
    OfflineWakeWiring(const OfflineWakeWiring&) = delete;
    OfflineWakeWiring& operator=(const OfflineWakeWiring&) = delete;

    // Stores the seams toward every reachable paired Mac on the live mesh (whatever the wake setting
    // says), then gives the preflight the candidates: none with wake-on-LAN off, else the stored
    // seams of the Macs offline for a wake that start on a display attached now.
    void refresh();
    // The seams toward a Mac that is input-ready on the live mesh, as candidates on the attached
    // displays; empty otherwise. Nothing is stored.
    std::vector<OfflineWakeCandidate> liveCandidates(const std::string& peerMachineID) const;
    // A wake attempt's Mac came back input-ready.
    void attemptInputReady(const WakeAttemptToken& token);
    // The stored seams of the Macs offline for a wake, as funnel barriers, sorted by peer, source
    // display, edge name, then span.
    std::vector<EdgeFunnelBarrier> barriers() const;
    // Gives up a dwell or a wake in progress.
    void reset();
    // Drops a Mac's candidates and whatever is in progress for it.
    void forget(const std::string& peerMachineID);
    // What the edge driver tells of local moves and the panic hotkey, reaching the preflight weakly.
    EdgeCrossingDriver::OfflineWakeObserving driverObserver() const;
    // Resets the preflight; later calls do nothing.
    void stop();

    const std::shared_ptr<OfflineWakePreflight>& preflight() const { return preflight_; }
    const std::shared_ptr<WakeSeamStore>& seamStore() const { return seams_; }

    // The candidates of seams whose local display is attached: the edge's line in global coordinates.
    static std::vector<OfflineWakeCandidate> candidatesOn(const std::vector<OfflineWakeSeam>& seams,
                                                          const std::vector<Display>& displays);

private:
    explicit OfflineWakeWiring(Dependencies dependencies);
    std::set<DisplayID> attachedDisplayIDs() const;
    std::vector<OfflineWakeSeam> storedSeamsOfOfflinePeers(const std::set<DisplayID>& displays) const;

    const Dependencies deps_;
    std::shared_ptr<WakeSeamStore> seams_;
    std::shared_ptr<OfflineWakePreflight> preflight_;
    bool stopped_ = false;
};

}  // namespace ferrovel
