#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "FerrovelNet/Discovery/PeerDiscovery.h"
#include "FerrovelNet/tests/ReachabilityUpkeepTestSupport.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Network/Network.h"
#include "testsupport/PinnedTls.h"
#include "testsupport/Wait.h"
#include "testsupport/Nanoseconds.h"

using namespace reachability_test;

namespace {

using ferrovel::nanoseconds::second;

DiscoveredPeer seen(const std::string& id, const std::string& name = "",
                    std::optional<NetworkEndpoint> direct = NetworkEndpoint::hostPort("10.1.0.9", 7001)) {
    return DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), name,
                          NetworkEndpoint::service("svc-" + id, "_ferrovel._tcp"), std::move(direct)};
}

// Discovery reports the list (the host's view follows it, as the model's does) and the report is
// reconciled on the main queue.
void report(Rig& rig, std::vector<DiscoveredPeer> peers) {
    rig.host->discovered = peers;
    rig.upkeep->discoveryChanged(std::move(peers));
    rig.queues.runUntilIdle();
}

std::vector<std::string> rediscoveryLines(const Rig& rig) {
    std::vector<std::string> lines;
    for (const std::string& line : rig.connectTrace())
        if (line.starts_with("rediscover") || line.starts_with("redial-rediscovered"))
            lines.push_back(line);
    for (const std::string& call : rig.manager->calls)
        lines.push_back(call);
    return lines;
}

}  // namespace

