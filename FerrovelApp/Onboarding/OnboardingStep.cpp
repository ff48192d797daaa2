/*
 * Converts raw numbers to steps and walks between them. Stepping leans on fromRaw's range check,
 * so leaving either end gives none: after done, 3 + 1 = 4 is refused, and before welcome, -1 is.
 */
#include "FerrovelApp/Onboarding/OnboardingStep.h"

namespace ferrovel::OnboardingSteps {

std::optional<OnboardingStep> fromRaw(int raw) {
    if (raw < 0 || raw >= count)
        return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

int displayIndex(OnboardingStep step) {
    return static_cast<int>(step) + 1;
}

std::optional<OnboardingStep> next(OnboardingStep step) {
    return fromRaw(static_cast<int>(step) + 1);
}

std::optional<OnboardingStep> previous(OnboardingStep step) {
    return fromRaw(static_cast<int>(step) - 1);
}

bool isFirst(OnboardingStep step) {
    return step == OnboardingStep::welcome;
}

bool isLast(OnboardingStep step) {
    return step == OnboardingStep::done;
}

}  // namespace ferrovel::OnboardingSteps
