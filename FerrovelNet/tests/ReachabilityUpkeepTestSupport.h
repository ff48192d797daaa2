/*
 * Lets a test play both neighbours of the engine: it sets fields on the host and the manager,
 * moves the manual clock, calls the engine and reads back what it asked for. Rig builds the parts
 * and joins them. Host and manager write to one shared journal, so the order of calls across the
 * two can be checked, while the manager's own list leaves the host's entries out. Answers change
 * only when a test changes them: a recorded dial does not alter a status.
 */
#pragma once
// A rig for the reachability upkeep: a host that publishes what the test sets and records what it is
// told, a session manager that answers from a script and records every dial it is asked for (it never
// opens a connection), the two peer memories over an in-memory defaults database, the manual queues and
// clock, and a capture of the "connect" trace.
#include <functional>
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

// What the host and the manager were asked to do, in one order ("feed selfInitiatedTeardown Z").
using Journal = std::shared_ptr<std::vector<std::string>>;

// Kinds without a case of their own come out as "other", so a test that must tell such an event
// apart in the journal needs a case added here.
inline const char* wakeEventName(WakePolicyEvent::Kind kind) {
    switch (kind) {
        case WakePolicyEvent::Kind::peerBecameUnresponsive:
            return "peerBecameUnresponsive";
        case WakePolicyEvent::Kind::peerBecameResponsive:
            return "peerBecameResponsive";
        case WakePolicyEvent::Kind::selfInitiatedTeardown:
            return "selfInitiatedTeardown";
        case WakePolicyEvent::Kind::networkPathSatisfied:
            return "networkPathSatisfied";
        default:
            return "other";
    }
}

// Queries return the public fields as they stand, and notifications end up in the journal or in a
// counter. The counted ones leave no journal entry, so their order relative to other calls cannot
// be checked.
class RecordingHost final : public ReachabilityHost {
public:
    explicit RecordingHost(Journal journal) : journal_(std::move(journal)) {}

    std::vector<PinnedPeer> paired;
    std::vector<DiscoveredPeer> discovered;
    std::map<std::string, PeerStatus> statuses;
    bool gateOpen = false;
    size_t willChangeCount = 0;
    size_t didChangeCount = 0;
    size_t activityReports = 0;
    // Set by Rig after the engine is built, since the engine needs the host first. Being weak, it
    // does not keep the engine alive.
    std::weak_ptr<ReachabilityUpkeep> upkeep;  // read back as the model does while reconciling

    std::vector<PinnedPeer> pairedPeers() const override { return paired; }
    std::vector<DiscoveredPeer> discoveredPeers() const override { return discovered; }
    std::map<std::string, PeerStatus> peerStatuses() const override { return statuses; }
    void reachabilityWillChange() override { ++willChangeCount; }
    void reachabilityDidChange() override { ++didChangeCount; }
    // The text carries both arguments, so an expected name such as "Name of B (Pinned B)" shows
    // that the ID and the pinned name both came through.
    std::string macName(const std::string& id, const std::string& pinnedName) const override {
        return "Name of " + id + " (" + pinnedName + ")";
    }
    // Looks among the paired Macs only; a Mac that is merely discovered is "Unknown Mac X" here,
    // whatever name it advertises.
    std::string macName(const std::string& id) const override {
        for (const PinnedPeer& peer : paired)
            if (peer.machineID == id)
                return macName(id, peer.deviceName);
        return "Unknown Mac " + id;
    }
    void feedWakePolicy(const WakePolicyEvent& event) override {
        journal_->push_back(std::string("feed ") + wakeEventName(event.kind) + " " + event.peerID);
    }
    // Calls back into the engine while the engine is calling the host, so the entry shows the
    // unresponsive set as it stands at that moment, such as "A,B". Nothing follows the equals sign
    // when the set is empty or the engine is gone.
    void reconcileMeshEdges() override {
        std::string ids;
        if (const auto engine = upkeep.lock()) {
            for (const std::string& id : engine->wakeUnresponsivePeers())
                ids += (ids.empty() ? "" : ",") + id;
        }
        journal_->push_back("reconcile wake-unresponsive=" + ids);
    }
    void refreshOfflineWakeSeams() override { journal_->push_back("refreshOfflineWakeSeams"); }
    void reportControlSessionActivity() override { ++activityReports; }
    bool postResumeWakeDisplayGateOpen() const override { return gateOpen; }
    void wakeAttemptPeerReady(const std::string& id) override {
        journal_->push_back("wakeAttemptPeerReady " + id);
    }
    void autoDialPairedPeers() override {
        // The entry is written before the hook runs, so anything the hook causes follows it in the
        // journal. The check is needed because calling an empty std::function throws.
        journal_->push_back("autoDialPairedPeers");
        if (onAutoDial)
            onAutoDial();
    }
    void wakePeerReappeared(const std::string& id) override {
        journal_->push_back("wakePeerReappeared " + id);
    }
    bool localNetworkDenied() const override { return denied; }
    bool denied = false;
    std::optional<std::string> discoveryUnavailable() const override { return unavailable; }
    std::optional<std::string> unavailable;
    Machine localMachine() const override {
        ++localMachineReads;
        return machine;
    }
    bool inputSharingPaused() const override { return paused; }
    bool crossingEngineActive() const override { return crossingEngine; }
    std::string fallbackMacLabel(const std::string& id) const override {
        const auto found = fallbackLabels.find(id);
        return found == fallbackLabels.end() ? "Fallback " + id : found->second;
    }
    Machine machine;  // this Mac, as localMachine() reads it
    // Mutable because localMachine() is const yet has to count its reads.
    mutable size_t localMachineReads = 0;
    bool paused = false;
    bool crossingEngine = false;
    std::map<std::string, std::string> fallbackLabels;  // else "Fallback <id>"
    std::function<void()> onAutoDial;  // runs inside the auto-dial, to look at the engine mid-reconciliation

