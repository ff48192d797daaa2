#pragma once
// A rig for the reachability upkeep: a host that publishes what the test sets and records what it is
// told, a session manager that answers from a script and records every dial it is asked for (it never
// opens a connection), the two peer memories over an in-memory defaults database, the manual queues and
// clock, and a capture of the "connect" trace.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FerrovelCore/Arrangement/ArrangementProfile.h"
#include "FerrovelCore/tests/MeshTestSupport.h"
#include "FerrovelNet/Reachability/ReachabilityUpkeep.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/RecordingDefaults.h"

namespace reachability_test {

using namespace ferrovel;
using platform::NetworkEndpoint;

class RecordingHost final : public ReachabilityHost {
public:
    std::vector<PinnedPeer> paired;
    std::vector<DiscoveredPeer> discovered;
    std::map<std::string, PeerStatus> statuses;
    std::vector<std::string> calls;

    std::vector<PinnedPeer> pairedPeers() const override { return paired; }
    std::vector<DiscoveredPeer> discoveredPeers() const override { return discovered; }
    std::map<std::string, PeerStatus> peerStatuses() const override { return statuses; }
    void reachabilityWillChange() override { calls.push_back("willChange"); }

    void pair(const std::vector<std::string>& machineIDs) {
        for (const std::string& id : machineIDs)
            paired.push_back(PinnedPeer{id, {}, "Pinned " + id});
    }
    void setStatus(const std::string& id, std::optional<PeerStatus> status) {
        if (status)
            statuses[id] = *status;
        else
            statuses.erase(id);
    }
    // Makes discovery see the Mac at a service endpoint with a direct endpoint.
    void discover(const std::string& id, const std::string& name = "") {
        discovered.push_back(DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), name,
                                            NetworkEndpoint::service("svc-" + id, "_ferrovel._tcp"),
                                            NetworkEndpoint::hostPort("10.1.0.9", 7001)});
    }
};

class ScriptedManager final : public ReachabilitySessionManager {
public:
    std::optional<double> sleepAnnouncementAge;
    std::set<std::string> dialedUsRecently;
    // The dials and teardowns asked for, in order ("connect B 10.0.0.2:5000 direct=none").
    std::vector<std::string> calls;

    std::optional<double> localSleepAnnouncementAgeSeconds() override { return sleepAnnouncementAge; }
    bool peerHasRecentlyDialedUs(const std::string& id) override { return dialedUsRecently.contains(id); }
    void connect(const std::string& id, const NetworkEndpoint& control,
                 const std::optional<NetworkEndpoint>& direct) override {
        calls.push_back("connect " + id + " " + control.description() +
                        " direct=" + (direct ? direct->description() : "none"));
    }
    void disconnect(const std::string& id) override { calls.push_back("disconnect " + id); }
};

struct Rig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<testsupport::RecordingDefaultsStore> defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>();
    std::shared_ptr<LastKnownPeerEndpointStore> endpoints =
        std::make_shared<LastKnownPeerEndpointStore>(defaults);
    std::shared_ptr<LastAdvertisedPeerNameStore> names =
        std::make_shared<LastAdvertisedPeerNameStore>(defaults);
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
    mesh_test::TraceCapture trace;
    std::shared_ptr<ReachabilityUpkeep> upkeep;

    explicit Rig(const std::string& selfID = "M", bool withManager = true) {
        std::weak_ptr<ReachabilitySessionManager> weakManager;
        if (withManager)
            weakManager = manager;
        upkeep = ReachabilityUpkeep::make(
            ReachabilityUpkeep::Config{selfID, queues.mainQueue(), queues.clock(), endpoints, names}, host,
            weakManager);
        startDate = upkeep->currentDate();
    }
    // The wall-clock date when the rig was built.
    double start() const { return startDate; }
    double startDate = 0;
    // Remembers a dialable address for the Mac, recorded ageSeconds before the start.
    void remember(const std::string& id, const std::string& address, uint16_t port, double ageSeconds = 0) {
        endpoints->record(id, address, port, ProfileInstant{start() - ageSeconds});
    }
    std::vector<std::string> connectTrace() const { return trace.messages("connect"); }
};

}  // namespace reachability_test
