/*
 * Drives the onboarding model through its steps, permission checks, polling and prompts, with
 * fakes in place of the system. A shared record of facts answers the checks and counts how often
 * they are asked, while a manual queue holds timers and posted work until a test runs them. A
 * change to the facts therefore shows in the model's permission state after the next refresh, and
 * not before. Further tests cover the pieces around the model: the Wi-Fi name check, the tap
 * probe, the desktop's URL opening and the sources that report the app becoming active or
 * inactive. Those on the Qt application need a QGuiApplication to exist already.
 */
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QGuiApplication>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FerrovelApp/Onboarding/OnboardingViewModel.h"
#include "FerrovelApp/tests/UrlRecorder.h"
#include "FerrovelCore/Support/TestRuntime.h"
#include "platform/AppKit/AppActivation.h"
#include "platform/AppKit/Workspace.h"
#include "platform/CoreGraphics/SimulatedEventSystem.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Network/DnsSd.h"
#include "platform/Network/WirelessInfo.h"

using namespace ferrovel;

namespace {

using S = OnboardingStep;
using G = GrantStatus;
// The 1.5 seconds that the tests pass to startPolling, in nanoseconds; the two have to change
// together.
constexpr uint64_t pollNanos = 1'500'000'000;
const std::string settingsPrefix = "x-apple.systempreferences:com.apple.preference.security?";

// What the checks answer, and how often they were asked.
struct Facts {
    bool accessibility = false;
    bool inputMonitoring = false;
    bool tapOpens = false;
    bool localNetworkDenied = false;
    bool pane = false;
    LocationPermissionStatus location = LocationPermissionStatus::notDetermined;
    // Whether the model checks the mDNS daemon at all, and what it answers.
    bool mdnsChecked = false;
    bool mdnsRunning = true;
    int refreshes = 0;  // each refresh asks for Accessibility once
    // Counts attempts to open the tap, including refused ones.
    int probes = 0;
    int locationRequests = 0;
};

class OnboardingViewModelTest : public ::testing::Test {
protected:
    // Builds a model from the fixture as it stands at this moment. Each check keeps its own
    // pointer to the facts: changing a field reaches models already made, while replacing the
    // whole record reaches just later ones.
    std::unique_ptr<OnboardingViewModel> make(S initialStep = S::welcome, bool locationChecks = true) {
        OnboardingViewModel::Checks checks;
        // The comma operator counts the question first and then gives the answer.
        checks.accessibilityGranted = [f = facts] { return ++f->refreshes, f->accessibility; };
        checks.inputMonitoringGranted = [f = facts] { return f->inputMonitoring; };
        checks.tapStartSucceeds = [f = facts] { return ++f->probes, f->tapOpens; };
        checks.localNetworkDenied = [f = facts] { return f->localNetworkDenied; };
        checks.supportsLocalNetworkPane = [f = facts] { return f->pane; };
        // Leaving both functions unset stands for a system where Location needs no asking.
        if (locationChecks) {
            checks.locationPermissionStatus = [f = facts] { return f->location; };
            checks.requestLocationPermission = [f = facts] { ++f->locationRequests; };
        }
        // Looked at once, here, so a test has to set the flag before it makes the model. The
        // answer itself is read anew on each check.
        if (facts->mdnsChecked)
            checks.mdnsDaemonRunning = [f = facts] { return f->mdnsRunning; };
        checks.wifiName = wifiName;
        auto model = std::make_unique<OnboardingViewModel>(
            initialStep, OnboardingGate(defaults), std::move(checks),
            OnboardingViewModel::Services{queues.mainQueue(), activation, workspace, system,
                                          [this] { ++relaunches; }, {}});
        // Connected after construction, so the refresh made by the constructor is not counted.
        // That is why tests expect one publication fewer than there were refreshes.
        QObject::connect(model.get(), &OnboardingViewModel::permissionChanged, [this] { ++published; });
        QObject::connect(model.get(), &OnboardingViewModel::stepChanged, [this] { ++stepSignals; });
        return model;
    }
    uint64_t now() { return queues.manualClock()->uptimeNanos(); }

