// Keeping the engine in step with the arrangement and the displays; settings, effects, exits, ticks,
// the pointer lock, reset and jumps.
#include "FerrovelApp/PointerSharing/EdgeCrossingDriver.h"
#include "FerrovelCore/Arrangement/ArrangementLayout.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

Machine EdgeCrossingDriver::State::selfMachine() {
    const int64_t generationNow = topologyGeneration();
    if (cachedSelfMachine && generationNow == cachedSelfMachineGeneration)
        return *cachedSelfMachine;
    Machine machine = topology ? topology->current() : Machine{selfID, {}};
    // A topology that briefly reports no displays does not replace the machine we know.
    if (machine.displays.empty() && cachedSelfMachine)
        return *cachedSelfMachine;
    if (!machine.displays.empty()) {
        cachedSelfMachine = machine;
        cachedSelfMachineGeneration = generationNow;
    }
    return machine;
}

LayoutPlacement EdgeCrossingDriver::State::normalizedPlacement(const Machine& machine) const {
    const LayoutPlacement& placement = *composed;
    auto stored = placement.machines.find(selfID);
    const bool same = stored != placement.machines.end() && stored->second.displays == machine.displays;
    return ArrangementLayout::normalizedToSelfOrigin(
        same ? placement : ArrangementLayout::replacingSelfMachine(placement, selfID, machine), selfID);
}

EdgeCrossingDriver::RebuildOutcome EdgeCrossingDriver::State::rebuild(
    const std::optional<LayoutPlacement>& placement, bool suppressCrossUntilRetreat) {
    if (placement)
        composed = placement;
    RebuildOutcome outcome;
    if (auto peer = peerUnderPointer(); peer && composed) {
        const LayoutPlacement normalized = normalizedPlacement(selfMachine());
        if (normalized.machines.count(*peer)) {
            if (!placement) {
                // A display change while driving waits until control comes home.
                pendingPlacementRebuild = composed;
            } else {
                pendingPlacementRebuild.reset();
                engine->applyPlacementUpdate(normalized, funnelBarriers);
            }
            lastSeenReconfigGeneration = topologyGeneration();
            return outcome;
        }
        pendingPlacementRebuild.reset();
        const auto revalidation = engine->applyPlacementUpdate(normalized, funnelBarriers);
        ++generation;
        activePeer.reset();
        outcome.clearPeek = shownPeek.has_value();
        shownPeek.reset();
        outcome.dropPeer =
            revalidation && revalidation->releasePeer ? revalidation->releasePeer->raw : peer->raw;
        outcome.recoupleGen = generation;
        return outcome;
    }
    pendingPlacementRebuild.reset();
    outcome.clearPeek = shownPeek.has_value();
    shownPeek.reset();
    if (composed)
        rebuildEngine(selfMachine(), suppressCrossUntilRetreat);
    return outcome;
}

void EdgeCrossingDriver::State::rebuildEngine(const Machine& machine, bool suppressCrossUntilRetreat) {
    if (!composed)
        return;
    const LayoutPlacement normalized = normalizedPlacement(machine);
    const Rect bounds = machine.localUnion();
    const Point start{bounds.minX() + bounds.width / 2, bounds.minY() + bounds.height / 2};
    const bool suppress = suppressCrossUntilRetreat || (engine && engine->isCrossSuppressedUntilRetreat());
    engine.emplace(EdgeRouter(selfID, normalized, start, funnelBarriers), config, suppress);
    engine->peersNotAcceptingControl() = peersNotAcceptingControl;
    engine->setLockedToScreen(pointerLockedToScreen);
    engine->raiseSeamTokenFloor(lastSeamToken);
    if (pendingDragSeam)
        engine->restorePendingDragSeam(*pendingDragSeam);
    lastLocalAbsolute.reset();
    lastSeenReconfigGeneration = topologyGeneration();
}

EdgeCrossingDriver::RebuildOutcome EdgeCrossingDriver::State::applyMesh(
    const LayoutPlacement& placement, std::map<MachineID, std::string> names,
    std::vector<EdgeFunnelBarrier> barriers) {
    peerNames = std::move(names);
    funnelBarriers = std::move(barriers);
    return rebuild(placement, false);
}

bool EdgeCrossingDriver::State::applySettings(ReturnHotkey returnHotkey, JumpHotkey jump, LockHotkey lock,
                                              const EdgeCrossingEngine::Config& newConfig, bool peeks) {
    hotkey = std::move(returnHotkey);
    jumpHotkey = std::move(jump);
    lockHotkey = std::move(lock);
    config = newConfig;
    peekEnabled = peeks;
    const bool shown = shownPeek.has_value();
    shownPeek.reset();
    if (engine)
        engine->applyConfig(config);
    return shown;
}

void EdgeCrossingDriver::State::setPeersNotAcceptingControl(const std::set<MachineID>& peers) {
    if (peers == peersNotAcceptingControl)
        return;
    peersNotAcceptingControl = peers;
    if (engine)
        engine->peersNotAcceptingControl() = peers;
}

