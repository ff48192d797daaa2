// What the app model holds of pointer sharing: the overlays and the arrival cue, the edge-crossing
// driver with the topology of its own, the jump switcher and coordinator, and what the driver was
// last configured from. Main queue only, but for the driver box, which other threads read.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/ArrivalCue/ArrivalCue.h"
#include "FerrovelApp/EdgeOverlays/EdgeOverlayController.h"
#include "FerrovelApp/JumpCoordinator/JumpCoordinator.h"
#include "FerrovelApp/JumpSwitcherPanel/JumpSwitcherPanelController.h"
#include "FerrovelApp/Model/EdgeSettings.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Geometry/EdgeFunnelBarrier.h"
#include "FerrovelCore/Geometry/LayoutPlacement.h"
#include "FerrovelNet/Manager/LockedBox.h"

namespace ferrovel {

// What the driver's plane was last built from: a rebuild happens only when one of these changed.
struct MeshSignature {
    std::map<std::string, LayoutPlacement> placements;  // each paired Mac's pair arrangement
    std::map<std::string, std::string> names;           // each live Mac's name
    std::vector<EdgeFunnelBarrier> funnelBarriers;
    bool operator==(const MeshSignature&) const = default;
};

struct PairingViewModel::PointerSharing {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<const OverlayScreens> screens;
    std::shared_ptr<EdgeOverlayController> overlayController;
    std::shared_ptr<ArrivalCue> arrivalCue;
    std::shared_ptr<EdgeOverlayBridge> overlayBridge;
    // Held here while it is wired; kept once it is.
    std::shared_ptr<EdgeCrossingDriver> wiredDriver;
    // Set once the driver is fully wired; the box is what other threads read.
    std::shared_ptr<EdgeCrossingDriver> edgeDriver;
    LockedBox<std::shared_ptr<EdgeCrossingDriver>> edgeDriverBox;
    std::shared_ptr<JumpSwitcherPanelController> switcher;
    std::unique_ptr<JumpCoordinator> jumpCoordinator;
    std::optional<EdgeSettings> lastAppliedEdgeConfig;
    std::optional<MeshSignature> configuredMeshSignature;
    std::set<std::string> geometryOnlyPeerMachineIDs;
    platform::DefaultsObservation settingsObserver;
};

}  // namespace ferrovel
