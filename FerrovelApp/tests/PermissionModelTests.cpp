/*
 * Checks how permission facts become one status per permission, how the onboarding steps follow
 * each other, and how one stored flag decides whether onboarding shows by itself.
 * PermissionState::evaluate turns a set of inputs into four statuses, and the questions about
 * advancing, relaunching and having nothing to grant are then put to that state alone. The kinds
 * and the steps are compared with their fixed lists by index, so their order is part of what is
 * tested. Only the gate test has shared state: several gates read and write the same in-memory
 * store.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/Onboarding/OnboardingGate.h"
#include "FerrovelApp/Onboarding/OnboardingStep.h"
#include "FerrovelApp/Onboarding/PermissionModel.h"
#include "platform/Foundation/Defaults.h"

using namespace ferrovel;

namespace {

using G = GrantStatus;
using L = LocationPermissionStatus;

// Without a daemon check, the pane decides Local Network first: no pane gives notApplicable even
// after a refusal. With a pane, a refusal gives notDetermined and its absence granted. Location is
// passed through to its status unchanged.
TEST(PermissionModel, EvaluationTurnsTheFactsIntoOneStatusEach) {
    struct Case {
        const char* what;
        // accessibility, inputMonitoring, tapActive, denied, pane, location, mDNS daemon (none: not checked)
        PermissionInputs inputs;
        PermissionState expected;  // accessibility, inputMonitoring, localNetwork, location
        // Needs accessibility and input monitoring, both granted. Local Network and location don't
        // hold the user back: the row with a refusal and a pane may advance although both are
        // notDetermined.
        bool canAdvance;
        // True only where input monitoring is granted but no tap is active. A tap flag without the
        // grant reads as notDetermined and asks for no relaunch.
        bool needsRelaunch;
    };
    const Case cases[] = {
        {"nothing granted",
         {false, false, false, false, false, L::notDetermined, std::nullopt},
         {G::notDetermined, G::notDetermined, G::notApplicable, G::notDetermined},
         false,
         false},
        {"all granted with location denied",
         {true, true, true, false, true, L::denied, std::nullopt},
         {G::granted, G::granted, G::granted, G::denied},
         true,
         false},
        {"granted without a tap",
         {true, true, false, false, true, L::granted, std::nullopt},
         {G::granted, G::needsRelaunch, G::granted, G::granted},
         false,
         true},
        {"tap flag without the grant",
         {true, false, true, false, false, L::granted, std::nullopt},
         {G::granted, G::notDetermined, G::notApplicable, G::granted},
         false,
         false},
        {"a refusal with the pane",
         {true, true, true, true, true, L::notDetermined, std::nullopt},
         {G::granted, G::granted, G::notDetermined, G::notDetermined},
         true,
         false},
        {"a refusal without the pane",
         {false, true, true, true, false, L::granted, std::nullopt},
         {G::notDetermined, G::granted, G::notApplicable, G::granted},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PermissionState state = PermissionState::evaluate(c.inputs);
        EXPECT_EQ(state, c.expected);
        EXPECT_EQ(state.canAdvancePermissions(), c.canAdvance);
        EXPECT_EQ(state.needsRelaunch(), c.needsRelaunch);
    }
}

// Where the mDNS daemon is checked it decides the Local Network row, and nothing is left to grant only
// when every row is settled: the optional Wi-Fi name too, unless there is no Wi-Fi network to name.
TEST(PermissionModel, TheMdnsDaemonDecidesLocalNetworkAndNothingToGrantNeedsEveryRowSettled) {
    struct Case {
        const char* what;
        PermissionInputs inputs;  // accessibility, inputMonitoring, tapActive, denied, pane, location, mdns
        // With a daemon result, granted needs both a running daemon and no refusal: a stopped
        // daemon gives denied, and so does a running one when discovery was refused.
        G localNetwork;
        G location;
        // Both granted and notApplicable count as settled, while denied, notDetermined and
        // needsRelaunch don't. This is stricter than being able to advance: a denied location
        // stops it here, but not there.
        bool nothingToGrant;
    };
    const Case cases[] = {
        {"everything there",
         {true, true, true, false, false, L::granted, true},
         G::granted,
         G::granted,
         true},
        {"no Wi-Fi to name",
         {true, true, true, false, false, L::notApplicable, true},
         G::granted,
         G::notApplicable,
         true},
        {"the daemon stopped",
         {true, true, true, false, false, L::granted, false},
         G::denied,
         G::granted,
         false},
        {"running but discovery refused",
         {true, true, true, true, false, L::granted, true},
         G::denied,
         G::granted,
         false},
        {"the name unreadable",
         {true, true, true, false, false, L::denied, true},
         G::granted,
         G::denied,
         false},
        {"the name not read yet",
         {true, true, true, false, false, L::notDetermined, true},
         G::granted,
         G::notDetermined,
         false},
        {"no XTEST", {false, true, true, false, false, L::granted, true}, G::granted, G::granted, false},
        {"XInput 2 but no tap yet",
         {true, true, false, false, false, L::granted, true},
         G::granted,
         G::granted,
         false},
        // Without the check, a system without the page has nothing to grant for Local Network.
        {"not checked",
         {true, true, true, false, false, L::granted, std::nullopt},
         G::notApplicable,
         G::granted,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PermissionState state = PermissionState::evaluate(c.inputs);
        EXPECT_EQ(state.localNetwork, c.localNetwork);
        EXPECT_EQ(state.location, c.location);
        EXPECT_EQ(state.nothingToGrant(), c.nothingToGrant);
    }
}

TEST(PermissionModel, EachKindReadsItsOwnStatusAndHasItsOwnPage) {
    // The four statuses all differ, so a kind that read its neighbour's field would be caught.
    const PermissionState state{G::granted, G::needsRelaunch, G::notApplicable, G::denied};
    const std::string prefix = "x-apple.systempreferences:com.apple.preference.security?";
    struct Case {
        PermissionKind kind;
        const char* raw;
        GrantStatus status;
        // The expected links for a system with the Local Network page and for one without it. Only
        // localNetwork depends on this: without the page it has no link at all, and no substitute.
        std::optional<std::string> withPane, withoutPane;
    };
    const Case cases[] = {
        {PermissionKind::accessibility, "accessibility", G::granted, prefix + "Privacy_Accessibility",
         prefix + "Privacy_Accessibility"},
        {PermissionKind::inputMonitoring, "inputMonitoring", G::needsRelaunch, prefix + "Privacy_ListenEvent",
         prefix + "Privacy_ListenEvent"},
        {PermissionKind::localNetwork, "localNetwork", G::notApplicable, prefix + "Privacy_LocalNetwork",
         std::nullopt},
        {PermissionKind::location, "location", G::denied, prefix + "Privacy_LocationServices",
         prefix + "Privacy_LocationServices"},
    };
    // The size is checked first because both lists are read with the same index.
    ASSERT_EQ(std::size(cases), allPermissionKinds.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allPermissionKinds[i], c.kind) << "the order every list shows";
        EXPECT_EQ(rawValue(c.kind), c.raw);
        EXPECT_EQ(PermissionKindFromRaw(c.raw), c.kind);
        EXPECT_EQ(state.statusFor(c.kind), c.status);
        EXPECT_EQ(PermissionDeepLink::url(c.kind, true), c.withPane);
        EXPECT_EQ(PermissionDeepLink::url(c.kind, false), c.withoutPane);
    }
    // The match is exact: a different case or a trailing space gives no kind and isn't corrected.
    for (const char* raw : {"InputMonitoring", "", "inputMonitoring ", "LOCATION"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(PermissionKindFromRaw(raw), std::nullopt);
    }
}

TEST(OnboardingStep, StepsWalkForwardAndBackAndStopAtTheEnds) {
    using S = OnboardingStep;
    struct Case {
        S step;
        // The raw value counts from 0 and the displayed number from 1, so pair is 2 in code and 3
        // on screen.
        int raw, displayIndex;
        std::optional<S> next, previous;
        bool isFirst, isLast;
    };
    const Case cases[] = {
        {S::welcome, 0, 1, S::permissions, std::nullopt, true, false},
        {S::permissions, 1, 2, S::pair, S::welcome, false, false},
        {S::pair, 2, 3, S::done, S::permissions, false, false},
        {S::done, 3, 4, std::nullopt, S::pair, false, true},
    };
    ASSERT_EQ(std::size(cases), size_t(OnboardingSteps::count));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(OnboardingSteps::all[i], c.step);
        EXPECT_EQ(static_cast<int>(c.step), c.raw);
        EXPECT_EQ(OnboardingSteps::fromRaw(c.raw), c.step);
        EXPECT_EQ(OnboardingSteps::displayIndex(c.step), c.displayIndex);
        EXPECT_EQ(OnboardingSteps::next(c.step), c.next);
        EXPECT_EQ(OnboardingSteps::previous(c.step), c.previous);
        EXPECT_EQ(OnboardingSteps::isFirst(c.step), c.isFirst);
        EXPECT_EQ(OnboardingSteps::isLast(c.step), c.isLast);
    }
    // With raw values 0 to 3, these are the nearest ones outside the range on either side. They
    // give no step and aren't clamped to the first or last one.
    EXPECT_EQ(OnboardingSteps::fromRaw(-1), std::nullopt);
    EXPECT_EQ(OnboardingSteps::fromRaw(4), std::nullopt);
    EXPECT_STREQ(OnboardingWindowID::id, "onboarding");
}

TEST(OnboardingGate, CompletionIsOneStoredFlag) {
    auto defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    // This gate is kept through the whole test while temporary ones do the writing. It sees each
    // change, so it has to read the store on every question and can't keep an earlier answer.
    const OnboardingGate gate(defaults);
    EXPECT_STREQ(OnboardingGate::completedKey, "app.ferrovel.hasCompletedOnboarding");
    EXPECT_FALSE(gate.hasCompleted()) << "first launch";
    EXPECT_TRUE(gate.shouldAutoShow());

    OnboardingGate(defaults).markCompleted();
    EXPECT_TRUE(gate.hasCompleted()) << "another gate over the same store wrote it";
    EXPECT_FALSE(gate.shouldAutoShow());
    // The flag is stored as a true boolean, not as a number or a text.
    EXPECT_EQ(defaults->object(OnboardingGate::completedKey), platform::DefaultsValue(true));

    OnboardingGate(defaults).reset();
    EXPECT_FALSE(gate.hasCompleted());
    EXPECT_TRUE(gate.shouldAutoShow());
    // The static form needs no store: it takes the completed flag and returns its opposite.
    EXPECT_TRUE(OnboardingGate::shouldAutoShow(false));
    EXPECT_FALSE(OnboardingGate::shouldAutoShow(true));
}

}  // namespace
