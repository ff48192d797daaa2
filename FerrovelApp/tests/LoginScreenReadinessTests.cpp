#include <gtest/gtest.h>

#include "FerrovelApp/LoginScreen/LoginScreenReadiness.h"

using namespace ferrovel;
using platform::BackgroundServiceStatus;

TEST(LoginScreenReadiness, TheFirstMissingPieceWins) {
    LoginScreenInputs ready;
    ready.enabled = true;
    ready.serviceStatus = BackgroundServiceStatus::enabled;
    ready.daemonAnswered = true;
    ready.agentInstalled = true;
    ready.agentCanPostEvents = true;
    ready.anyEnrolledPeer = true;
    auto with = [&](auto change) {
        LoginScreenInputs inputs = ready;
        change(inputs);
        return inputs;
    };
    struct Case {
        const char* what;
        LoginScreenInputs inputs;
        LoginScreenState expected;
    };
    const Case cases[] = {
        {"everything in place", ready, LoginScreenState::ready},
        {"switched off, whatever else", with([](auto& i) { i.enabled = false; i.serviceStatus = BackgroundServiceStatus::notFound; }),
         LoginScreenState::off},
        {"awaiting approval, daemon state ignored",
         with([](auto& i) { i.serviceStatus = BackgroundServiceStatus::requiresApproval; i.daemonAnswered = false; }),
         LoginScreenState::needsApproval},
        {"not registered", with([](auto& i) { i.serviceStatus = BackgroundServiceStatus::notRegistered; }),
         LoginScreenState::needsApproval},
        {"daemon unreachable", with([](auto& i) { i.daemonAnswered = false; i.agentCanPostEvents.reset(); }),
         LoginScreenState::installing},
        {"agent missing", with([](auto& i) { i.agentInstalled = false; }), LoginScreenState::installing},
        {"stale agent even with the grant", with([](auto& i) { i.agentPointsElsewhere = true; }),
         LoginScreenState::installing},
        {"probe unanswered", with([](auto& i) { i.agentCanPostEvents.reset(); }), LoginScreenState::needsAccessibility},
        {"probe refused, nobody enrolled",
         with([](auto& i) { i.agentCanPostEvents = false; i.anyEnrolledPeer = false; }),
         LoginScreenState::needsAccessibility},
        {"nobody enrolled", with([](auto& i) { i.anyEnrolledPeer = false; }), LoginScreenState::noAllowedMacs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loginScreenReadiness(c.inputs), c.expected) << loginScreenStateName(loginScreenReadiness(c.inputs));
    }
}