    // Appends to the Macs already paired and leaves the fingerprint at its default. A test that
    // cares about the pin fills `paired` itself.
    void pair(const std::vector<std::string>& machineIDs) {
        for (const std::string& id : machineIDs)
            paired.push_back(PinnedPeer{id, {}, "Pinned " + id});
    }
    // An empty status removes the entry, so the Mac has no published status at all.
    void setStatus(const std::string& id, std::optional<PeerStatus> status) {
        if (status)
            statuses[id] = *status;
        else
            statuses.erase(id);
    }
    // Makes discovery see the Mac at a service endpoint with a direct endpoint.
    void discover(const std::string& id, const std::string& name = "") {
        // Every Mac gets the same direct endpoint, so in a recorded dial the service name, such as
        // svc-C, is what tells them apart. Calling this twice for one Mac lists it twice.
        discovered.push_back(DiscoveredPeer{DiscoveryTXT::serviceInstanceName(id), name,
                                            NetworkEndpoint::service("svc-" + id, "_ferrovel._tcp"),
                                            NetworkEndpoint::hostPort("10.1.0.9", 7001)});
    }

private:
    Journal journal_;
};

// Questions are answered from the fields without leaving a trace; requests to act are recorded.
// For the sets and maps, a Mac that is not listed gives the quiet answer: no, no status or
// placement, or a healthy outcome.
class ScriptedManager final : public ReachabilitySessionManager {
public:
    explicit ScriptedManager(Journal journal) : journal_(std::move(journal)) {}

    // Empty means no sleep was announced. A set value does not grow with the clock; the test has
    // to change or reset it.
    std::optional<double> sleepAnnouncementAge;
    std::set<std::string> dialedUsRecently;
    std::set<std::string> backoff;
    std::set<std::string> dialInFlight;
    std::set<std::string> pairing;  // Macs whose session is still pairing
    std::map<std::string, PeerStatus> local;
    std::map<std::string, uint64_t> quietNanos;  // how long each session has heard nothing
    std::set<std::string> notAnswering;  // Macs whose trouble outcome says they no longer have us paired
    std::map<std::string, LayoutPlacement> placements;
    MeshReachability::Verdict verdict = MeshReachability::Verdict::reachable;
    MeshArrangementCoordinator::ReachabilityFix fix;
    bool acceptSeats = true;
    // What it was asked to do, in order ("connect B 10.0.0.2:5000 direct=none").
    std::vector<std::string> calls;

