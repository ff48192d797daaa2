#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FerrovelApp/Power/MeshPowerController.h"
#include "FerrovelApp/Shell/DisplayDimController.h"
#include "FerrovelNet/Power/MeshActivityCoordinator.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Applies the user's mesh sleep settings to the mesh activity coordinator and turns its decisions
// into dimming and keep-awake assertions: this Mac dims while it is idle but held awake by others
// (when the user asked for that and nobody drives it from elsewhere), and keeps its assertions while
// the mesh is held awake. Main queue only, except handleDecision, which may come from any thread.
class MeshSleepRuntime : public std::enable_shared_from_this<MeshSleepRuntime> {
public:
    static constexpr const char* enabledKey = "app.ferrovel.advanced.meshSleepSyncEnabled";
    static constexpr const char* thresholdKey = "app.ferrovel.advanced.meshIdleThresholdSec";
    static constexpr const char* dimKey = "app.ferrovel.advanced.meshDimWhenHeldAwake";
    static constexpr uint32_t defaultThresholdSeconds = 900;

    struct Dependencies {
        std::shared_ptr<MeshActivityCoordinator> coordinator;
        std::shared_ptr<MeshPowerController> power;
        std::shared_ptr<DisplayDimController> dim;
        std::string selfID;
        // Whether another Mac drives this one now.
        std::function<bool()> beingControlled;
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::shared_ptr<platform::DispatchQueue> mainQueue;
    };
    static std::shared_ptr<MeshSleepRuntime> make(Dependencies dependencies);
    MeshSleepRuntime(const MeshSleepRuntime&) = delete;
    MeshSleepRuntime& operator=(const MeshSleepRuntime&) = delete;

    // Reads the settings and applies them when they changed since last time, or always with force.
    void applySettings(bool force);
    // Stops taking part: no force-awake, no heartbeat, no assertions, the display restored.
    void deactivate();
    // The user's keep-the-mesh-awake switch; only while taking part.
    void setForceAwake(bool forceAwake);
    // A decision of the coordinator; handled on the main queue.
    void handleDecision(const MeshSleepDecision& decision);
    // Before sleep and at termination: the display restored and the assertions dropped; the
    // settings and the last decision stay.
    void tearDown();

    // Called with the new value when force-awake changes.
    void setOnForceAwakeChanged(std::function<void(bool)> handler) {
        onForceAwakeChanged_ = std::move(handler);
    }
    bool forceAwake() const { return forceAwake_; }
    bool decisionsActive() const { return decisionsActive_; }
    uint32_t appliedThreshold() const { return appliedThreshold_; }

    // The threshold a stored value stands for: an allowed one as it is, anything else the default.
    static uint32_t thresholdFromSetting(int64_t seconds);

private:
    explicit MeshSleepRuntime(Dependencies dependencies);
    void apply(const MeshSleepDecision& decision);

    const Dependencies deps_;
    bool decisionsActive_ = false;
    bool appliedEnabled_ = false;
    uint32_t appliedThreshold_ = defaultThresholdSeconds;
    bool appliedDim_ = false;
    bool forceAwake_ = false;
    std::function<void(bool)> onForceAwakeChanged_;
};

}  // namespace ferrovel
