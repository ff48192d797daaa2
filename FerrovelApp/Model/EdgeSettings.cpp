#include "FerrovelApp/Model/EdgeSettings.h"

#include "FerrovelApp/Settings/FerrovelSettings.h"

namespace ferrovel {

namespace {

template <class Record>
Record bound(const HotkeyCombo& combo, Record fallback) {
    const auto binding = EdgeCrossingDriver::hotkeyBinding(combo);
    return binding ? EdgeCrossingDriver::record<Record>(*binding) : std::move(fallback);
}

}  // namespace

EdgeSettings EdgeSettings::read(const platform::DefaultsStore& defaults) {
    EdgeSettings settings;
    settings.hotkey =
        bound(FerrovelSettings::controlHotkey(defaults), EdgeCrossingDriver::fallbackReturnHotkey());
    settings.jumpHotkey =
        bound(FerrovelSettings::jumpHotkey(defaults), EdgeCrossingDriver::fallbackJumpHotkey());
    settings.lockHotkey =
        bound(FerrovelSettings::lockHotkey(defaults), EdgeCrossingDriver::fallbackLockHotkey());
    const bool friction = FerrovelSettings::pushThroughFrictionEnabled(defaults);
    const double threshold = friction ? FerrovelSettings::edgeDwellSeconds(defaults) : 0;
    EdgeCrossingEngine::Config& config = settings.config;
    config.gate.dwellNanos = EdgeCrossingDriver::edgeGateDwellNanos(threshold);
    config.confirmTimeoutNanos = confirmTimeoutNanos;
    config.returnCrossGraceNanos = returnCrossGraceNanos;
    const EdgeCrossingDriver::EdgeDistances distances =
        EdgeCrossingDriver::edgeDistances(friction, threshold);
    config.returnDwellNanos = distances.returnDwellNanos;
    config.retreatDistance = distances.retreatDistance;
    config.returnDistance = distances.returnDistance;
    config.edgeFunnelingEnabled = FerrovelSettings::easyEdgeCrossingEnabled(defaults);
    settings.peek = FerrovelSettings::edgePeekEnabled(defaults);
    return settings;
}

PointerAcceleration::Curve EdgeSettings::pointerCurve(const platform::DefaultsStore& defaults) {
    return PointerAcceleration::Curve::disabled().withSensitivity(
        FerrovelSettings::trackpadSensitivity(defaults));
}

}  // namespace ferrovel