TEST(ReachabilityUpkeepDiscovery, TheDesignatedSideRedialsAMacThatCameBackAfterAnAbsence) {
    const std::string redial =
        "reconnectRediscovered K service(svc-K._ferrovel._tcp.local.) direct=10.1.0.9:7001";
    const std::string redialTrace = "redial-rediscovered peer=K (reappeared+designated, status=discovered)";
    struct Case {
        const char* label;
        std::string self;  // "A" dials K, "Z" does not
        uint64_t goneSeconds;
        PeerStatus status;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"gone 1 s, designated",
         "A",
         1,
         PeerStatus::discovered,
         {"rediscover peer=K reappeared but no redial (status=discovered absentLongEnough=false)"}},
        {"gone 1 s, other side", "Z", 1, PeerStatus::discovered, {}},
        {"gone a minute, designated", "A", 60, PeerStatus::discovered, {redialTrace, redial}},
        {"gone a minute, other side", "Z", 60, PeerStatus::discovered, {}},
        {"gone a minute while connected",
         "A",
         60,
         PeerStatus::connected,
         {"rediscover peer=K reappeared but no redial (status=connected absentLongEnough=true)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(c.self);
        rig.host->pair({"K"});
        rig.host->setStatus("K", c.status);
        // The first report after start finds K reappeared and absent long enough.
        report(rig, {seen("K")});
        const bool designated = c.self == "A";
        if (designated && c.status == PeerStatus::discovered) {
            EXPECT_EQ(rediscoveryLines(rig), (std::vector<std::string>{redialTrace, redial}));
        }
        rig.trace.clear();
        rig.manager->calls.clear();

        report(rig, {});
        const double left = rig.upkeep->currentDate();
        EXPECT_EQ(rig.upkeep->pinnedAbsentSince(), (std::map<std::string, double>{{"K", left}}));
        rig.queues.advance(c.goneSeconds * second);
        report(rig, {});  // still gone: the absence keeps its start
        EXPECT_EQ(rig.upkeep->pinnedAbsentSince().at("K"), left);
        report(rig, {seen("K")});
        EXPECT_TRUE(rig.upkeep->pinnedAbsentSince().empty());
        EXPECT_EQ(rediscoveryLines(rig), c.expected);

        report(rig, {seen("K")});  // still there: nothing new
        EXPECT_EQ(rediscoveryLines(rig), c.expected);
    }
}

TEST(ReachabilityUpkeepDiscovery, AMacAdvertisingANewDirectAddressIsRedialedThereWhileItsLinkIsDown) {
    const auto at = [](uint16_t port) { return NetworkEndpoint::hostPort("10.1.0.9", port); };
    const std::string redial =
        "reconnectRediscovered K service(svc-K._ferrovel._tcp.local.) direct=10.1.0.9:7002";
    struct Case {
        const char* label;
        std::string self;  // "A" dials K, "Z" does not
        PeerStatus status;
        bool dialInFlight;
        bool goneOneSecond;  // else listed all along
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"listed all along, waiting out its back-off", "A", PeerStatus::discovered, false, false, {redial}},
        {"gone for a flap's second", "A", PeerStatus::discovered, false, true, {redial}},
        {"dialing the old address", "A", PeerStatus::connected, true, false, {redial}},
        {"link up", "A", PeerStatus::inputReady, false, false, {}},
        {"control up, input not yet", "A", PeerStatus::connected, false, false, {}},
        {"other side", "Z", PeerStatus::discovered, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig rig(c.self);
        rig.host->pair({"K"});
        rig.host->setStatus("K", PeerStatus::inputReady);
        report(rig, {seen("K", "", at(7001))});
        rig.host->setStatus("K", c.status);
        if (c.dialInFlight)
            rig.manager->dialInFlight.insert("K");
        if (c.goneOneSecond) {
            report(rig, {});
            rig.queues.advance(second);
        }
        // A listener still starting advertises no address: that is no new one.
        report(rig, {seen("K", "", std::nullopt)});
        EXPECT_TRUE(rig.manager->calls.empty());
        report(rig, {seen("K", "", at(7002))});
        report(rig, {seen("K", "", at(7002))});  // the same address again: nothing more
        EXPECT_EQ(rig.manager->calls, c.expected);
    }
}

TEST(ReachabilityUpkeepDiscovery, PairedMacsLeaveTheirNamesAndDialableAddressesBehind) {
    Rig rig("A");
    rig.host->pair({"K", "L"});
    rig.remember("K", "10.0.0.4", 5000, 100);
    rig.remember("X", "10.0.0.8", 5000);
    rig.names->record("Old", "X");
    rig.upkeep->blindDialUndiscoveredPeers(rig.start());
    ASSERT_TRUE(rig.upkeep->undiscoveredSince().contains("K"));

    report(rig,
           {seen("K", "  Book  ", NetworkEndpoint::hostPort("169.254.3.3", 7001)), seen("Q", "Stranger")});
    EXPECT_EQ(rig.names->name("K"), "Book");
    EXPECT_EQ(rig.names->name("Q"), std::nullopt);  // not paired
    EXPECT_EQ(rig.names->name("X"), std::nullopt);  // pruned
    EXPECT_EQ(rig.endpoints->endpoint("X"), std::nullopt);
    ASSERT_TRUE(rig.endpoints->endpoint("K"));
    EXPECT_EQ(rig.endpoints->endpoint("K")->host, "10.0.0.4");  // the link-local address is not dialable
    EXPECT_FALSE(rig.upkeep->undiscoveredSince().contains("K"));

    rig.queues.advance(5 * second);
    report(rig, {seen("K", "Book", NetworkEndpoint::hostPort("10.0.0.7", 7002))});
    const std::optional<LastKnownPeerEndpoint> recorded = rig.endpoints->endpoint("K");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->host, "10.0.0.7");
    EXPECT_EQ(recorded->port, 7002);
    EXPECT_EQ(recorded->recordedAt.secondsSinceReferenceDate, rig.upkeep->currentDate());

    // Back after 3 s: a running wake attempt hears of it once.
    report(rig, {});
    rig.queues.advance(3 * second);
    report(rig, {seen("K", "Book")});
    report(rig, {seen("K", "Book")});
    EXPECT_EQ(std::count(rig.journal->begin(), rig.journal->end(), "wakePeerReappeared K"), 1);
}

TEST(ReachabilityUpkeepDiscovery, EachReportRunsItsStepsInOrderInItsOwnMainQueueTask) {
    Rig rig("A");
    rig.host->pair({"K"});
    rig.host->setStatus("K", PeerStatus::discovered);
    rig.host->denied = true;
    rig.upkeep->startScanning();
    std::vector<std::string> atAutoDial;
    rig.host->onAutoDial = [&] {
        const auto& engine = *rig.upkeep;
        atAutoDial.push_back(fmt::format("peers={} scanning={} name={} denied={} healthPassRun={}",
                                         engine.discoveredPeers().size(), engine.scanning(),
                                         rig.names->name("K").value_or("-"), engine.localNetworkDenied(),
                                         engine.notConnectedSince().contains("K")));
    };

    rig.host->discovered = {seen("K", "Book")};  // the model's view, which the health pass reads
    std::thread discovery([&] {
        rig.upkeep->discoveryChanged({seen("K", "Book")});
        rig.upkeep->discoveryChanged({seen("K", "Book"), seen("Q")});
    });
    discovery.join();
    EXPECT_EQ(rig.queues.pendingTaskCount(), 2u);
    EXPECT_EQ(rig.queues.runUntilIdle(), 2u);
    EXPECT_EQ(atAutoDial,
              (std::vector<std::string>{"peers=1 scanning=false name=Book denied=true healthPassRun=false",
                                        "peers=2 scanning=false name=Book denied=true healthPassRun=true"}));
    EXPECT_EQ(*rig.journal,
              (std::vector<std::string>{
                  "reconnectRediscovered K service(svc-K._ferrovel._tcp.local.) direct=10.1.0.9:7001",
                  "autoDialPairedPeers", "autoDialPairedPeers"}));
    EXPECT_TRUE(rig.upkeep->notConnectedSince().contains("K"));

    rig.upkeep->stop();
    rig.upkeep->discoveryChanged({});
    rig.upkeep->networkPathSatisfied();
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.journal->size(), 3u);  // dropped after stop
    EXPECT_EQ(rig.upkeep->discoveredPeers().size(), 2u);
}