    std::optional<double> localSleepAnnouncementAgeSeconds() override { return sleepAnnouncementAge; }
    bool peerHasRecentlyDialedUs(const std::string& id) override { return dialedUsRecently.contains(id); }
    void connect(const std::string& id, const NetworkEndpoint& control,
                 const std::optional<NetworkEndpoint>& direct) override {
        record("connect " + id + " " + control.description() +
               " direct=" + (direct ? direct->description() : "none"));
    }
    void disconnect(const std::string& id) override { record("disconnect " + id); }
    std::optional<PeerStatus> localStatus(const std::string& id) override {
        const auto found = local.find(id);
        return found == local.end() ? std::nullopt : std::optional(found->second);
    }
    void reconnectRediscovered(const std::string& id, const NetworkEndpoint& control,
                               const std::optional<NetworkEndpoint>& direct) override {
        // Differs from connect's entry only in the first word, which lets a test tell a redial
        // from a first dial to the same endpoints.
        record("reconnectRediscovered " + id + " " + control.description() +
               " direct=" + (direct ? direct->description() : "none"));
    }
    // A silence exactly as long as the limit already counts as unresponsive; a Mac without an
    // entry does not, even with a limit of zero.
    bool isSessionUnresponsive(const std::string& id, uint64_t olderThanNanos) override {
        const auto found = quietNanos.find(id);
        return found != quietNanos.end() && found->second >= olderThanNanos;
    }
    bool controlDialInFlight(const std::string& id) override { return dialInFlight.contains(id); }
    bool autoDialSuppressedByOneWayPin(const std::string& id) override { return backoff.contains(id); }
    bool pairingUnderWay(const std::string& id) override { return pairing.contains(id); }
    void sendWakeDisplay(const std::string& id) override { record("sendWakeDisplay " + id); }
    void publishLocalWakeEndpoints() override { record("publishLocalWakeEndpoints"); }
    std::optional<LayoutPlacement> currentPlacement(const std::string& id) override {
        const auto found = placements.find(id);
        return found == placements.end() ? std::nullopt : std::optional(found->second);
    }
    MeshReachability::Verdict meshReachabilityVerdict() override { return verdict; }
    MeshArrangementCoordinator::ReachabilityFix fixMeshLayoutForReachability() override {
        record("fixMeshLayoutForReachability");
        return fix;
    }
    bool commitMeshSeat(const ScreenID& screen, Point point) override {
        // The cast drops the fraction toward zero, so 10.9,-3.7 is recorded as "10,-3". The
        // request is recorded even when acceptSeats makes the answer false.
        record("commitMeshSeat " + screen.uuid + " " + std::to_string(static_cast<int>(point.x)) + "," +
               std::to_string(static_cast<int>(point.y)));
        return acceptSeats;
    }
    OneWayPinDetector::Outcome troubleOutcome(const std::string& id) override {
        return notAnswering.contains(id) ? OneWayPinDetector::Outcome::peerDoesNotHaveUsPaired
                                         : OneWayPinDetector::Outcome::healthy;
    }

private:
    void record(std::string call) {
        // The copy has to come before the move, which may leave `call` empty.
        calls.push_back(call);
        journal_->push_back(std::move(call));
    }
    Journal journal_;
};

// Members are initialised in the order they are declared, so the defaults store must stay above
// the two memories that share it, and the journal above the host and manager. Destruction runs in
// reverse: the rig lets go of the engine before the queues, clock and collaborators it was built
// with.
struct Rig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<testsupport::RecordingDefaultsStore> defaults =
        std::make_shared<testsupport::RecordingDefaultsStore>();
    std::shared_ptr<LastKnownPeerEndpointStore> endpoints =
        std::make_shared<LastKnownPeerEndpointStore>(defaults);
    std::shared_ptr<LastAdvertisedPeerNameStore> names =
        std::make_shared<LastAdvertisedPeerNameStore>(defaults);
    Journal journal = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(journal);
    std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>(journal);
    mesh_test::TraceCapture trace;
    std::shared_ptr<ReachabilityUpkeep> upkeep;

    // Without a manager the engine gets an empty weak pointer, but the scripted manager still
    // exists, so a test can set it up and check that nothing reached it. With one, the rig's
    // shared pointer is what keeps it alive.
    explicit Rig(const std::string& selfID = "M", bool withManager = true) {
        std::weak_ptr<ReachabilitySessionManager> weakManager;
        if (withManager)
            weakManager = manager;
        upkeep = ReachabilityUpkeep::make(
            ReachabilityUpkeep::Config{selfID, queues.mainQueue(), queues.clock(), endpoints, names}, host,
            weakManager);
        host->upkeep = upkeep;
        // Read once, so start() stays put while the engine's currentDate moves on with the clock.
        startDate = upkeep->currentDate();
    }
    // The wall-clock date when the rig was built.
    double start() const { return startDate; }
    double startDate = 0;
    // Remembers a dialable address for the Mac, recorded ageSeconds before the start.
    void remember(const std::string& id, const std::string& address, uint16_t port, double ageSeconds = 0) {
        // The age counts back from the rig's start, not from the present. An address remembered
        // 735 s into a test with the default age is therefore already 735 s old when it is stored.
        endpoints->record(id, address, port, ProfileInstant{start() - ageSeconds});
    }
    // Gives the "connect" messages only; those of another category, such as "pair", are read
    // through `trace` directly.
    std::vector<std::string> connectTrace() const { return trace.messages("connect"); }
};

}  // namespace reachability_test
