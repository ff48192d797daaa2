#pragma once
// The live drag stack: the builder that makes one installation's parts over the real vault, seam
// capture, ghost drag, transports and activity monitor, in the order the parts depend on each other.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/DragDetection/SharedDragObjects.h"
#include "FerrovelApp/Model/DragStack.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

class CrossedDropProgressCenter;
class DropStagingSweepListeners;
class EdgeCrossingDriver;
class IncomingDropMount;
class PeerSessionManager;
class RemoteControlSink;
class TransferCenter;
namespace platform {
class DragSelection;
class EventSystem;
}  // namespace platform

// What the composition root gives the app model for the drag stack: the drag's own folders. Without
// it the model never installs the stack.
struct DragStackDesktop {
    // Opens this user's private temporary root, where the vault stages captured drags.
    std::function<platform::PrivateFolder()> temporaryRoot;
    // Where crossed drops are staged before they are placed; none: the staged-file store's own home.
    std::optional<std::filesystem::path> crossedDropStaging;
};

// How the app model gets its drag stack: the live parts over the desktop's folders, or (tests) a
// builder of its own in their place.
struct DragStackOptions {
    std::optional<DragStackDesktop> desktop;
    DragStack::Build build;
};

struct ProductionDragStackParts {
    MachineID localMachineID;
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::EventSystem> events;
    std::shared_ptr<platform::DragSelection> dragSelection;
    std::shared_ptr<platform::DefaultsStore> defaults;
    std::shared_ptr<platform::FileCalls> files;
    std::shared_ptr<platform::ProcessRunner> processRunner;
    SharedDragObjects dragObjects;
    std::weak_ptr<PeerSessionManager> manager;
    std::weak_ptr<RemoteControlSink> sink;
    // The edge-crossing driver as its box holds it now.
    std::function<std::shared_ptr<EdgeCrossingDriver>()> edgeDriver;
    std::weak_ptr<TransferCenter> transferCenter;
    std::shared_ptr<CrossedDropProgressCenter> progressCenter;
    // The model's incoming-drop area; may be none.
    std::shared_ptr<IncomingDropMount> incomingDrops;
    std::shared_ptr<DropStagingSweepListeners> idleReclaims;
    bool isUnitTestHost = false;
    DragStackDesktop desktop;
};

// Throws std::invalid_argument, building nothing, when the manager or the sink is gone or a part is
// missing.
DragStack::Build productionDragStackBuilder(ProductionDragStackParts parts);

}  // namespace ferrovel