EdgeCrossingDriver::RebuildOutcome EdgeCrossingDriver::State::dropActivePeer() {
    const auto peer = peerUnderPointer();
    if (!peer)
        return {};
    ++generation;
    pendingPlacementRebuild.reset();
    activePeer.reset();
    return RebuildOutcome{false, peer->raw, generation};
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::effect(const ControlEffect& controlEffect,
                                                           const MachineID& peer, uint64_t now) {
    if (!engine)
        return {};
    Plan result = plan(engine->onEffect(controlEffect, peer, now), std::nullopt, std::nullopt);
    if (controlEffect.kind() == ControlEffect::Kind::exitRemote && pendingPlacementRebuild) {
        pendingPlacementRebuild.reset();
        rebuildEngine(selfMachine(), true);
    } else if (controlEffect.kind() == ControlEffect::Kind::enterRemote && shownPeek) {
        shownPeek.reset();
        result.clearPeek = true;
    }
    return result;
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::externalExit(ExitReason reason, const MachineID& peer) {
    if (engine)
        return plan(engine->onExternalExit(reason, peer), std::nullopt, std::nullopt);
    // Without an engine input still comes home.
    Plan result;
    result.activeTargets.push_back({selfID.raw, reason, std::nullopt, ++generation});
    return result;
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::tick(uint64_t now) {
    if (!engine)
        return {};
    return plan(engine->onTick(now), std::nullopt, std::nullopt);
}

std::optional<std::string> EdgeCrossingDriver::State::setPointerLock(bool locked) {
    pointerLockedToScreen = locked;
    if (engine)
        engine->setLockedToScreen(locked);
    if (!sentReturnGlowPeer || !engine || returnGlowWanted())
        return std::nullopt;
    auto peer = std::move(sentReturnGlowPeer);
    sentReturnGlowPeer.reset();
    return peer;
}

void EdgeCrossingDriver::applySettings(ReturnHotkey hotkey, JumpHotkey jumpHotkey, LockHotkey lockHotkey,
                                       const EdgeCrossingEngine::Config& config, bool peekEnabled) {
    bool changed = false;
    const bool peekShown = withState([&](State& state) {
        changed = state.hotkey != hotkey || state.jumpHotkey != jumpHotkey || state.lockHotkey != lockHotkey;
        return state.applySettings(hotkey, jumpHotkey, lockHotkey, config, peekEnabled);
    });
    if (peekShown)
        postOverlay([](EdgeOverlaySignaling& overlay) { overlay.hidePeek(); });
    if (changed)
        reserveHotkeys(hotkey, jumpHotkey, lockHotkey);
}

void EdgeCrossingDriver::setPointerLockedToScreen(bool locked) {
    bool changed = false;
    const auto glowPeer = withState([&](State& state) -> std::optional<std::string> {
        if (state.pointerLockedToScreen == locked)
            return std::nullopt;
        changed = true;
        return state.setPointerLock(locked);
    });
    if (!changed)
        return;
    if (glowPeer && sendReturnGlow_)
        sendReturnGlow_(*glowPeer, std::nullopt);
    if (onPointerLockChanged_)
        onPointerLockChanged_(locked);
}

void EdgeCrossingDriver::reset() {
    bool peekShown = false;
    std::optional<uint64_t> seamToken;
    withState([&](State& state) {
        peekShown = state.shownPeek.has_value();
        if (state.pendingDragSeam)
            seamToken = state.pendingDragSeam->token;
        State fresh;
        fresh.selfID = state.selfID;
        fresh.topology = state.topology;
        fresh.curveBox = state.curveBox;
        fresh.peersNotAcceptingControl = std::move(state.peersNotAcceptingControl);
        fresh.pointerLockedToScreen = state.pointerLockedToScreen;
        fresh.lastSeamToken = state.lastSeamToken;
        fresh.cachedSelfMachine = std::move(state.cachedSelfMachine);
        fresh.cachedSelfMachineGeneration = state.cachedSelfMachineGeneration;
        fresh.sentPointerLockPeer = std::move(state.sentPointerLockPeer);
        fresh.nextPointerLockNoticeSeq = state.nextPointerLockNoticeSeq;
        fresh.hotkey = std::move(state.hotkey);
        fresh.jumpHotkey = std::move(state.jumpHotkey);
        fresh.lockHotkey = std::move(state.lockHotkey);
        fresh.config = state.config;
        fresh.peekEnabled = state.peekEnabled;
        fresh.generation = state.generation;
        state = std::move(fresh);
    });
    if (seamToken)
        cancelSeamDeadline(*seamToken);
    if (peekShown)
        postOverlay([](EdgeOverlaySignaling& overlay) { overlay.hidePeek(); });
}

EdgeCrossingDriver::Plan EdgeCrossingDriver::State::jumpPlan(const std::string& target,
                                                             std::optional<Point> entryLocal, uint64_t now,
                                                             bool duringDrag,
                                                             std::optional<JumpRefusal>& refusal) {
    if (!engine || !composed) {
        refusal = JumpRefusal::unconfigured;
        return {};
    }
    auto machine = composed->machines.find(MachineID(target));
    if (machine == composed->machines.end()) {
        refusal = JumpRefusal::targetNotInMesh;
        return {};
    }
    const Point entry = entryLocal.value_or(EdgeRouter::centerOfPrimaryDisplay(machine->second));
    const auto actions = engine->jumpTo(MachineID(target), entry, now, duringDrag);
    if (actions.empty()) {
        refusal = JumpRefusal::engineRefused;
        return {};
    }
    return plan(actions, std::nullopt, std::nullopt);
}

bool EdgeCrossingDriver::jump(const std::string& target, std::optional<Point> entryLocal) {
    const bool duringDrag = (dragGestureGate_ && dragGestureGate_->bits().primaryButtonHeld) ||
                            (dragEnv_ && dragEnv_->primaryButtonHeld());
    std::optional<JumpRefusal> refusal;
    const uint64_t at = now();
    const Plan plan = planUnderLock(
        [&](State& state) { return state.jumpPlan(target, entryLocal, at, duringDrag, refusal); });
    if (plan.feeds.empty() && plan.activeTargets.empty()) {
        DebugTrace::log(traceCategory, [&] {
            return "jump to " + target +
                   " REFUSED reason=" + (refusal ? jumpRefusalName(*refusal) : "noActions");
        });
        return false;
    }
    apply(plan);
    return true;
}

}  // namespace ferrovel
