/*
 * Connects the stored mesh sleep settings, the activity coordinator, the power controller and
 * display dimming. applySettings pushes changed settings out and switches decision handling on or
 * off. Decisions come back through handleDecision, which queues them for apply on the main queue.
 * decisionsActive_ gates that path and the force-awake switch, so neither has an effect after
 * deactivate.
 */
#include "FerrovelApp/Power/MeshSleepRuntime.h"

#include <limits>

#include "FerrovelCore/Mesh/MeshActivityFrame.h"

namespace ferrovel {

std::shared_ptr<MeshSleepRuntime> MeshSleepRuntime::make(Dependencies dependencies) {
    return std::shared_ptr<MeshSleepRuntime>(new MeshSleepRuntime(std::move(dependencies)));
}

MeshSleepRuntime::MeshSleepRuntime(Dependencies dependencies) : deps_(std::move(dependencies)) {}

uint32_t MeshSleepRuntime::thresholdFromSetting(int64_t seconds) {
    // The range is checked before narrowing: 4294968196 would otherwise wrap to 900 and could pass
    // as an allowed threshold.
    if (seconds < 1 || seconds > std::numeric_limits<uint32_t>::max())
        return defaultThresholdSeconds;
    const auto value = static_cast<uint32_t>(seconds);
    return MeshActivityFrame::allowedThresholds().count(value) ? value : defaultThresholdSeconds;
}

void MeshSleepRuntime::applySettings(bool force) {
    const bool enabled = deps_.defaults->boolForKey(enabledKey);
    const uint32_t threshold = thresholdFromSetting(deps_.defaults->integerForKey(thresholdKey));
    const bool dim = deps_.defaults->boolForKey(dimKey);
    // The applied values start as disabled, 900 and no dimming, so a first call that reads just
    // these does nothing unless forced.
    if (!force && enabled == appliedEnabled_ && threshold == appliedThreshold_ && dim == appliedDim_)
        return;
    appliedEnabled_ = enabled;
    appliedThreshold_ = threshold;
    appliedDim_ = dim;
    // Switching dimming off restores the display at once; switching it on waits for the next
    // decision.
    if (!dim)
        deps_.dim->setDimmed(false);
    deps_.coordinator->setThreshold(threshold);
    if (enabled) {
        decisionsActive_ = true;
        deps_.coordinator->setParticipating(true);
    } else {
        deactivate();
    }
}

void MeshSleepRuntime::deactivate() {
    // Decisions already queued on the main queue are dropped by apply once this is false.
    decisionsActive_ = false;
    deps_.coordinator->setForceAwake(false);
    if (forceAwake_) {
        forceAwake_ = false;
        if (onForceAwakeChanged_)
            onForceAwakeChanged_(false);
    }
    deps_.coordinator->setParticipating(false);
    deps_.power->releaseAll();
    deps_.dim->setDimmed(false);
}

void MeshSleepRuntime::setForceAwake(bool forceAwake) {
    if (!decisionsActive_ || forceAwake == forceAwake_)
        return;
    forceAwake_ = forceAwake;
    deps_.coordinator->setForceAwake(forceAwake);
    if (onForceAwakeChanged_)
        onForceAwakeChanged_(forceAwake);
}

void MeshSleepRuntime::handleDecision(const MeshSleepDecision& decision) {
    std::weak_ptr<MeshSleepRuntime> weak = weak_from_this();
    deps_.mainQueue->async([weak, decision] {
        if (auto self = weak.lock())
            self->apply(decision);
    });
}

void MeshSleepRuntime::apply(const MeshSleepDecision& decision) {
    if (!decisionsActive_)
        return;
    const auto* hold = decision.asHoldAwake();
    // With B the only active participant, A is idle but held and may dim; once A is in the set
    // too, it does not. A missing beingControlled callback counts as not controlled.
    const bool idleButHeld = hold && !hold->activeParticipantIDs.count(deps_.selfID);
    const bool dimmed = appliedDim_ && idleButHeld && !(deps_.beingControlled && deps_.beingControlled());
    deps_.dim->setDimmed(dimmed);
    deps_.power->apply(decision);
}

// decisionsActive_ is untouched, so a later decision can dim the display and take assertions
// again.
void MeshSleepRuntime::tearDown() {
    deps_.dim->setDimmed(false);
    deps_.power->releaseAssertions();
}

}  // namespace ferrovel