    // Nothing posted here runs by itself, and time moves when a test advances it.
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<Facts> facts = std::make_shared<Facts>();
    std::shared_ptr<platform::ManualAppActivation> activation =
        std::make_shared<platform::ManualAppActivation>();
    std::shared_ptr<platform::InMemoryWorkspace> workspace = std::make_shared<platform::InMemoryWorkspace>();
    std::shared_ptr<platform::SimulatedEventSystem> system = platform::SimulatedEventSystem::make();
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults =
        std::make_shared<platform::InMemoryDefaultsStore>();
    // Given to the models made from here on; none: Location reads the facts.
    std::shared_ptr<WifiNameCheck> wifiName;
    int relaunches = 0;
    int published = 0;
    int stepSignals = 0;
};

TEST_F(OnboardingViewModelTest, StartsEvaluatedAndMovesThroughTheSteps) {
    facts->accessibility = true;
    auto model = make();
    // The constructor has evaluated the permissions once, before any call from a view.
    EXPECT_EQ(facts->refreshes, 1);
    // The values stand in the order accessibility, input monitoring, local network, location.
    // Local network does not apply because the facts offer neither a settings pane nor a daemon
    // check.
    EXPECT_EQ(model->permission(),
              (PermissionState{G::granted, G::notDetermined, G::notApplicable, G::notDetermined}));
    EXPECT_EQ(model->step(), S::welcome);

    struct Case {
        const char* what;
        S from;
        void (OnboardingViewModel::*action)();
        S to;
        int refreshes;
    };
    // Entering permissions from welcome refreshes once, so the step opens on current answers;
    // going back into it does not. Moves past either end, and skipping anywhere but on pair, leave
    // the step as it is.
    const Case cases[] = {
        {"into permissions", S::welcome, &OnboardingViewModel::goNext, S::permissions, 1},
        {"into pair", S::permissions, &OnboardingViewModel::goNext, S::pair, 0},
        {"into done", S::pair, &OnboardingViewModel::goNext, S::done, 0},
        {"past done", S::done, &OnboardingViewModel::goNext, S::done, 0},
        {"back from done", S::done, &OnboardingViewModel::goBack, S::pair, 0},
        {"back into permissions", S::pair, &OnboardingViewModel::goBack, S::permissions, 0},
        {"before welcome", S::welcome, &OnboardingViewModel::goBack, S::welcome, 0},
        {"skip on pair", S::pair, &OnboardingViewModel::skipPairing, S::done, 0},
        {"skip on welcome", S::welcome, &OnboardingViewModel::skipPairing, S::welcome, 0},
        {"skip on permissions", S::permissions, &OnboardingViewModel::skipPairing, S::permissions, 0},
        {"skip on done", S::done, &OnboardingViewModel::skipPairing, S::done, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = make(c.from);
        // Taken after the model is made, since making it adds a refresh of its own.
        const int refreshes = facts->refreshes;
        stepSignals = 0;
        ((*m).*c.action)();
        EXPECT_EQ(m->step(), c.to);
        EXPECT_EQ(m->property("step").toInt(), static_cast<int>(c.to));
        // A move that leads nowhere must not signal, or views would react to a step that did not
        // change.
        EXPECT_EQ(stepSignals, c.to == c.from ? 0 : 1);
        EXPECT_EQ(facts->refreshes - refreshes, c.refreshes);
    }
}

// With the X server's extensions there, the mDNS daemon running and the Wi-Fi name settled, welcome
// leads straight to pairing and back; anything missing keeps the permissions step in the way.
TEST_F(OnboardingViewModelTest, WithNothingToGrantThePermissionsStepIsPassedOver) {
    struct Case {
        const char* what;
        bool xtest, xinput, mdns;
        LocationPermissionStatus location;
        S afterWelcome;
    };
    const Case cases[] = {
        {"everything there", true, true, true, LocationPermissionStatus::granted, S::pair},
        {"no Wi-Fi", true, true, true, LocationPermissionStatus::notApplicable, S::pair},
        {"the daemon stopped", true, true, false, LocationPermissionStatus::granted, S::permissions},
        {"the name unreadable", true, true, true, LocationPermissionStatus::denied, S::permissions},
        {"no XTEST", false, true, true, LocationPermissionStatus::granted, S::permissions},
        {"no XInput 2", true, false, true, LocationPermissionStatus::granted, S::permissions},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new record for each row, so no answer or count is left over from the row before.
        facts = std::make_shared<Facts>();
        facts->accessibility = c.xtest;
        facts->inputMonitoring = c.xinput;
        // The tap opens in every row, which leaves the input monitoring grant itself as the thing
        // that varies.
        facts->tapOpens = true;
        facts->mdnsChecked = true;
        facts->mdnsRunning = c.mdns;
        facts->location = c.location;
        auto model = make();
        // The value shown to views and the step actually taken must agree, so both are checked
        // against the same column.
        EXPECT_EQ(model->permissionValues().value("nothingToGrant").toBool(), c.afterWelcome == S::pair);
        model->goNext();
        EXPECT_EQ(model->step(), c.afterWelcome);
        // From pair this passes over permissions as well; from permissions it is the ordinary
        // single step. Both kinds of row end on welcome.
        model->goBack();
        EXPECT_EQ(model->step(), S::welcome);
    }
    // A piece that goes missing while pairing shows: back leads to the step that says what is missing.
    facts = std::make_shared<Facts>();
    facts->accessibility = facts->inputMonitoring = facts->tapOpens = facts->mdnsChecked = true;
    facts->location = LocationPermissionStatus::granted;
    auto model = make();
    model->goNext();
    ASSERT_EQ(model->step(), S::pair);
    facts->mdnsRunning = false;
    // The stopped daemon is noticed by this refresh. Going back then decides by the refreshed
    // state.
    model->refresh();
    EXPECT_EQ(model->permission().localNetwork, G::denied);
    model->goBack();
    EXPECT_EQ(model->step(), S::permissions);
}

// The Wi-Fi name is read off the main queue: the model publishes again once the answer differs, and a
// refresh while a read is under way starts no second one.
TEST_F(OnboardingViewModelTest, TheWifiNameIsReadOffTheMainQueueAndPublishedWhenItChanges) {
    // The reading holds the interface, whether the radio is on, whether a network is joined, and
    // the network's name if one is known.
    auto wireless = std::make_shared<platform::InMemoryWirelessInfo>(
        platform::WirelessReading{"wlan0", true, true, std::string("Home")});
    const auto readQueue = queues.makeQueue("wifi");
    wifiName = std::make_shared<WifiNameCheck>(wireless, readQueue, queues.mainQueue());
    // The constructor's refresh has already queued a read. The count stays at zero until the
    // queues run, so the status is still undetermined.
    auto model = make();
    EXPECT_EQ(model->permission().location, G::notDetermined) << "not read yet";
    EXPECT_EQ(wireless->reads(), 0) << "never on the main queue's own turn";
    model->refresh();
    queues.runUntilIdle();
    EXPECT_EQ(wireless->reads(), 1) << "the refresh during the read started none";
    EXPECT_EQ(model->permission().location, G::granted);

    // An answer that stays the same publishes nothing more than the refresh did.
    published = 0;
    model->refresh();
    queues.runUntilIdle();
    // The one publication is the refresh's own; the answer that arrived afterwards was again
    // granted and added none.
    EXPECT_EQ(published, 1);
    // Joined, but nobody says the network's name.
    wireless->set(platform::WirelessReading{"wlan0", true, true, std::nullopt});
    published = 0;
    model->refresh();
    queues.runUntilIdle();
    // One publication for the refresh and a second for the answer, which changed from granted to
    // denied.
    EXPECT_EQ(published, 2);
    EXPECT_EQ(model->permission().location, G::denied);
    // One read for each of the three rounds: the first, the unchanged one and the one without a
    // name.
    EXPECT_EQ(wireless->reads(), 3);

    // The model gone before a changed answer: the answer reaches nothing.
    model->refresh();
    // The refresh just before has queued a read that now outlives the model.
    model.reset();
    // Set before the queue runs, so the pending read picks up this value. The test still holds the
    // check itself, whose status moves to granted although no model is left to publish it.
    wireless->set(platform::WirelessReading{"wlan0", true, true, std::string("Home")});
    queues.runUntilIdle();
    EXPECT_EQ(wireless->reads(), 4);
    EXPECT_EQ(wifiName->status(), LocationPermissionStatus::granted);
}

TEST(WifiNameCheck, AReadingGivesTheStatusOfTheNetworksName) {
    using L = LocationPermissionStatus;
    struct Case {
        const char* what;
        std::optional<platform::WirelessReading> reading;
        L status;
    };
    // Without an interface, a radio or a joined network there is no name to ask for, so the status
    // is not applicable. Once joined, a missing name and an empty one both count as denied. The
    // last name has a character outside ASCII, written as its UTF-8 bytes.
    const Case cases[] = {
        {"no Wi-Fi interface", std::nullopt, L::notApplicable},
        {"radio off", platform::WirelessReading{"wlan0", false, false, std::nullopt}, L::notApplicable},
        {"not joined", platform::WirelessReading{"wlan0", true, false, std::nullopt}, L::notApplicable},
        {"joined, no name answers", platform::WirelessReading{"wlan0", true, true, std::nullopt}, L::denied},
        {"joined, an empty name", platform::WirelessReading{"wlan0", true, true, std::string()}, L::denied},
        {"joined and named", platform::WirelessReading{"wlan0", true, true, std::string("Caf\xc3\xa9")},
         L::granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain function of the reading, so it needs neither queues nor a wireless source.
        EXPECT_EQ(WifiNameCheck::statusOf(c.reading), c.status);
    }
}

TEST_F(OnboardingViewModelTest, TheTapIsProbedOnlyWhileGrantedAndUntilItOpensOnce) {
    facts->accessibility = true;
    auto model = make();
    // The tap would open, yet it must not be tried: input monitoring has not been granted.
    facts->tapOpens = true;
    model->refresh();
    EXPECT_EQ(facts->probes, 0) << "no probe without the grant";
    EXPECT_EQ(model->permission().inputMonitoring, G::notDetermined);

    facts->inputMonitoring = true;
    facts->tapOpens = false;
    // While the grant is there and the tap is refused, each refresh tries once more, so the number
    // of probes follows the loop counter.
    for (int i = 1; i <= 3; ++i) {
        model->refresh();
        EXPECT_EQ(facts->probes, i) << "a refused tap is probed again";
        EXPECT_TRUE(model->permission().needsRelaunch());
        EXPECT_FALSE(model->permission().canAdvancePermissions());
    }
    // What a view binds to.
    const QVariantMap shown = model->property("permission").toMap();
    // Views see these names as text, so renaming one breaks the bindings without a compile error.
    EXPECT_EQ(shown.value("accessibility").toString(), "granted");
    EXPECT_EQ(shown.value("inputMonitoring").toString(), "needsRelaunch");
    EXPECT_EQ(shown.value("localNetwork").toString(), "notApplicable");
    EXPECT_EQ(shown.value("location").toString(), "notDetermined");
    EXPECT_TRUE(shown.value("needsRelaunch").toBool());
    EXPECT_FALSE(shown.value("canAdvancePermissions").toBool());
    facts->tapOpens = true;
    // The fourth probe, and the first to succeed; from here on the open tap is remembered.
    model->refresh();
    EXPECT_EQ(model->permission().inputMonitoring, G::granted);
    EXPECT_TRUE(model->permission().canAdvancePermissions());

    facts->tapOpens = false;
    facts->inputMonitoring = false;
    model->refresh();
    // The remembered tap does not stand in for the grant: with the grant withdrawn the status
    // falls back at once.
    EXPECT_EQ(model->permission().inputMonitoring, G::notDetermined);
    // Granted again while the tap would now refuse. The status is granted without a new probe, so
    // the total stays at 4: three refusals and one success.
    facts->inputMonitoring = true;
    model->refresh();
    model->refresh();
    EXPECT_EQ(model->permission().inputMonitoring, G::granted) << "the opened tap stays latched";
    EXPECT_EQ(facts->probes, 4);
    // The difference of one is the constructor's refresh, which ran before the counter was
    // connected.
    EXPECT_EQ(published, facts->refreshes - 1) << "every refresh after the first publishes, changed or not";
}

TEST_F(OnboardingViewModelTest, PollingRefreshesOnTheTimerAndOnActivationUntilStopped) {
    auto model = make();
    const int first = facts->refreshes;
    model->startPolling(1.5);
    // The second start replaces the first. It refreshes again, but must leave one observer and one
    // timer; otherwise each interval would refresh twice.
    model->startPolling(1.5);
    EXPECT_EQ(facts->refreshes, first + 2) << "each start refreshes at once";
    EXPECT_EQ(activation->observerCount(), 1u);
    EXPECT_EQ(queues.nextDeadlineNanos(), now() + pollNanos);

    // One nanosecond short of the interval nothing may fire; the next nanosecond completes it.
    queues.advance(pollNanos - 1);
    EXPECT_EQ(facts->refreshes, first + 2);
    queues.advance(1);
    EXPECT_EQ(facts->refreshes, first + 3) << "one timer, not two";
    queues.advance(2 * pollNanos);
    // The timer repeats: two more intervals give two more refreshes, 3 + 2 = 5.
    EXPECT_EQ(facts->refreshes, first + 5);

    activation->activate();
    // Activation posts its refresh to the main queue, so the count moves once the queue has run.
    queues.runUntilIdle();
    EXPECT_EQ(facts->refreshes, first + 6);
    EXPECT_EQ(published, facts->refreshes - 1);

    // A second stop must do no harm, since nothing is left to cancel or remove.
    model->stopPolling();
    model->stopPolling();
    EXPECT_EQ(activation->observerCount(), 0u);
    // No deadline at all means that the timer is gone, not just ignored when it fires.
    EXPECT_EQ(queues.nextDeadlineNanos(), std::nullopt);
    activation->activate();
    queues.advance(3 * pollNanos);
    EXPECT_EQ(facts->refreshes, first + 6);

    model->startPolling(1.5);
    EXPECT_EQ(activation->observerCount(), 1u) << "polling starts again after a stop";
}

TEST_F(OnboardingViewModelTest, ATickOrActivationAfterTheModelsEndDoesNothing) {
    auto model = make();
    model->startPolling(1.5);
    const int refreshes = facts->refreshes;
    activation->activate();  // its refresh is queued, not yet run
    // Destroyed with both a queued refresh and a running timer outstanding; neither may reach the
    // model any more.
    model.reset();
    // The model takes its observer away when it ends, without a call to stopPolling.
    EXPECT_EQ(activation->observerCount(), 0u);
    queues.runUntilIdle();
    queues.advance(3 * pollNanos);
    EXPECT_EQ(facts->refreshes, refreshes);
    auto stopped = make();
    stopped.reset();  // stopping what never started
}

TEST_F(OnboardingViewModelTest, PromptsGoToTheirOwnRequest) {
    // The prompts go to the simulated event system, while the status checks answer from the facts.
    // These settings belong to the first and do not change the second.
    system->setAccessibilityTrust(false);
    system->setListenEventAccess(false);
    auto model = make();
    struct Counts {
        size_t accessibility, inputMonitoring;
        int location;
        // Lets the test compare the three counters in one expectation, so a prompt sent to the
        // wrong place shows beside the right one.
        bool operator==(const Counts&) const = default;
    };
    auto counts = [&] {
        return Counts{system->accessibilityPromptCount(), system->listenAccessRequestCount(),
                      facts->locationRequests};
    };
    struct Case {
        PermissionKind kind;
        Counts expected;
    };
    // The counts are running totals, so the rows depend on their order. Local network has no
    // request of its own, and its row repeats the totals before it.
    const Case cases[] = {
        {PermissionKind::accessibility, {1, 0, 0}},
        {PermissionKind::inputMonitoring, {1, 1, 0}},
        {PermissionKind::localNetwork, {1, 1, 0}},
        {PermissionKind::location, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        model->requestPrompt(c.kind);
        EXPECT_EQ(counts(), c.expected);
    }
    model->requestAccessibilityPrompt();
    model->requestInputMonitoringPrompt();
    model->requestPrompt(QStringLiteral("location"));
    // The text form must match the case exactly. This spelling asks for nothing, so Location rises
    // from 1 to 2 and not to 3.
    model->requestPrompt(QStringLiteral("Location"));
    EXPECT_EQ(counts(), (Counts{2, 2, 2}));

    // Made without Location checks: the status defaults to granted, and asking for a prompt leaves
    // the count at 2.
    auto defaulted = make(S::welcome, false);
    EXPECT_EQ(defaulted->permission().location, G::granted) << "nothing here needs to ask for Location";
    defaulted->requestPrompt(PermissionKind::location);
    EXPECT_EQ(facts->locationRequests, 2);
}

TEST_F(OnboardingViewModelTest, SettingsPagesOpenThroughTheWorkspace) {
    auto model = make();
    // Local network is among the kinds asked for, but with no pane it opens nothing, which leaves
    // three pages in the order of the list.
    for (PermissionKind kind : allPermissionKinds)
        model->openSystemSettings(kind);
    EXPECT_EQ(workspace->opened(), (std::vector<std::string>{settingsPrefix + "Privacy_Accessibility",
                                                             settingsPrefix + "Privacy_ListenEvent",
                                                             settingsPrefix + "Privacy_LocationServices"}));
    EXPECT_TRUE(model->canOpenSystemSettings(PermissionKind::accessibility));
    EXPECT_FALSE(model->canOpenSystemSettings(PermissionKind::localNetwork)) << "no page without the pane";

    // Takes effect without a refresh, since the pane question is put when a page is opened or
    // offered.
    facts->pane = true;
    model->openSystemSettings(QStringLiteral("localNetwork"));
    model->openSystemSettings(QStringLiteral("LocalNetwork"));
    EXPECT_EQ(workspace->opened().back(), settingsPrefix + "Privacy_LocalNetwork");
    // The misspelled kind added nothing: three pages from the loop and one for local network.
    EXPECT_EQ(workspace->opened().size(), 4u);
    EXPECT_TRUE(model->canOpenSystemSettings(QStringLiteral("localNetwork")));

    // This workspace accepts https and no other scheme. A new model is needed because the first
    // one keeps the workspace it was made with.
    workspace = std::make_shared<platform::InMemoryWorkspace>(std::set<std::string>{"https"});
    auto refusing = make();
    EXPECT_FALSE(refusing->canOpenSystemSettings(PermissionKind::accessibility))
        << "no button where no handler takes the page";
    // Opening has to refuse as well, in case it is called without the question above.
    refusing->openSystemSettings(PermissionKind::accessibility);
    EXPECT_TRUE(workspace->opened().empty());
}

TEST_F(OnboardingViewModelTest, CompletingAndRelaunching) {
    auto model = make();
    EXPECT_TRUE(model->gate().shouldAutoShow());
    model->complete();
    // A new gate over the same defaults sees the completion, so it was stored and not just kept in
    // the model's own gate.
    EXPECT_TRUE(OnboardingGate(defaults).hasCompleted());
    model->relaunch();
    // The total covers both calls, so completing does not restart the app by itself.
    EXPECT_EQ(relaunches, 1);
}

TEST(OnboardingTapProbe, OpensAndClosesAListenOnlyTap) {
    struct Case {
        const char* what;
        bool listenAccess;
        bool testHost;
        bool expected;
    };
    // The first row has access refused and still succeeds, which shows that a test host gets its
    // answer without the system being asked.
    const Case cases[] = {
        {"the test host does not touch the system", false, true, true},
        {"the tap opens", true, false, true},
        {"the system refuses the tap", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto system = platform::SimulatedEventSystem::make();
        system->setListenEventAccess(c.listenAccess);
        EXPECT_EQ(OnboardingViewModel::probeTapStart(system, c.testHost), c.expected);
        // An opened tap must be closed again before the probe returns, and a refused one must
        // leave nothing behind either.
        EXPECT_TRUE(system->taps().empty()) << "the probe leaves no tap behind";
    }
}

TEST(OnboardingTapProbe, TheSystemChecksAskTheEventSystem) {
    auto system = platform::SimulatedEventSystem::make();
    bool denied = false;
    auto directory = std::make_shared<platform::InProcessServiceDirectory>();
    // The denial is passed as a function over a local variable, so the change made further down
    // shows on the next call.
    auto checks = OnboardingViewModel::systemChecks(
        system, [&] { return denied; }, directory, nullptr);
    EXPECT_TRUE(checks.accessibilityGranted());
    EXPECT_TRUE(checks.inputMonitoringGranted());
    system->setAccessibilityTrust(false);
    system->setListenEventAccess(false);
    EXPECT_FALSE(checks.accessibilityGranted());
    EXPECT_FALSE(checks.inputMonitoringGranted());
    // Reading a status must not bring up the system's prompt; polling would otherwise show it
    // again and again.
    EXPECT_EQ(system->accessibilityPromptCount(), 0u);
    // With access refused the answer depends on the process: true in a unit test host, false
    // elsewhere.
    EXPECT_EQ(checks.tapStartSucceeds(), TestRuntime::isUnitTest()) << "a refused tap, unless a test host";
    EXPECT_FALSE(checks.localNetworkDenied());
    denied = true;
    EXPECT_TRUE(checks.localNetworkDenied());
    EXPECT_FALSE(checks.supportsLocalNetworkPane());
    EXPECT_TRUE(checks.mdnsDaemonRunning());
    directory->setDaemonRunning(false);
    EXPECT_FALSE(checks.mdnsDaemonRunning());
    // Without a source, denial still has a callable check that answers no, while the daemon check
    // is left empty. The last expectation tests the function object itself and does not call it.
    const auto unchecked = OnboardingViewModel::systemChecks(system, nullptr, nullptr, nullptr);
    EXPECT_FALSE(unchecked.localNetworkDenied());
    EXPECT_FALSE(unchecked.mdnsDaemonRunning) << "no directory, no check";
}

// The desktop's handlers, with recorders in place of a browser and a file manager.
class DesktopWorkspaceTest : public ::testing::Test {
protected:
    // URL handlers are global to the process, so they are set for each test and taken away in
    // TearDown, before the recorder they point to is destroyed.
    void SetUp() override {
        for (const char* scheme : {"https", "http", "file", "x-apple.systempreferences"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "handle");
    }
    void TearDown() override {
        for (const char* scheme : {"https", "http", "file", "x-apple.systempreferences"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    // Gets the URLs through its slot named handle, so no browser or file manager starts during the
    // test.
    testsupport::UrlRecorder recorder;
    platform::DesktopWorkspace workspace;
};

TEST_F(DesktopWorkspaceTest, OpensPagesAndFilesAndNothingElse) {
    struct Case {
        const char* url;
        bool opens;
    };
    // A scheme alone is not enough: an https address needs a host and a file address a path. The
    // settings page is refused even though the fixture registers a handler for its scheme.
    const Case cases[] = {
        {"https://example.invalid/help", true},
        {"http://example.invalid/", true},
        {"file:///tmp", true},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", false},
        {"https://", false},
        {"file:", false},
        {"not a url", false},
        {"", false},
    };
    QList<QUrl> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(workspace.canOpen(c.url), c.opens);
        // Asking and opening must give the same answer, or a view would offer a button that does
        // nothing.
        EXPECT_EQ(workspace.open(c.url), c.opens);
        if (c.opens)
            expected.append(QUrl(QString::fromLatin1(c.url)));
        // The whole list is compared after each row, so a refused address that was passed on
        // anyway shows up at once.
        EXPECT_EQ(recorder.urls, expected);
    }
}

TEST_F(OnboardingViewModelTest, TheDesktopWorkspaceOffersNoSettingsPage) {
    testsupport::UrlRecorder recorder;
    // Registered so that a settings page handed to the desktop would be recorded and fail the
    // test.
    QDesktopServices::setUrlHandler(QStringLiteral("x-apple.systempreferences"), &recorder, "handle");
    workspace.reset();
    // Built by hand, since the fixture's helper would supply the in-memory workspace and answers
    // from the facts.
    auto model = std::make_unique<OnboardingViewModel>(
        S::welcome, OnboardingGate(defaults),
        OnboardingViewModel::systemChecks(system, nullptr, nullptr, nullptr),
        OnboardingViewModel::Services{queues.mainQueue(),
                                      activation,
                                      std::make_shared<platform::DesktopWorkspace>(),
                                      system,
                                      nullptr,
                                      {}});
    for (PermissionKind kind : allPermissionKinds) {
        EXPECT_FALSE(model->canOpenSystemSettings(kind));
        model->openSystemSettings(kind);
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("x-apple.systempreferences"));
    EXPECT_TRUE(recorder.urls.isEmpty());
    EXPECT_EQ(model->permission().localNetwork, G::notApplicable);
}

TEST(GuiAppActivation, ObserversHearEachChangeToTheActiveState) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The cast gives null when no Qt GUI application is running; stopping here avoids
    // dereferencing it below.
    ASSERT_NE(application, nullptr);
    // The offscreen platform never leaves the active state once a window has had the focus, so the
    // test plays the application's state changes itself.
    auto change = [&](Qt::ApplicationState state) { Q_EMIT application->applicationStateChanged(state); };
    int activations = 0;
    {
        // Lives in an inner scope, so its end can be tested while the application goes on.
        platform::GuiAppActivation activation(*application);
        const uint64_t token = activation.addObserver([&] { ++activations; });
        change(Qt::ApplicationInactive);
        EXPECT_EQ(activations, 0);
        change(Qt::ApplicationActive);
        EXPECT_EQ(activations, 1);
        change(Qt::ApplicationHidden);
        change(Qt::ApplicationActive);
        // Coming back from hidden counts as a new activation, just as coming back from inactive
        // did.
        EXPECT_EQ(activations, 2);
        EXPECT_EQ(activation.observerCount(), 1u);
        activation.removeObserver(token);
        // Removing the same token twice has no further effect.
        activation.removeObserver(token);
        EXPECT_EQ(activation.observerCount(), 0u);
        change(Qt::ApplicationActive);
        EXPECT_EQ(activations, 2);
        // Left in place on purpose: if the source stayed connected after its end, the next change
        // would raise the count to 3.
        activation.addObserver([&] { ++activations; });
    }
    change(Qt::ApplicationActive);
    EXPECT_EQ(activations, 2) << "a source that is gone has let go of the application";
}

TEST(GuiAppActivation, ResignObserversHearTheActiveStateEndOnce) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    auto change = [&](Qt::ApplicationState state) { Q_EMIT application->applicationStateChanged(state); };
    platform::GuiAppActivation activation(*application);
    int resigns = 0;
    int activations = 0;
    const uint64_t token = activation.addResignObserver([&] { ++resigns; });
    activation.addObserver([&] { ++activations; });
    change(Qt::ApplicationActive);
    change(Qt::ApplicationInactive);
    change(Qt::ApplicationHidden);
    EXPECT_EQ(resigns, 1) << "inactive then hidden is one end of the active state";
    change(Qt::ApplicationActive);
    // Suspended ends the active state too, so the second active period brings the second resign.
    change(Qt::ApplicationSuspended);
    EXPECT_EQ(resigns, 2);
    EXPECT_EQ(activations, 2) << "each kind of observer hears only its own change";
    // Tokens of both kinds of observer go through the same removal. The inactive change further
    // down would otherwise make it three.
    activation.removeObserver(token);
    change(Qt::ApplicationActive);
    change(Qt::ApplicationInactive);
    EXPECT_EQ(resigns, 2);
}

TEST(AppActivation, AnObserverMayRemoveItselfOrAnother) {
    platform::ManualAppActivation activation;
    std::vector<int> calls;
    // Declared ahead of its observer so that the first callback can refer to it; it gets its value
    // before anything is activated.
    uint64_t secondOne = 0;
    // The callback refers to the very variable being initialized here. That works because it runs
    // on activation, after the token has been assigned.
    uint64_t first = activation.addObserver([&] {
        calls.push_back(1);
        activation.removeObserver(first);
        activation.removeObserver(secondOne);
    });
    secondOne = activation.addObserver([&] { calls.push_back(2); });
    activation.addObserver([&] { calls.push_back(3); });
    activation.activate();
    activation.activate();
    // In the first round observer 1 removes itself and observer 2, which is skipped although its
    // turn had not yet come, and 3 still runs. The second round reaches 3 alone, giving 1, 3, 3.
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 3}));
}

}  // namespace
