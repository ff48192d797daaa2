#pragma once
#include <memory>

#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Whether the first-run window has been completed, kept as one Boolean in the defaults. Only
// markCompleted and reset write it; an absent value reads as not completed.
struct OnboardingGate {
    static constexpr const char* completedKey = "app.ferrovel.hasCompletedOnboarding";

    std::shared_ptr<platform::DefaultsStore> defaults;

    explicit OnboardingGate(std::shared_ptr<platform::DefaultsStore> store) : defaults(std::move(store)) {}

    bool hasCompleted() const;
    // Whether the shell opens the window by itself after launch: true until completed.
    bool shouldAutoShow() const { return shouldAutoShow(hasCompleted()); }
    static bool shouldAutoShow(bool hasCompleted) { return !hasCompleted; }
    void markCompleted();
    void reset();
};

}  // namespace ferrovel
