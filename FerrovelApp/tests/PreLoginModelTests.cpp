#include <gtest/gtest.h>

#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "FerrovelApp/tests/PreLoginRig.h"

using namespace ferrovel;
using platform::BackgroundServiceStatus;

using namespace ferrovel::prelogintest;

TEST(PreLoginModel, RefreshOfAServiceThatIsNotEnabledSendsNothingAndClearsTheDaemonFields) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    auto model = rig.make();
    rig.daemonStatus = rig.currentStatus();
    rig.refresh(*model);
    ASSERT_TRUE(model->daemon());
    EXPECT_EQ(model->agentCanPostEvents(), true);
    const size_t sent = rig.requests->size();

    rig.service->setStatus(BackgroundServiceStatus::notRegistered);
    rig.refresh(*model);
    EXPECT_EQ(rig.requests->size(), sent);
    EXPECT_FALSE(model->daemon());
    EXPECT_EQ(model->agentCanPostEvents(), std::nullopt);
    EXPECT_FALSE(model->agentPointsElsewhere());
    EXPECT_EQ(model->serviceStatus(), BackgroundServiceStatus::notRegistered);
    EXPECT_EQ(model->loginScreenReadiness(), LoginScreenState::needsApproval);
}

TEST(PreLoginModel, AnEqualAnswerNotifiesNobody) {
    PreLoginRig rig;
    rig.daemonStatus = rig.currentStatus();
    auto model = rig.make();
    int daemonNotices = 0;
    int peerNotices = 0;
    QObject::connect(model.get(), &PreLoginModel::daemonChanged, [&] { ++daemonNotices; });
    QObject::connect(model.get(), &PreLoginModel::pairedPeersChanged, [&] { ++peerNotices; });
    rig.pins->add(preLoginPeer("m-a", "Air", 1));
    rig.refresh(*model);
    EXPECT_EQ(daemonNotices, 1);
    EXPECT_EQ(peerNotices, 1);
    rig.refresh(*model);
    EXPECT_EQ(daemonNotices, 1);
    EXPECT_EQ(peerNotices, 1);
    rig.daemonStatus->daemonPID = 7;
    rig.refresh(*model);
    EXPECT_EQ(daemonNotices, 2);
}

