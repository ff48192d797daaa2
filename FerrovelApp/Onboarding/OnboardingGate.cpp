/*
 * Reads and writes the completion flag through the shared defaults store, so copies of a gate
 * agree.
 */
#include "FerrovelApp/Onboarding/OnboardingGate.h"

namespace ferrovel {

bool OnboardingGate::hasCompleted() const {
    return defaults->boolForKey(completedKey);
}

void OnboardingGate::markCompleted() {
    defaults->set(completedKey, true);
}

void OnboardingGate::reset() {
    defaults->set(completedKey, false);
}

}  // namespace ferrovel
