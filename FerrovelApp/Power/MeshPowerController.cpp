/*
 * Holds or drops a pair of power assertions according to the latest mesh decision. Each holdAwake
 * passes through apply to refreshAssertions, which keeps a young pair or replaces an old one; any
 * other decision releases it. createAssertions also arms a timer that drops the pair if no later
 * decision renews it. Failures go to onDiagnostic and successes to onWorking, both optional.
 */
#include "FerrovelApp/Power/MeshPowerController.h"

#include "platform/IOKit/PowerFailureText.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

std::string PowerControlDiagnostic::description() const {
    switch (kind) {
        case Kind::assertionCreateFailed:
            return platform::powerFailureText(platform::PowerCall::systemAssertion, status);
        case Kind::displayAssertionCreateFailed:
            return platform::powerFailureText(platform::PowerCall::displayAssertion, status);
        case Kind::sleepRequestFailed:
            // Leaves the switch so that the final return serves this kind and also ends the
            // function for a value outside the enum.
            break;
    }
    return platform::powerFailureText(platform::PowerCall::sleepRequest, status);
}

std::shared_ptr<MeshPowerController> MeshPowerController::make(Dependencies dependencies) {
    return std::shared_ptr<MeshPowerController>(new MeshPowerController(std::move(dependencies)));
}

MeshPowerController::MeshPowerController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

MeshPowerController::~MeshPowerController() {
    releaseAssertions();
}

void MeshPowerController::apply(const MeshSleepDecision& decision) {
    const bool holdAwake = decision.kind() == MeshSleepDecision::Kind::holdAwake;
    // Must be worked out before lastDecision_ is overwritten. The first holdAwake, or one right
    // after allowSleep, counts as entering; repeated ones don't, so user activity is declared at
    // most once per stretch.
    const bool entering =
        holdAwake && (!lastDecision_ || lastDecision_->kind() == MeshSleepDecision::Kind::allowSleep);
    lastDecision_ = decision;
    if (!holdAwake) {
        releaseAssertions();
        return;
    }
    refreshAssertions();
    if (entering && deps_.isDisplayAsleep && deps_.isDisplayAsleep() && deps_.userActivity)
        deps_.userActivity->declareUserActivity();
}

void MeshPowerController::refreshAssertions() {
    if (assertionID_) {
        // A pair made at 0 s is kept by decisions at 10 s and 20 s and replaced by one at 30 s.
        // The old pair goes first because createAssertions overwrites the IDs without releasing
        // them.
        if (deps_.now() - assertionCreatedAtNanos_ < refreshAfterNanos)
            return;
        releaseAssertions();
    }
    createAssertions();
}

// Makes both assertions or keeps neither: if the display one fails, the system one is given back.
// The stored IDs are then still empty, so the next holdAwake tries again.
void MeshPowerController::createAssertions() {
    const auto system = deps_.power->createSystemSleepAssertion();
    if (!system.assertionID) {
        if (deps_.onDiagnostic)
            deps_.onDiagnostic(PowerControlDiagnostic::assertionCreateFailed(system.status));
        return;
    }
    const auto display = deps_.power->createDisplaySleepAssertion();
    if (!display.assertionID) {
        deps_.power->releaseAssertion(*system.assertionID);
        if (deps_.onDiagnostic)
            deps_.onDiagnostic(PowerControlDiagnostic::displayAssertionCreateFailed(display.status));
        return;
    }
    assertionID_ = system.assertionID;
    displayAssertionID_ = display.assertionID;
    assertionCreatedAtNanos_ = deps_.now();
    if (deps_.onWorking)
        deps_.onWorking();
    if (selfRelease_)
        selfRelease_->cancel();
    std::weak_ptr<MeshPowerController> weak = weak_from_this();
    // The timer remembers which assertion it was made for. If it runs after a replacement, the IDs
    // differ and the newer pair stays.
    const uint32_t created = *system.assertionID;
    selfRelease_ = deps_.mainQueue->makeTimer(selfReleaseAfterNanos, 0, 0, [weak, created] {
        auto self = weak.lock();
        if (self && self->assertionID_ == created)
            self->releaseAssertions();
    });
}

void MeshPowerController::releaseAssertions() {
    if (selfRelease_) {
        selfRelease_->cancel();
        selfRelease_.reset();
    }
    // The exchange empties the stored ID before the release, so calling this again releases
    // nothing twice.
    if (auto id = std::exchange(assertionID_, std::nullopt))
        deps_.power->releaseAssertion(*id);
    if (auto id = std::exchange(displayAssertionID_, std::nullopt))
        deps_.power->releaseAssertion(*id);
}

void MeshPowerController::releaseAll() {
    releaseAssertions();
    // With no last decision, the next holdAwake counts as entering again; releaseAssertions alone
    // does not have that effect.
    lastDecision_.reset();
}

// lastDecision_ stays, and a later holdAwake makes new assertions because none are held.
void MeshPowerController::sleepNow() {
    releaseAssertions();
    const int32_t status = deps_.power->requestSleep();
    if (status != 0 && deps_.onDiagnostic)
        deps_.onDiagnostic(PowerControlDiagnostic::sleepRequestFailed(status));
    else if (status == 0 && deps_.onWorking)
        deps_.onWorking();
}

void MeshPowerController::logDiagnostic(const PowerControlDiagnostic& diagnostic) {
    static const platform::Logger log("app.ferrovel.app", "meshpower");
    log.error("power control failure: {}", diagnostic.description());
}

}  // namespace ferrovel