TEST(PreLoginModel, CreationDecidesTheSwitchFromTheStoredChoiceOrAnOlderBuildsTrace) {
    struct Case {
        const char* what;
        std::optional<bool> stored;
        bool legacyTrace;
        BackgroundServiceStatus status;
        bool expected;
    };
    const Case cases[] = {
        {"no choice, no trace, service enabled", std::nullopt, false, BackgroundServiceStatus::enabled, false},
        {"no choice, trace, awaiting approval", std::nullopt, true, BackgroundServiceStatus::requiresApproval, true},
        {"no choice, trace, not registered", std::nullopt, true, BackgroundServiceStatus::notRegistered, false},
        {"stored off beats the trace", false, true, BackgroundServiceStatus::enabled, false},
        {"stored on", true, false, BackgroundServiceStatus::notFound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        if (c.stored) rig.defaults->set(PreLoginModel::enabledKey, *c.stored);
        if (c.legacyTrace) rig.defaults->set(PreLoginModel::legacyGrantedPeersKey, "ignored");
        rig.service->setStatus(c.status);
        auto model = rig.make();
        EXPECT_EQ(model->enabled(), c.expected);
        EXPECT_TRUE(rig.requests->empty());
        EXPECT_EQ(rig.service->registerCalls(), 0);
    }
}

TEST(PreLoginModel, TheAgentCountsAsElsewhereUnlessItIsThisApplicationsHelper) {
    struct Case {
        const char* what;
        bool clearPaths;
        const char* installedContent;
        bool otherSource;
        // The digest the daemon recorded of what it installed: none (an older daemon), that of
        // "helper build 1" (this application's) or of another build.
        enum { noDigest, ourDigest, otherDigest } digest;
        bool expected;
    };
    const Case cases[] = {
        {"this application's helper", false, "helper build 1", false, Case::noDigest, false},
        {"no program or source path", true, "helper build 1", false, Case::noDigest, true},
        {"installed copy differs by content", false, "helper build 2", false, Case::noDigest, true},
        {"recorded source is another copy", false, "helper build 1", true, Case::noDigest, true},
        // An installed daemon copies itself: another path holding the same build is ours.
        {"another copy of this build", false, "helper build 1", true, Case::ourDigest, false},
        {"another build at this application's path", false, "helper build 1", false, Case::otherDigest, true},
        {"this build's digest, the copy since changed", false, "helper build 2", true, Case::ourDigest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        std::ofstream(rig.paths.installedHelper(), std::ios::trunc) << c.installedContent;
        rig.daemonStatus = rig.currentStatus();
        if (c.clearPaths) {
            rig.daemonStatus->agentProgramPath.reset();
            rig.daemonStatus->agentSourcePath.reset();
        }
        if (c.otherSource) rig.daemonStatus->agentSourcePath = "/usr/local/libexec/ferrovel/ferrovel-prelogin";
        if (c.digest == Case::ourDigest)
            rig.daemonStatus->agentSourceDigest = PreLoginBinaryIdentity::contentDigestOf(rig.bundle);
        if (c.digest == Case::otherDigest)
            rig.daemonStatus->agentSourceDigest = std::string(64, 'a');
        auto model = rig.make();
        rig.refresh(*model);
        EXPECT_EQ(model->agentPointsElsewhere(), c.expected);
        // A stale agent is never probed.
        EXPECT_EQ(rig.probePrompts.empty(), c.expected);
        if (c.expected) {
            EXPECT_EQ(model->agentCanPostEvents(), std::nullopt);
        }
    }
}

TEST(PreLoginModel, PerformShowsTheDaemonsAnswerAndRefreshes) {
    struct Case {
        const char* what;
        std::optional<PreLoginResponse> answer;  // none: the daemon cannot be reached
        bool expected;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"ok", PreLoginResponse{PreLoginResponse::Ok{}}, true, std::nullopt},
        {"failure", PreLoginResponse{PreLoginResponse::Failure{"The greeter is not LightDM."}}, false,
         "The greeter is not LightDM."},
        {"unreachable", std::nullopt, false, "Could not reach the background daemon: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        auto model = rig.make();
        if (c.answer) {
            rig.answers.emplace("installAgent", *c.answer);
        } else {
            rig.unreachable = true;
        }
        std::optional<bool> result;
        bool busyDuring = false;
        model->perform(PreLoginRequest{PreLoginRequest::InstallAgent{}}, [&](bool ok) { result = ok; });
        busyDuring = model->busy();
        rig.run();
        EXPECT_TRUE(busyDuring);
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(model->message(), c.message);
        // The refresh after it asked for the status.
        EXPECT_EQ(rig.count("status"), 1u);
    }
}

TEST(PreLoginModel, PairedMacsAreListedInByteOrderOfTheirNames) {
    PreLoginRig rig;
    rig.pins->add(preLoginPeer("m-1", "beta", 1));
    rig.pins->add(preLoginPeer("m-2", "Alpha", 2));
    rig.pins->add(preLoginPeer("m-3", "alpha", 3));
    rig.pins->add(preLoginPeer("m-4", "Zed", 4));
    rig.pins->add(preLoginPeer("m-5", "Émile", 5));
    auto model = rig.make();
    rig.refresh(*model);
    std::vector<std::string> names;
    for (const auto& peer : model->pairedPeers()) names.push_back(peer.deviceName);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Zed", "alpha", "beta", "Émile"}));
}

TEST(PreLoginModel, TheAnnouncementCarriesAKeyOnlyWhenOnWithA32ByteFingerprint) {
    struct Case {
        const char* what;
        bool enabled;
        size_t fingerprintLength;
        bool expectKey;
    };
    const Case cases[] = {
        {"on with 32 bytes", true, 32, true},
        {"off", false, 32, false},
        {"31 bytes", true, 31, false},
        {"33 bytes", true, 33, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        rig.defaults->set(PreLoginModel::enabledKey, c.enabled);
        rig.defaults->set(PreLoginModel::refusedPeersKey, platform::DefaultsValue::Array{"m-b"});
        rig.pins->add(preLoginPeer("m-a", "Air", 1));
        rig.pins->add(preLoginPeer("m-b", "Book", 2));
        rig.daemonStatus = rig.currentStatus();
        rig.daemonStatus->loginKeyFingerprint = Bytes(c.fingerprintLength, 0xAB);
        auto model = rig.make();
        std::vector<PreLoginModel::LoginWindowKeyAnnouncement> calls;
        model->setOnLoginWindowKeyChange([&](const auto& key, const auto& allowed) {
            calls.push_back({key, allowed});
        });
        rig.refresh(*model);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].key.has_value(), c.expectKey);
        if (c.expectKey) {
            EXPECT_EQ(calls[0].key->bytes, Bytes(32, 0xAB));
        }
        EXPECT_EQ(calls[0].allowed, (std::set<std::string>{"m-a"}));
        // Nothing changed: nobody is called again.
        rig.refresh(*model);
        EXPECT_EQ(calls.size(), 1u);
        // The central model's installation resends what it has.
        model->clearLastPublishedLoginWindowKey();
        model->publishLoginWindowKey();
        EXPECT_EQ(calls.size(), 2u);
    }
}

TEST(PreLoginModel, AReplyAfterTheModelIsGoneDoesNothing) {
    PreLoginRig rig;
    rig.holdDaemon = true;
    auto model = rig.make();
    bool refreshed = false;
    std::vector<PreLoginModel::LoginWindowKeyAnnouncement> calls;
    model->setOnLoginWindowKeyChange([&](const auto& key, const auto& allowed) { calls.push_back({key, allowed}); });
    model->refresh([&] { refreshed = true; });
    rig.run();
    ASSERT_EQ(rig.heldDaemon->held(), 1u);  // the status request is under way
    model.reset();
    rig.heldDaemon->releaseAll();
    rig.run();
    EXPECT_EQ(rig.count("status"), 1u);
    EXPECT_FALSE(refreshed);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(rig.probePrompts.empty());
}

TEST(PreLoginModel, TheSilentCheckLogsOnlyAChangedAnswer) {
    PreLoginRig rig;
    rig.daemonStatus = rig.currentStatus();
    auto model = rig.make();
    rig.probeAnswer.reset();
    rig.refresh(*model);
    EXPECT_TRUE(model->agentAccessibilityUnanswered());
    rig.refresh(*model);
    rig.probeAnswer = true;
    rig.refresh(*model);
    EXPECT_EQ(model->agentCanPostEvents(), true);
    EXPECT_FALSE(model->agentAccessibilityUnanswered());
    EXPECT_EQ(rig.probePrompts, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(rig.probedPrograms.back(), rig.paths.installedHelper());
    const std::string log = rig.logText();
    EXPECT_EQ(log.find("agent accessibility unknown"), std::string::npos);  // none to begin with
    EXPECT_NE(log.find("agent accessibility true"), std::string::npos);
}

TEST(PreLoginModel, TheExplicitAccessibilityRequestSaysWhatToDo) {
    struct Case {
        const char* what;
        std::optional<bool> answer;
        std::optional<std::string> message;
        const char* logged;
    };
    const Case cases[] = {
        {"granted", true, std::nullopt, "agent accessibility requested → true"},
        {"no answer", std::nullopt, std::string(PreLoginModel::probeUnansweredMessage),
         "agent accessibility requested → no answer"},
        {"refused", false,
         "“Ferrovel Pre-Login” may not post input events at the login screen; the login screen must run under X "
         "with LightDM.",
         "agent accessibility requested → false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        auto model = rig.make();
        rig.probeAnswer = c.answer;
        bool done = false;
        model->requestAgentAccessibility([&] { done = true; });
        EXPECT_TRUE(model->busy());
        rig.run();
        EXPECT_TRUE(done);
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(model->agentCanPostEvents(), c.answer);
        EXPECT_EQ(model->agentAccessibilityUnanswered(), !c.answer.has_value());
        // Without a daemon status the installed helper is probed, and the user may be asked.
        EXPECT_EQ(rig.probedPrograms, (std::vector<std::filesystem::path>{rig.paths.installedHelper()}));
        EXPECT_EQ(rig.probePrompts, (std::vector<bool>{true}));
        EXPECT_NE(rig.logText().find(c.logged), std::string::npos);
    }
}

TEST(PreLoginModelSwitch, SwitchingOnWhileEnabledRegistersNothingSyncsAndRefreshes) {
    PreLoginRig rig;
    auto model = rig.make();
    bool done = false;
    model->setEnabled(true, [&] { done = true; });
    EXPECT_EQ(rig.defaults->object(PreLoginModel::enabledKey)->asBool(), true);
    rig.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.service->registerCalls(), 0);
    EXPECT_EQ(model->autoSync().reasons(), (std::set<std::string>{"turned on"}));
    EXPECT_EQ(rig.count("status"), 1u);
    EXPECT_NE(rig.logText().find("login screen control on"), std::string::npos);
}

TEST(PreLoginModelSwitch, RegistrationOutcomesAndTheirMessages) {
    struct Case {
        const char* what;
        BackgroundServiceStatus after;
        std::optional<std::string> error;
        std::optional<std::string> message;
        int settingsOpened;
        const char* logged;
    };
    const Case cases[] = {
        {"registered", BackgroundServiceStatus::enabled, std::nullopt, std::nullopt, 0,
         "register daemon ok status=enabled"},
        {"throws but awaits approval", BackgroundServiceStatus::requiresApproval, "Operation not permitted",
         std::nullopt, 1, "register daemon: waiting for approval in Login Items & Extensions"},
        {"clean but not found", BackgroundServiceStatus::notFound, std::nullopt,
         "Could not turn on the background service: status 3 after register", 0,
         "register daemon failed: status 3 after register"},
        {"throws and stays unregistered", BackgroundServiceStatus::notRegistered, "Access denied",
         "Could not turn on the background service: Access denied", 0, "register daemon failed: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        rig.service->setStatus(BackgroundServiceStatus::notRegistered);
        rig.service->scriptRegister(c.after, c.error);
        auto model = rig.make();
        bool done = false;
        model->setEnabled(true, [&] { done = true; });
        rig.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(rig.service->registerCalls(), 1);
        EXPECT_EQ(model->message(), c.message);
        EXPECT_EQ(rig.service->settingsOpened(), c.settingsOpened);
        EXPECT_NE(rig.logText().find(c.logged), std::string::npos);
        EXPECT_TRUE(model->enabled());
        EXPECT_FALSE(model->busy());
    }
    EXPECT_EQ(PreLoginModel::statusName(static_cast<BackgroundServiceStatus>(9)), "unknown(9)");
}

TEST(PreLoginModelSwitch, SwitchingOffUninstallsWhenEnabledUnregistersAndForgetsTheDigest) {
    struct Case {
        const char* what;
        BackgroundServiceStatus status;
        size_t uninstalls;
    };
    const Case cases[] = {
        {"enabled", BackgroundServiceStatus::enabled, 1},
        {"awaiting approval", BackgroundServiceStatus::requiresApproval, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        rig.defaults->set(PreLoginModel::enabledKey, true);
        rig.defaults->set(PreLoginModel::enrolledDigestKey, "abc");
        rig.service->setStatus(c.status);
        auto model = rig.make();
        model->setEnabled(false, {});
        rig.run();
        EXPECT_EQ(rig.count("uninstall"), c.uninstalls);
        EXPECT_EQ(rig.service->unregisterCalls(), 1);
        EXPECT_FALSE(rig.defaults->object(PreLoginModel::enrolledDigestKey));
        EXPECT_NE(rig.logText().find("unregister daemon ok status=notRegistered"), std::string::npos);
        EXPECT_EQ(model->loginScreenReadiness(), LoginScreenState::off);
    }
}

TEST(PreLoginModelSync, ABurstOfRequestsGivesOneSyncWithItsSortedReasons) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.pins->add(preLoginPeer("m-a", "Air", 1));
    rig.daemonStatus = rig.currentStatus();
    auto model = rig.make();
    model->autoSync().request("Mac allowed");
    rig.queues.advance(400'000'000);
    model->autoSync().request("paired Macs");
    rig.queues.advance(400'000'000);
    model->autoSync().request("Mac allowed");
    rig.queues.advance(1'900'000'000);
    EXPECT_EQ(rig.count("enroll"), 0u);  // two seconds after the last request, not before
    rig.queues.advance(200'000'000);
    rig.run();
    EXPECT_EQ(rig.count("enroll"), 1u);
    const std::string log = rig.logText();
    EXPECT_NE(log.find("sync (Mac allowed, paired Macs) stale=false changed=true peers=1"), std::string::npos);
    EXPECT_NE(log.find("sending peers=[\"Air\"]"), std::string::npos);
    ASSERT_TRUE(rig.defaults->object(PreLoginModel::enrolledDigestKey));
    EXPECT_EQ(*rig.defaults->object(PreLoginModel::enrolledDigestKey)->asString(),
              model->enrollmentDigest(model->enrollmentPeers()));
    // The enrolment sent (a status read may follow it).
    const PreLoginRequest::Enroll* sent = nullptr;
    for (const auto& request : *rig.requests)
        if (const auto* e = std::get_if<PreLoginRequest::Enroll>(&request.value))
            sent = e;
    ASSERT_TRUE(sent);
    const auto& enroll = sent->enrollment;
    EXPECT_EQ(enroll.machineID, "m-self");
    EXPECT_EQ(enroll.deviceName, "Studio");
    EXPECT_EQ(enroll.identityLabel, "dev.torvek.ferrovel.identity");
    ASSERT_EQ(enroll.peers.size(), 1u);
    EXPECT_EQ(enroll.peers[0].fingerprint, Bytes(32, 1));
}

TEST(PreLoginModelSync, ASyncWithNothingChangedSendsNothing) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.pins->add(preLoginPeer("m-a", "Air", 1));
    rig.daemonStatus = rig.currentStatus();
    auto model = rig.make();
    rig.refresh(*model);
    rig.defaults->set(PreLoginModel::enrolledDigestKey, model->enrollmentDigest(model->enrollmentPeers()));
    model->syncEnrollment("paired Macs", {});
    rig.run();
    EXPECT_EQ(rig.requestKinds(), (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(rig.logText().find("sync ("), std::string::npos);
    EXPECT_FALSE(model->syncInFlight());
    // Forgetting the digest sends the record again.
    rig.defaults->remove(PreLoginModel::enrolledDigestKey);
    model->syncEnrollment("reinstalled", {});
    rig.run();
    EXPECT_EQ(rig.count("enroll"), 1u);
    EXPECT_EQ(rig.count("installAgent"), 0u);
}

TEST(PreLoginModelSync, TheDigestIgnoresOrderAndFollowsAFingerprint) {
    PreLoginRig rig;
    auto model = rig.make();
    const PreLoginEnrollment::Peer a{"m-a", "Air", Bytes(32, 1)};
    const PreLoginEnrollment::Peer b{"m-b", "Book", Bytes(32, 2)};
    // python3 -c "import hashlib,base64; l=['m-a='+base64.b64encode(bytes([1]*32)).decode(),
    //   'm-b='+base64.b64encode(bytes([2]*32)).decode()]; print(hashlib.sha256('\n'.join(['m-self']+sorted(l)).encode()).hexdigest())"
    const std::string expected = "e46e4e0b5fc0d8f0e41273cf9b312f477e9575ef196b37321e229463cf0d4dde";
    EXPECT_EQ(model->enrollmentDigest({a, b}), model->enrollmentDigest({b, a}));
    EXPECT_EQ(model->enrollmentDigest({a, b}).size(), 64u);
    EXPECT_EQ(model->enrollmentDigest({a, b}), expected);
    auto changed = b;
    changed.fingerprint[31] ^= 1;
    EXPECT_NE(model->enrollmentDigest({a, changed}), model->enrollmentDigest({a, b}));
    // python3 -c "import hashlib; print(hashlib.sha256(b'm-self').hexdigest())"
    EXPECT_EQ(model->enrollmentDigest({}), "55a99024c7646ff4a7f809699146c34c8bc3daff28fff896dd9daf860498735c");
}

TEST(PreLoginModelSync, AStaleAgentUnderAnOlderDaemonBuildIsSkipped) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.daemonStatus = rig.currentStatus();
    rig.daemonStatus->agentSourcePath = "/opt/other/ferrovel-prelogin";
    rig.daemonStatus->daemonRunsCurrentBuild = false;
    auto model = rig.make();
    rig.refresh(*model);
    rig.defaults->set(PreLoginModel::enrolledDigestKey, model->enrollmentDigest(model->enrollmentPeers()));
    model->syncEnrollment("paired Macs", {});
    rig.run();
    EXPECT_EQ(rig.count("installAgent") + rig.count("enroll"), 0u);
    EXPECT_NE(rig.logText().find("skip (paired Macs): the daemon pid 4242 is an older build; restart it"),
              std::string::npos);
    // Once the daemon runs the current build the stale agent is reinstalled and the Macs enrolled.
    rig.daemonStatus->daemonRunsCurrentBuild = true;
    model->syncEnrollment("paired Macs", {});
    rig.run();
    EXPECT_EQ(rig.count("installAgent"), 1u);
    EXPECT_EQ(rig.count("enroll"), 1u);
}

TEST(PreLoginModelSync, SyncWaitsForTheServiceAndStopsWhenSwitchedOffAfterTheInstall) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.daemonStatus->agentInstalled = false;
    rig.holdDaemon = true;
    auto model = rig.make();
    model->syncEnrollment("turned on", {});
    // status (refresh), then installAgent: release one request at a time.
    rig.run();
    rig.heldDaemon->releaseAll();
    rig.run();
    ASSERT_EQ(rig.requestKinds(), (std::vector<std::string>{"status"}));
    rig.heldDaemon->releaseAll();
    rig.run();
    ASSERT_EQ(rig.requestKinds(), (std::vector<std::string>{"status", "installAgent"}));
    model->setEnabled(false, {});
    while (rig.heldDaemon->held() > 0) {
        rig.heldDaemon->releaseAll();
        rig.run();
        rig.queues.advance(PreLoginModel::waitPollNanos);
    }
    EXPECT_EQ(rig.count("enroll"), 0u);
    EXPECT_EQ(rig.service->unregisterCalls(), 1);
    EXPECT_FALSE(model->syncInFlight());

    // Awaiting approval: a sync sends nothing at all.
    PreLoginRig waiting;
    waiting.defaults->set(PreLoginModel::enabledKey, true);
    waiting.service->setStatus(BackgroundServiceStatus::requiresApproval);
    auto other = waiting.make();
    other->syncEnrollment("turned on", {});
    waiting.run();
    EXPECT_TRUE(waiting.requests->empty());
}

TEST(PreLoginModelSync, SwitchingOffDuringASyncUnregistersOnlyAfterIt) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.holdDaemon = true;
    auto model = rig.make();
    model->syncEnrollment("turned on", {});
    rig.run();
    ASSERT_TRUE(model->syncInFlight());
    model->setEnabled(false, {});
    rig.queues.advance(5'000'000'000);
    EXPECT_EQ(rig.service->unregisterCalls(), 0);
    // The sync's requests end; it sees the switch off and stops, and the switch goes on.
    for (int i = 0; i < 20 && rig.service->unregisterCalls() == 0; ++i) {
        rig.heldDaemon->releaseAll();
        rig.run();
        rig.queues.advance(PreLoginModel::waitPollNanos);
    }
    EXPECT_EQ(rig.service->unregisterCalls(), 1);
    EXPECT_EQ(rig.count("enroll"), 0u);
}

TEST(PreLoginModelSync, AWedgedRequestHoldsNoSwitchForEver) {
    PreLoginRig rig;
    rig.defaults->set(PreLoginModel::enabledKey, true);
    rig.holdDaemon = true;
    auto model = rig.make();
    model->syncEnrollment("turned on", {});  // its status request never comes back
    rig.run();
    bool switched = false;
    model->setEnabled(false, [&] { switched = true; });
    bool synced = false;
    model->syncEnrollment("paired Macs", [&] { synced = true; });
    rig.queues.advance(PreLoginModel::waitLimitNanos - PreLoginModel::waitPollNanos);
    EXPECT_FALSE(switched);
    EXPECT_FALSE(synced);
    rig.queues.advance(2 * PreLoginModel::waitPollNanos);
    EXPECT_TRUE(switched);
    EXPECT_TRUE(synced);
    EXPECT_EQ(model->message(), std::string(PreLoginModel::stillWaitingMessage));
    EXPECT_EQ(rig.service->unregisterCalls(), 0);
    EXPECT_NE(rig.logText().find("gave up waiting after 30 s"), std::string::npos);
}

TEST(PreLoginModelAllowed, RefusingAnUnpairedMacStoresItAndStillSyncs) {
    PreLoginRig rig;
    rig.pins->add(preLoginPeer("m-a", "Air", 1));
    auto model = rig.make();
    int calls = 0;
    model->setOnLoginWindowKeyChange([&](const auto&, const auto&) { ++calls; });
    rig.refresh(*model);
    ASSERT_EQ(calls, 1);
    model->setAllowed(false, "m-ghost");
    const auto stored = rig.defaults->object(PreLoginModel::refusedPeersKey);
    ASSERT_TRUE(stored && stored->asArray());
    EXPECT_EQ(*stored->asArray(), (platform::DefaultsValue::Array{"m-ghost"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model->autoSync().reasons(), (std::set<std::string>{"Mac no longer allowed"}));
    model->setAllowed(false, "m-a");
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(model->allowedPeerIDs().empty());
    model->setAllowed(true, "m-a");
    EXPECT_EQ(model->allowedPeerIDs(), (std::set<std::string>{"m-a"}));
    EXPECT_EQ(model->autoSync().reasons(), (std::set<std::string>{"Mac allowed", "Mac no longer allowed"}));
    // The refused set comes back with the next model.
    auto next = rig.make();
    EXPECT_EQ(next->refusedPeerIDs(), (std::set<std::string>{"m-ghost"}));
}

namespace {

// A prompt that records what it was asked and answers with the outcome given, after running the
// arming with the password given (when there is one).
struct ScriptedPrompt {
    std::vector<RestartPromptRequest> asked;
    RestartPromptOutcome outcome = RestartPromptOutcome::cancel;
    std::optional<std::string> password;
    std::vector<std::optional<std::string>> armAnswers;

    RestartPromptRunner runner() {
        return [this](const RestartPromptRequest& request, RestartArm arm, std::function<void(RestartPromptOutcome)> done) {
            asked.push_back(request);
            if (password) {
                arm(*password, [this, done, outcome = outcome](std::optional<std::string> answer) {
                    armAnswers.push_back(answer);
                    done(answer ? RestartPromptOutcome::cancel : outcome);
                });
                return;
            }
            done(outcome);
        };
    }
};

platform::ProcessResult exited(int code) {
    platform::ProcessResult result;
    result.started = true;
    result.exitCode = code;
    return result;
}

}  // namespace

TEST(PreLoginModelRestart, ThePromptAsksForThePasswordUnlessTheDaemonSaysFileVaultIsOff) {
    const std::string on =
        "Enter your password so an allowed computer can log in after the restart. The encrypted disk is "
        "unlocked with it once; it is not stored.";
    const std::string off = "An allowed computer can log in after the restart.";
    struct Case {
        const char* what;
        bool daemonAnswers;
        std::optional<bool> fileVault;
        bool needsPassword;
    };
    const Case cases[] = {
        {"no daemon status", false, std::nullopt, true},
        {"a status without the value", true, std::nullopt, true},
        {"on", true, true, true},
        {"off", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        rig.defaults->set(PreLoginModel::enabledKey, true);
        PreLoginStatus status = rig.currentStatus();
        status.fileVaultOn = c.fileVault;
        rig.daemonStatus = c.daemonAnswers ? std::optional(status) : std::nullopt;
        ScriptedPrompt prompt;
        rig.prompt = prompt.runner();
        auto model = rig.make();
        auto quit = std::make_shared<QuitConfirmation>();
        model->setQuitConfirmation(quit);
        rig.refresh(*model);
        model->restartForRemoteLogin();
        rig.run();
        ASSERT_EQ(prompt.asked.size(), 1u);
        EXPECT_EQ(prompt.asked[0].message, c.needsPassword ? on : off);
        EXPECT_EQ(prompt.asked[0].needsPassword, c.needsPassword);
        EXPECT_FALSE(prompt.asked[0].offersWithoutPassword);
        // Cancelled: nothing logged, nothing asked of the system, no time noted.
        EXPECT_EQ(rig.logText().find("asking macOS to restart"), std::string::npos);
        EXPECT_TRUE(rig.processes->calls().empty());
        EXPECT_FALSE(quit->armedRestartRequestedAt());
    }
}

TEST(PreLoginModelRestart, ASettledPromptAsksTheSystemAndFallsBackToTheManualAlert) {
    struct Case {
        const char* what;
        std::optional<platform::ProcessResult> result;  // none: systemctl cannot start
        bool alert;
    };
    const Case cases[] = {
        {"restarting", exited(0), false},
        {"refused by polkit", exited(1), true},
        {"no systemctl", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        ScriptedPrompt prompt;
        prompt.outcome = RestartPromptOutcome::restart;
        rig.prompt = prompt.runner();
        if (c.result)
            rig.processes->script(*c.result);
        auto model = rig.make();
        auto quit = std::make_shared<QuitConfirmation>();
        model->setQuitConfirmation(quit);
        const uint64_t before = rig.queues.clock()->wallClockMs();
        model->restartForRemoteLogin();
        rig.run();
        ASSERT_EQ(rig.processes->calls().size(), 1u);
        EXPECT_EQ(rig.processes->calls()[0].argv, (std::vector<std::string>{"systemctl", "reboot"}));
        EXPECT_EQ(quit->armedRestartRequestedAt(), before) << "noted before the system is asked";
        EXPECT_NE(rig.logText().find("armed; asking macOS to restart"), std::string::npos);
        const std::string manual =
            "Ready. Restart from the desktop's menu now; the encrypted disk unlocks by itself once.";
        if (c.alert) {
            ASSERT_EQ(rig.alerts.size(), 1u);
            EXPECT_EQ(rig.alerts[0], (std::pair<std::string, std::string>{"Restart for Remote Login", manual}));
            EXPECT_EQ(model->message(), manual);
            EXPECT_EQ(rig.activations, 1);
        } else {
            EXPECT_TRUE(rig.alerts.empty());
            EXPECT_FALSE(model->message());
        }
    }
}

TEST(PreLoginModelRestart, ArmingIsOneDirectRequestWhoseAnswerBecomesTheText) {
    struct Case {
        const char* what;
        std::optional<PreLoginResponse> answer;  // none: the client throws
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"ok", PreLoginResponse{PreLoginResponse::Ok{}}, std::nullopt},
        {"refused", PreLoginResponse{PreLoginResponse::Failure{"FileVault did not accept that: no"}},
         "FileVault did not accept that: no"},
        {"a status", PreLoginResponse{PreLoginResponse::Status{preLoginDaemonStatus()}},
         "The background service sent an unexpected answer."},
        {"unreachable", std::nullopt, "Could not reach the background daemon: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreLoginRig rig;
        if (c.answer)
            rig.answers["armAuthRestart"] = *c.answer;
        else
            rig.unreachable = true;
        auto model = rig.make();
        int busyChanges = 0;
        QObject::connect(model.get(), &PreLoginModel::busyChanged, [&] { ++busyChanges; });
        std::vector<std::optional<std::string>> answers;
        model->armAuthRestart("hunter2", [&](std::optional<std::string> text) { answers.push_back(text); });
        EXPECT_TRUE(answers.empty()) << "answered from the main queue";
        rig.run();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], c.text);
        ASSERT_EQ(rig.requests->size(), 1u);
        EXPECT_EQ(rig.requests->at(0),
                  (PreLoginRequest{PreLoginRequest::ArmAuthRestart{"alice", "hunter2"}}));
        EXPECT_EQ(rig.timeouts, std::vector<double>{10});
        EXPECT_EQ(busyChanges, 0);
        EXPECT_FALSE(model->message());
        EXPECT_EQ(rig.logText().find("hunter2"), std::string::npos);
    }
}

// The presenter's held restart over the login-screen model, with no central model (its answer is
// terminate now).
struct HeldRestartRig {
    PreLoginRig rig;
    ScriptedPrompt prompt;
    std::shared_ptr<PreLoginModel> model;
    std::shared_ptr<QuitConfirmation> quit = std::make_shared<QuitConfirmation>();
    int loopEnds = 0;
    std::shared_ptr<platform::Application> application =
        std::make_shared<platform::Application>([this] { ++loopEnds; }, nullptr);
    std::shared_ptr<ScriptedRestartNoticeSource> notices = std::make_shared<ScriptedRestartNoticeSource>();
    std::shared_ptr<RemoteLoginRestartWatch> watch;
    std::shared_ptr<QuitConfirmationPresenter> presenter;

    explicit HeldRestartRig(std::optional<bool> fileVault) {
        PreLoginStatus status = rig.currentStatus();
        status.fileVaultOn = fileVault;
        rig.daemonStatus = status;
        rig.defaults->set(PreLoginModel::enabledKey, true);
        rig.prompt = prompt.runner();
        model = rig.make();
        model->setQuitConfirmation(quit);
        rig.refresh(*model);
        RemoteLoginRestartWatch::Dependencies deps;
        deps.quitConfirmation = quit;
        deps.notices = notices;
        deps.mainQueue = rig.queues.mainQueue();
        deps.clock = rig.queues.clock();
        deps.application = application;
        deps.loginScreenReady = [] { return true; };
        deps.fileVaultOn = [this] { return model->fileVaultOn(); };
        deps.log = [this](const std::string& line) { model->log("restart", line); };
        deps.userID = "501";
        watch = RemoteLoginRestartWatch::make(std::move(deps));
        watch->start([] { return true; });
        presenter = QuitConfirmationPresenter::make(
            {}, {quit, application, nullptr, rig.queues.mainQueue(), model, watch});
        application->setDelegate({[this] { return presenter->confirmTermination(); }, nullptr});
    }
};

TEST(QuitConfirmationPresenter, AHeldRestartAsksForThePasswordAndACancelReleasesIt) {
    HeldRestartRig held(true);
    held.notices->postRestartInitiated(std::string("501"));
    ASSERT_TRUE(held.quit->isHoldingRestartForPassword());
    held.application->terminateFor(QuitConfirmation::code("rrst"));
    EXPECT_TRUE(held.application->isTerminationPending()) << "answered later at once";
    EXPECT_FALSE(held.watch->hasHoldExpiry()) << "no expiry while the prompt is up";
    EXPECT_TRUE(held.prompt.asked.empty()) << "asked on a later turn";
    held.rig.run();
    ASSERT_EQ(held.prompt.asked.size(), 1u);
    EXPECT_EQ(held.prompt.asked[0].message, PreLoginModel::restartPromptText(true) +
                                                "\n\nLeave it empty to restart without it; this computer "
                                                "then stops at the disk's passphrase prompt.");
    EXPECT_TRUE(held.prompt.asked[0].needsPassword);
    EXPECT_TRUE(held.prompt.asked[0].offersWithoutPassword);
    EXPECT_FALSE(held.application->isTerminationPending()) << "refused";
    EXPECT_EQ(held.loopEnds, 0);
    EXPECT_FALSE(held.quit->isHoldingRestartForPassword());
    const std::string log = held.rig.logText();
    EXPECT_NE(log.find("held restart answered: cancel"), std::string::npos);
    EXPECT_NE(log.find("released (cancelled in Ferrovel)"), std::string::npos);
}

TEST(QuitConfirmationPresenter, AHeldRestartAnsweredGoesOnWithTheQuit) {
    struct Case {
        const char* what;
        std::optional<bool> fileVault;
        std::optional<std::string> password;
        RestartPromptOutcome outcome;
    };
    const Case cases[] = {
        {"armed", true, "hunter2", RestartPromptOutcome::restart},
        {"without the password", std::nullopt, std::nullopt, RestartPromptOutcome::restartWithoutPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRestartRig held(c.fileVault);
        held.prompt.outcome = c.outcome;
        held.prompt.password = c.password;
        held.notices->postRestartInitiated(std::string("501"));
        ASSERT_TRUE(held.quit->isHoldingRestartForPassword());
        held.application->terminateFor(QuitConfirmation::code("rest"));
        held.rig.run();
        EXPECT_EQ(held.loopEnds, 1);
        EXPECT_EQ(held.rig.count("armAuthRestart"), c.password ? 1u : 0u);
        EXPECT_NE(held.rig.logText().find(std::string("held restart answered: ") + restartPromptOutcomeName(c.outcome)),
                  std::string::npos);
    }
}

TEST(QuitConfirmationPresenter, WithFileVaultOffTheHeldPromptAsksNoPasswordAndAShutdownIsAnOrdinaryQuit) {
    HeldRestartRig held(false);
    // The watch does not hold with FileVault off; the flag is set by hand to see the prompt's text.
    held.quit->setHoldingRestartForPassword(true);
    held.application->terminateFor(QuitConfirmation::code("rest"));
    held.rig.run();
    ASSERT_EQ(held.prompt.asked.size(), 1u);
    EXPECT_EQ(held.prompt.asked[0].message, "An allowed computer can log in after the restart.");
    EXPECT_FALSE(held.prompt.asked[0].needsPassword);
    held.quit->setHoldingRestartForPassword(true);
    held.application->terminateFor(QuitConfirmation::code("shut"));
    held.rig.run();
    EXPECT_EQ(held.prompt.asked.size(), 1u) << "no prompt for a shutdown";
    EXPECT_EQ(held.loopEnds, 1) << "not driven: the model's answer";
}