TEST(ReachabilityUpkeepDiscovery, TheScanningIndicationEndsWithTheFirstFindOrAfter3Seconds) {
    {
        Rig rig("A");
        rig.upkeep->startScanning();
        EXPECT_TRUE(rig.upkeep->scanning());
        report(rig, {});
        EXPECT_TRUE(rig.upkeep->scanning());
        rig.queues.advance(3 * second - 1);
        EXPECT_TRUE(rig.upkeep->scanning());
        rig.queues.advance(1);
        EXPECT_FALSE(rig.upkeep->scanning());
    }
    {
        Rig rig("A");
        rig.upkeep->startScanning();
        report(rig, {seen("Q")});
        EXPECT_FALSE(rig.upkeep->scanning());
    }
    {
        Rig rig("A");
        rig.upkeep->startScanning();
        rig.upkeep->stop();
        EXPECT_FALSE(rig.upkeep->scanning());
        rig.queues.advance(3 * second);
        EXPECT_FALSE(rig.upkeep->scanning());
    }
}

TEST(ReachabilityUpkeepDiscovery, ASatisfiedPathRepublishesTheWakeEndpointsAndTellsTheWakePolicy) {
    Rig rig("A");
    std::thread discovery([&] { rig.upkeep->networkPathSatisfied(); });
    discovery.join();
    EXPECT_TRUE(rig.journal->empty());
    rig.queues.runUntilIdle();
    EXPECT_EQ(*rig.journal,
              (std::vector<std::string>{"publishLocalWakeEndpoints", "feed networkPathSatisfied "}));
}

TEST(ReachabilityUpkeepDiscovery, ARealDiscoveryRecordsTheAdvertisedDirectAddressAndLosesTheMac) {
    Rig rig("A");
    rig.host->pair({"MAC-K"});
    auto liveQueues = std::make_shared<platform::LiveDispatchQueueFactory>(1);
    auto directory = std::make_shared<platform::InProcessServiceDirectory>();
    auto network =
        platform::LiveNetwork::make({directory,
                                     [] {
                                         platform::NetworkPath path;
                                         path.status = platform::NetworkPath::Status::satisfied;
                                         return std::make_shared<platform::ManualPathMonitor>(path);
                                     },
                                     1});
    auto peer = PeerDiscovery::make("MAC-K", "_ferrovel._tcp", network, liveQueues,
                                    [] { return std::string("10.0.0.7"); });
    auto self = PeerDiscovery::make("A", "_ferrovel._tcp", network, liveQueues, [] { return std::nullopt; });
    const testsupport::TestIdentity identity = testsupport::makeTestIdentity("k");
    peer->startAdvertising(0, identity.self.identity, [](auto connection, auto) { connection->cancel(); });
    std::weak_ptr<ReachabilityUpkeep> weak = rig.upkeep;
    self->startBrowsing([weak](const std::vector<DiscoveredPeer>& peers) {
        if (const auto upkeep = weak.lock())
            upkeep->discoveryChanged(peers);
    });
    const auto reconcileUntil = [&](const std::function<bool()>& condition) {
        return testsupport::waitFor([&] {
            rig.queues.runUntilIdle();
            return condition();
        });
    };

    ASSERT_TRUE(reconcileUntil([&] { return rig.endpoints->endpoint("MAC-K").has_value(); }));
    ASSERT_TRUE(peer->advertisedPort());
    EXPECT_EQ(rig.endpoints->endpoint("MAC-K")->host, "10.0.0.7");
    EXPECT_EQ(rig.endpoints->endpoint("MAC-K")->port, *peer->advertisedPort());

    peer->stop();
    EXPECT_TRUE(reconcileUntil([&] { return rig.upkeep->pinnedAbsentSince().contains("MAC-K"); }));
    self->stop();
    rig.upkeep->stop();
    EXPECT_TRUE(rig.manager->calls.empty());
}
