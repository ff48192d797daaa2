#pragma once
#include <cstdint>

#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Input/PointerAcceleration.h"
#include "FerrovelNet/EdgeCrossing/EdgeCrossingEngine.h"
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// What the edge-crossing driver is configured from, read together from the defaults and compared as
// a whole: a change of any member is pushed into the running driver.
struct EdgeSettings {
    static constexpr uint64_t confirmTimeoutNanos = 200'000'000;
    static constexpr uint64_t returnCrossGraceNanos = 300'000'000;

    EdgeCrossingDriver::ReturnHotkey hotkey;
    EdgeCrossingDriver::JumpHotkey jumpHotkey;
    EdgeCrossingDriver::LockHotkey lockHotkey;
    EdgeCrossingEngine::Config config;
    bool peek = false;
    bool operator==(const EdgeSettings&) const = default;

    // The stored hotkeys (each bound to its key code, or its fallback when its key does not bind), the
    // engine configuration from the push-through and easy-crossing settings, and the peek switch. A
    // pure read; any thread.
    static EdgeSettings read(const platform::DefaultsStore& defaults);
    // The pointer curve of movements on a peer, the same for every pointing device.
    static PointerAcceleration::Curve pointerCurve(const platform::DefaultsStore& defaults);
};

}  // namespace ferrovel
