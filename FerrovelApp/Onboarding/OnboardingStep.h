#pragma once
#include <array>
#include <cstdint>
#include <optional>

namespace ferrovel {

// The pages of the first-run window, in the order the user walks them.
enum class OnboardingStep : uint8_t { welcome = 0, permissions = 1, pair = 2, done = 3 };

namespace OnboardingSteps {
inline constexpr int count = 4;
inline constexpr std::array<OnboardingStep, count> all = {
    OnboardingStep::welcome, OnboardingStep::permissions, OnboardingStep::pair, OnboardingStep::done};
// The step of a raw value 0 to 3, or none.
std::optional<OnboardingStep> fromRaw(int raw);
// 1 to 4: the step's number as the window shows it.
int displayIndex(OnboardingStep step);
// The step after this one; none after done.
std::optional<OnboardingStep> next(OnboardingStep step);
// The step before this one; none before welcome.
std::optional<OnboardingStep> previous(OnboardingStep step);
bool isFirst(OnboardingStep step);
bool isLast(OnboardingStep step);
}  // namespace OnboardingSteps

// The identifier the onboarding window carries, by which the shell recognises it.
struct OnboardingWindowID {
    static constexpr const char* id = "onboarding";
};

}  // namespace ferrovel
