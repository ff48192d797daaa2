/*
 * Drives the payload host through whole drag gestures, on the Mac a drag starts from and on the
 * Mac that shows its ghost, with time and queues under the test's control. HostRig wires the host
 * to scripted doubles for the seam, the ghost, the vault and bulk sending, and turns its callbacks
 * into a list of strings. A test starts a step, completes the held work by hand, runs or advances
 * the manual queue, and then compares events, recorded calls, trace lines and session state. The
 * order of those strings is part of what is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"
#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"
#include "FerrovelApp/SeamCaptureAdapter/AppKitSeamCaptureError.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelApp/tests/GhostDragDouble.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
namespace fs = std::filesystem;
namespace rigs = ferrovel::representation_rigs;
using Update = DestinationDragPreloadUpdate;
using Record = DragHandoffRecord;
using drag_doubles::CountingDragIDs;
using drag_doubles::RecordingDragTransport;

namespace {

const MachineID hereMac{"here-mac"};
const MachineID peerMac{"peer-mac"};
// The second number is the low half, which the probed event prints: "probed 7" means this gesture.
const DragSessionID gesture{0x4E44, 7};

// The rig's session, generation and source are overwritten so that the manifest belongs to this
// gesture. The default source is this Mac, as a probe requires; tests that host a ghost pass
// peerMac instead.
DragManifest manifestWith(std::vector<DragRepresentationDescriptor> representations, uint64_t generation = 1,
                          MachineID source = hereMac) {
    DragManifest manifest = rigs::manifestOf(std::move(representations));
    manifest.sessionID = gesture;
    manifest.generation = generation;
    manifest.sourceMachineID = std::move(source);
    return manifest;
}

// Size and digest are taken from the bytes, so the declaration agrees with them as long as the
// same bytes are stored later.
DragRepresentationDescriptor valueOf(uint32_t id, const Bytes& bytes) {
    return rigs::descriptor(id, DragStorageClass::boundedValue, bytes.size(), rigs::digestOf(bytes));
}

// Declares no digest, and a size only if one is given. A missing size matters to the capture test,
// which compares sizes with those of the probe.
DragRepresentationDescriptor hostDirectFile(uint32_t id, std::optional<uint64_t> declared) {
    auto d = rigs::descriptor(id, DragStorageClass::directFile, declared);
    d.uti = "public.jpeg";
    return d;
}

// The seam capture as a script: the probe answers `probed` (or throws `probeError`), a capture waits
// for the test to complete it.
class ScriptedSeamCapture final : public SeamCaptureAdapting {
public:
    // Must be set before a probe that is not told to throw, because probe dereferences it without
    // a check.
    std::optional<DragManifest> probed;
    std::exception_ptr probeError;
    std::vector<std::string> calls;
    // Holds one completion at a time, so a second capture before completeCapture replaces the
    // first.
    SeamCaptureCompletion pendingCapture;

    DragManifest probe(const DragSessionID&, uint64_t generation, const MachineID&) override {
        // Recorded before the possible throw, so a failed probe still shows up in the list of
        // calls.
        calls.push_back("probe(" + std::to_string(generation) + ")");
        if (probeError)
            std::rethrow_exception(probeError);
        return *probed;
    }
    void capture(const DragSessionID&, uint64_t generation, std::shared_ptr<CancellationToken>,
                 SeamCaptureCompletion completion) override {
        calls.push_back("capture(" + std::to_string(generation) + ")");
        pendingCapture = std::move(completion);
    }
    void cancel(const DragSessionID&) override { calls.push_back("cancel"); }
    void setEntryWaitOverride(std::optional<uint64_t> nanos) override {
        calls.push_back("entryWait(" + std::to_string(nanos.value_or(0)) + ")");
    }
    void completeCapture(DragManifest manifest, std::exception_ptr error = nullptr) {
        // Moved out of the member before it runs, so a capture started from inside the completion
        // can store its own without disturbing the one being called.
        auto completion = std::move(pendingCapture);
        completion(std::move(manifest), error);
    }
};

// A ghost that records its steps; prepare and activate throw when told.
class ScriptedGhost final : public GhostDragDouble {
public:
    std::vector<std::string> calls;
    std::exception_ptr prepareError, activateError;
    std::optional<DragManifest> prepared;

    void prepare(const DragManifest& manifest) override {
        // As in activate, the call is recorded before the error is thrown. A failed launch
        // therefore lists the step it failed in, while prepared stays empty when prepare throws.
        calls.push_back("prepare(" + std::to_string(manifest.generation) + ")");
        if (prepareError)
            std::rethrow_exception(prepareError);
        prepared = manifest;
    }
    void activate(const DragManifest& manifest) override {
        calls.push_back("activate(" + std::to_string(manifest.generation) + ")");
        if (activateError)
            std::rethrow_exception(activateError);
    }
    // Keeps only the x coordinate, cut to a whole number: a launch at {40, 2} reads "launch(40)".
    void launch(Point at) override { calls.push_back("launch(" + std::to_string(int(at.x)) + ")"); }
    void end(const DragSessionID&, uint64_t generation, bool) override {
        calls.push_back("end(" + std::to_string(generation) + ")");
    }
};

// Makes a scripted ghost over a real representation session and registry per call, staging into a
// temporary home.
class ManualProxyFactory final : public RemoteDragProxyFactory {
public:
    // The queue factory is held by reference and must outlive this object; HostRig declares it
    // earlier for that reason.
    ManualProxyFactory(platform::ManualDispatchQueueFactory& dispatch, std::shared_ptr<DragDeadlineScheduling> scheduler,
                       fs::path home)
        : dispatch_(dispatch), scheduler_(std::move(scheduler)), home_(std::move(home)) {}

    std::vector<std::shared_ptr<ScriptedGhost>> ghosts;
    std::vector<std::shared_ptr<DestinationDragRepresentationSession>> sessions;
    std::vector<std::string> notes;
    std::exception_ptr makeError;
    // Runs on each new ghost before the host receives it, which is the last moment to plant an
    // error for prepare or activate.
    std::function<void(ScriptedGhost&)> shapeGhost;

    Made makeProxy(const DragManifest& manifest, const std::string& source,
                   DragRepresentationRequestHandler requestHandler) override {
        // Thrown before anything is created, so a failed make leaves ghosts and sessions empty.
        if (makeError)
            std::rethrow_exception(makeError);
        fs::create_directories(home_ / "Received");
        auto cache = DragRepresentationCache::make();
        auto staged = DragStagedFileStore::make(manifest.sessionID, probe_, home_ / "Received", home_ / "CrossedDrops",
                                                files_);
        // The registry and the session below share this one cache and work from the same manifest.
        // Giving them separate caches would cut the session off from what the registry puts there.
        auto registry = DragRepresentationProviderRegistry::make(
            {manifest, cache, std::make_shared<CountingDragIDs>(), bulk_, MachineID{source}, scheduler_, files_});
        auto session = DestinationDragRepresentationSession::make(
            {manifest, cache, registry, staged, nullptr, probe_, files_, runner_, clock_});
        // Handlers, ghosts and sessions are appended once per successful call, so the same index
        // in the three lists belongs to the same proxy.
        requestHandlers.push_back(std::move(requestHandler));
        auto ghost = std::make_shared<ScriptedGhost>();
        if (shapeGhost)
            shapeGhost(*ghost);
        ghosts.push_back(ghost);
        sessions.push_back(session);
        return {ghost, session};
    }
    void noteDropAccepted(const DragSessionID&) override { notes.push_back("accepted"); }
    void noteDropAbandoned(const DragSessionID&) override { notes.push_back("abandoned"); }

    std::vector<DragRepresentationRequestHandler> requestHandlers;

private:
    platform::ManualDispatchQueueFactory& dispatch_;
    std::shared_ptr<DragDeadlineScheduling> scheduler_;
    fs::path home_;
    std::shared_ptr<DragHostAccessProbe> probe_ = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files_ = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner_ = std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    // This initialiser uses dispatch_, and members are initialised in the order they are declared,
    // so bulk_ has to stay below dispatch_. The closure takes its own copy of the clock pointer,
    // so it reads the same manual time as the queues.
    std::shared_ptr<DragBulkReceiveRegistry> bulk_ = DragBulkReceiveRegistry::make(
        16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
        [clock = dispatch_.manualClock()] { return clock->uptimeNanos(); }, dispatch_);
};

// The in-memory store behind a journal of the session ends; its lease answers can be held back.
class JournalVault final : public DragPayloadStoring {
public:
    explicit JournalVault(std::shared_ptr<InMemoryDragPayloadStore> store) : store(std::move(store)) {}
    std::shared_ptr<InMemoryDragPayloadStore> store;
    std::vector<std::string> calls;
    // A request made while this is set is journaled and its completion is dropped, so no answer
    // comes even after the flag is cleared. That is how the lease timeout is provoked.
    bool holdLeases = false;
    // Changes each lease the store issues before the host sees it.
    std::function<void(DragPayloadLease&)> shapeLease;

    // Passed on without a journal entry, as fileURL is, so calls lists leases and session ends and
    // nothing else.
    void currentManifest(DragManifest manifest, std::shared_ptr<platform::DispatchQueue> reply,
                         DragStoreCompletion<DragManifest> completion) override {
        store->currentManifest(std::move(manifest), std::move(reply), std::move(completion));
    }
    void issueLease(DragRepresentationRequest request, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreCompletion<DragPayloadLease> completion) override {
        calls.push_back("issueLease(" + std::to_string(request.requestID.rawValue) + ")");
        if (holdLeases)
            return;
        if (shapeLease)
            completion = [shape = shapeLease, completion](DragPayloadLease lease, std::exception_ptr error) {
                if (!error)
                    shape(lease);
                completion(std::move(lease), error);
            };
        store->issueLease(std::move(request), std::move(reply), std::move(completion));
    }
    void fileURL(DragSessionID sessionID, uint64_t token, std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<fs::path> completion) override {
        store->fileURL(sessionID, token, std::move(reply), std::move(completion));
    }
    void dropSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                     DragStoreDone completion) override {
        calls.push_back("dropSession");
        store->dropSession(sessionID, std::move(reply), std::move(completion));
    }
    void endSession(DragSessionID sessionID, std::shared_ptr<platform::DispatchQueue> reply,
                    DragStoreDone completion) override {
        calls.push_back("endSession");
        store->endSession(sessionID, std::move(reply), std::move(completion));
    }
};

// Bulk sends that wait for the test; transfer IDs from 100, or none when `noTransferIDs`.
class HeldBulk final : public DragBulkTransporting {
public:
    // Keeps both callbacks, so the test decides when bytes move and when the transfer ends.
    // Nothing is sent, and the lease's source is not opened.
    struct Send {
        DragPayloadLease lease;
        uint64_t transferID;
        std::string peer;
        Progress progress;
        Completion completion;
    };
    std::vector<Send> sends;
    std::vector<uint64_t> cancelled;
    std::vector<std::string> cancelledPeers;
    bool noTransferIDs = false;

    std::optional<uint64_t> allocateTransferID(const std::string&) override {
        if (noTransferIDs)
            return std::nullopt;
        return next_++;
    }
    void send(const DragPayloadLease& lease, uint64_t transferID, const std::string& peer, Progress onProgress,
              Completion completion) override {
        sends.push_back({lease, transferID, peer, std::move(onProgress), std::move(completion)});
    }
    // Records the request and nothing more: the held completion is not called, so a test that
    // wants the transfer to end must call it.
    void cancel(uint64_t transferID, const std::string& peer) override {
        cancelled.push_back(transferID);
        cancelledPeers.push_back(peer);
    }

private:
    uint64_t next_ = 100;
};

class RecordingProgress final : public DragProgressReporting {
public:
    std::vector<std::string> reports;  // "<transfer> <name> <delivered>/<total>"
    void report(const DragSessionID&, uint64_t transferID, const std::string& name, uint64_t delivered,
                uint64_t total) override {
        reports.push_back(std::to_string(transferID) + " " + name + " " + std::to_string(delivered) + "/" +
                          std::to_string(total));
    }
};

// Member order matters here. The temporary folder and the manual dispatch come first because the
// scheduler, factory and store are built from them, and members are destroyed in reverse order, so
// those two go last.
struct HostRig {
    testsupport::TemporaryFolder temporary{"ferrovel-payload-host"};
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<DispatchDragDeadlineScheduler> scheduler = std::make_shared<DispatchDragDeadlineScheduler>(dispatch);
    std::shared_ptr<ManualIdleVaultClock> clock = std::make_shared<ManualIdleVaultClock>(5);
    std::shared_ptr<ScriptedSeamCapture> seam = std::make_shared<ScriptedSeamCapture>();
    std::shared_ptr<ManualProxyFactory> factory =
        std::make_shared<ManualProxyFactory>(dispatch, scheduler, temporary.path());
    std::shared_ptr<InMemoryDragPayloadStore> store = InMemoryDragPayloadStore::make(clock, dispatch);
    // The host talks to this journal, while storeCapture writes straight to the store behind it.
    // What a test sets up therefore does not appear in the vault's calls.
    std::shared_ptr<JournalVault> vault = std::make_shared<JournalVault>(store);
    std::shared_ptr<RecordingDragTransport> transport = std::make_shared<RecordingDragTransport>(hereMac);
    std::shared_ptr<HeldBulk> bulk = std::make_shared<HeldBulk>();
    std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
    std::shared_ptr<DragPayloadHost> host;
    std::vector<std::string> events;
    TraceCapture trace;

    HostRig() {
        // The dispatch is a member of the rig, so the host gets a shared pointer whose deleter
        // does nothing. An ordinary shared_ptr would try to delete memory that the rig owns.
        host = DragPayloadHost::make({hereMac, clock, std::make_shared<CountingDragIDs>(), seam, factory, vault,
                                      transport, bulk, scheduler, progress, nullptr, 
                                      std::shared_ptr<platform::DispatchQueueFactory>(&dispatch, [](auto*) {})});
        const auto text = [](const DragSessionID& id) { return std::to_string(id.low); };
        host->setOnProbed([this, text](const DragSessionID& id, const DragManifest&) { events.push_back("probed " + text(id)); });
        // Cancel reasons are written as their enum numbers, here and in the callbacks below.
        // Reordering DragCancelReason would change the expected strings, such as "probeFailed 4".
        host->setOnProbeFailed([this](const DragSessionID&, DragCancelReason r) {
            events.push_back("probeFailed " + std::to_string(int(r)));
        });
        host->setOnCaptured([this](const DragSessionID&, const DragManifest& m) {
            events.push_back("captured " + std::to_string(m.generation));
        });
        host->setOnCaptureFailed([this](const DragSessionID&, DragCancelReason r) {
            events.push_back("captureFailed " + std::to_string(int(r)));
        });
        host->setOnGhostReady([this](const DragSessionID&, uint64_t g) { events.push_back("ghostReady " + std::to_string(g)); });
        host->setOnGhostLaunchFailed([this](const DragSessionID&, uint64_t g, DragCancelReason r) {
            events.push_back("launchFailed " + std::to_string(g) + " " + std::to_string(int(r)));
        });
        // The event gains " at" only when a cursor came with the end, so "ghostEnded 2 copy at"
        // stands for a copy with a known position.
        host->setOnGhostEnded([this](const DragSessionID&, uint64_t g, DragOperation op, std::optional<Point> cursor) {
            events.push_back("ghostEnded " + std::to_string(g) + (op == DragOperation::copy ? " copy" : " none") +
                             (cursor ? " at" : ""));
        });
        host->setOnDrainFinished([this](const DragSessionID&) { events.push_back("drainFinished"); });
        host->setOnPayloadFailed([this](const DragSessionID&, uint64_t g, DragCancelReason r) {
            events.push_back("payloadFailed " + std::to_string(g) + " " + std::to_string(int(r)));
        });
        host->setOnLocalGhostHostingChanged([this](bool hosting) { events.push_back(hosting ? "hosting" : "notHosting"); });
        // Runs whatever the set-up has queued, so each test starts from an idle queue.
        dispatch.runUntilIdle();
    }
    ~HostRig() {
        // The callbacks write to events, which is declared after host and so is destroyed before
        // it. Retiring the gestures here, while all members are alive, gives any last callback a
        // valid place to write.
        host->retireAll();
        scheduler->cancelAll();
    }

    // Looks for the text anywhere in a line and accepts a match in any line, so it shows that
    // something was traced but not how often.
    bool traced(const std::string& text) const {
        const auto lines = trace.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    // Stores the manifest's values in the in-memory store, as a capture would.
    void storeCapture(const DragManifest& manifest, std::map<uint32_t, Bytes> values) {
        InMemoryDragPayloadStore::Providers providers;
        for (const auto& item : manifest.items)
            for (const auto& r : item.representations) {
                // A representation without an entry is stored as zero bytes instead of failing.
                // Values are looked up by representation ID alone, so two items that both use ID 1
                // get the same bytes.
                const Bytes bytes = values.contains(r.id.rawValue) ? values[r.id.rawValue] : Bytes{};
                providers[{manifest.sessionID, item.itemID, r.id}] = {[bytes] { return bytes; }};
            }
        // The result of the store's capture is ignored. Running the queue below finishes it before
        // this helper returns, so a lease asked for next finds the data.
        store->capture(manifest, providers, dispatch.mainQueue(), [](DragManifest, std::exception_ptr) {});
        dispatch.runUntilIdle();
    }
    // The item is fixed to the rig's own itemID, so a request can choose its representation but
    // not another item.
    Record::RepresentationRequest request(uint64_t id, uint32_t representation, uint64_t generation = 1) const {
        return {gesture, generation, DragProviderRequestID{id}, rigs::itemID, DragRepresentationID{representation}};
    }
    void ask(uint64_t id, uint32_t representation, const MachineID& from = peerMac, uint64_t generation = 1) {
        // Enters the host the way a peer's record would. The queue is then run until idle, so
        // answers that need no further time or completion are there when ask returns.
        host->handle({request(id, representation, generation)}, from);
        dispatch.runUntilIdle();
    }
    // What was sent to peers, as "<kind> <request>" lines.
    std::vector<std::string> answers() const {
        std::vector<std::string> out;
        for (const auto& sent : transport->results()) {
            std::string line = traceLabel(sent.record.kind());
            std::visit(
                [&](const auto& value) {
                    // Record types differ in their fields. Those without a requestID are listed by
                    // their kind alone; the check is made at compile time for each type in the
                    // variant.
                    if constexpr (requires { value.requestID; })
                        line += " " + std::to_string(value.requestID.rawValue);
                },
                sent.record.value);
            out.push_back(line);
        }
        return out;
    }
};

// MARK: - Probe and capture

TEST(DragPayloadHostProbe, AManifestOfAnotherShapeOrAThrowingProbeIsRefusedAndTheSeamCancelled) {
    const Bytes text = rigs::bytesOf("hi");
    const struct {
        const char* name;
        std::function<void(DragManifest&)> shape;
        bool throws;
        const char* trace;
    } cases[] = {
        {"generation 2", [](DragManifest& m) { m.generation = 2; }, false, "probe rejected reason=manifestShape"},
        {"another gesture", [](DragManifest& m) { m.sessionID.low += 1; }, false, "probe rejected reason=manifestShape"},
        {"another source", [](DragManifest& m) { m.sourceMachineID = peerMac; }, false,
         "probe rejected reason=manifestShape"},
        {"invalid", [](DragManifest& m) { m.items.clear(); }, false, "probe rejected reason=manifestShape"},
        {"throws", nullptr, true, "probe failed category=probe reason=seamCapture.promiseNotReady"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        DragManifest manifest = manifestWith({valueOf(1, text)});
        if (c.shape)
            c.shape(manifest);
        // Set in the throwing row too, where the double throws before it looks at the manifest.
        rig.seam->probed = manifest;
        if (c.throws)
            rig.seam->probeError =
                std::make_exception_ptr(AppKitSeamCaptureError(AppKitSeamCaptureError::Kind::promiseNotReady));
        rig.host->probe(gesture);
        EXPECT_TRUE(rig.traced(c.trace));
        // The host asks for generation 1 itself, so a manifest that answers with generation 2 does
        // not match the question. Cancel comes second because the seam may already hold state for
        // the gesture.
        EXPECT_EQ(rig.seam->calls, (std::vector<std::string>{"probe(1)", "cancel"}));
        EXPECT_EQ(rig.events, (std::vector<std::string>{"probeFailed 4"}));
        EXPECT_TRUE(rig.host->sessions().empty());
    }
}

TEST(DragPayloadHostProbe, ASecondProbeReplacesOnlyTheManifest) {
    HostRig rig;
    rig.seam->probed = manifestWith({valueOf(1, rigs::bytesOf("one"))});
    rig.host->probe(gesture);
    // Sent between the two probes to show that the replacement keeps what the session has
    // gathered.
    rig.ask(5, 1);  // parked until the capture
    rig.seam->probed = manifestWith({valueOf(1, rigs::bytesOf("two")), valueOf(2, rigs::bytesOf("x"))});
    rig.host->probe(gesture);
    const auto& s = rig.host->sessions().at(gesture);
    // The session now holds the two-value manifest, yet the request parked under the first one is
    // still there and the source role is unchanged.
    EXPECT_EQ(s.manifest, *rig.seam->probed);
    EXPECT_EQ(s.parkedRequests.size(), 1u);
    EXPECT_TRUE(s.role.contains(DragPayloadHost::PayloadSession::Role::source));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"probed 7", "probed 7"}));
}

TEST(DragPayloadHostCapture, ACaptureThatOutlivesItsGestureIsHandedBackWithoutACallback) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))});
    rig.seam->probed = manifest;
    rig.host->probe(gesture);
    rig.host->capture(gesture, 1);
    EXPECT_EQ(rig.host->inflightWorkCount(), 1u);
    // Forgets the gesture while its capture is still out. The seam's completion stays pending, so
    // the result will arrive with no session to take it.
    rig.host->forget(gesture);
    rig.storeCapture(manifest, {{1, rigs::bytesOf("v")}});
    // The journals are emptied here, so what they hold afterwards was caused by the late
    // completion and not by forget.
    rig.seam->calls.clear();
    rig.vault->calls.clear();
    rig.seam->completeCapture(manifest);
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.seam->calls, (std::vector<std::string>{"cancel"}));
    // The capture has already put data in the vault. Without this endSession nobody would release
    // it, since the session that would have done so is gone.
    EXPECT_EQ(rig.vault->calls, (std::vector<std::string>{"endSession"}));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"probed 7"}));
    // The work counted at the capture is finished even though its result was not wanted.
    EXPECT_EQ(rig.host->inflightWorkCount(), 0u);
}

TEST(DragPayloadHostCapture, ADirectFileWhoseSizeChangedSinceTheProbeIsRefused) {
    HostRig rig;
    const auto probed = manifestWith({hostDirectFile(1, 1000), hostDirectFile(2, std::nullopt)});
    // The first file grows from 1000 to 1200 bytes, which alone causes the refusal. The second had
    // no size at the probe, so its 77 has nothing to be compared with.
    auto stored = manifestWith({hostDirectFile(1, 1200), hostDirectFile(2, 77)});
    rig.seam->probed = probed;
    rig.host->probe(gesture);
    rig.host->capture(gesture, 1);
    // Index 0 is the probe, so the entry wait of 1.2 seconds is set before the capture itself
    // starts.
    EXPECT_EQ(rig.seam->calls.at(1), "entryWait(1200000000)");
    rig.storeCapture(stored, {});
    rig.seam->completeCapture(stored);
    rig.dispatch.runUntilIdle();
    EXPECT_TRUE(rig.traced("item=1 uti=public.jpeg probed=1000 captured=1200"));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"probed 7", "captureFailed 4"}));

    // The same sizes are accepted; a probed file without a size is not compared.
    HostRig agreeing;
    agreeing.seam->probed = probed;
    agreeing.host->probe(gesture);
    agreeing.host->capture(gesture, 1);
    // Brings the first file back to the probed 1000 and leaves the second at 77. The capture now
    // passes, which shows that the second size was not what blocked it.
    stored.items[0].representations[0].declaredByteCount = 1000;
    agreeing.storeCapture(stored, {});
    agreeing.seam->completeCapture(stored);
    agreeing.dispatch.runUntilIdle();
    EXPECT_EQ(agreeing.events, (std::vector<std::string>{"probed 7", "captured 1"}));
    EXPECT_TRUE(agreeing.host->sessions().at(gesture).vaultEngaged);
}

// MARK: - Ghost

TEST(DragPayloadHostGhost, AHopGenerationOverAnOlderManifestIsUsedEverywhere) {
    HostRig rig;
    const auto manifest = manifestWith({rigs::descriptor(1, DragStorageClass::promisedFile, 5)}, 1, peerMac);
    // The gesture has moved on to generation 3 while the manifest still says 1, as captured.
    rig.host->launchGhost(gesture, 3, manifest, Point{40, 2}, peerMac, peerMac);
    rig.dispatch.runUntilIdle();
    EXPECT_TRUE(rig.traced("hosting gen=3 over a gen=1 capture"));
    ASSERT_EQ(rig.factory->ghosts.size(), 1u);
    const auto& ghost = *rig.factory->ghosts[0];
    // The ghost, the representation session and the request sent to the peer must all carry 3. A
    // part left at 1 would produce reports or requests that do not match the hosted generation,
    // and those are dropped.
    EXPECT_EQ(ghost.prepared->generation, 3u);
    EXPECT_EQ(rig.factory->sessions[0]->manifest().generation, 3u);
    const auto sent = rig.transport->results();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<Record::RepresentationRequest>(sent[0].record.value).generation, 3u);
    EXPECT_EQ(sent[0].to, peerMac);
    EXPECT_EQ(ghost.launchAcknowledgement().policy, DragNativeLaunchAcknowledgementPolicy::nativeLaunch);
    EXPECT_EQ(rig.host->sessions().at(gesture).hostGeneration, 3u);
}

TEST(DragPayloadHostGhost, AReadyPreloadActivatesAndLaunchesAtTheParkedEntry) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))}, 2, peerMac);
    rig.host->launchGhost(gesture, 2, manifest, Point{40, 2}, peerMac, peerMac);
    const auto& ghost = *rig.factory->ghosts.at(0);
    // No queue is run in this test: prepare, activate and launch all happen, in that order, inside
    // launchGhost.
    EXPECT_EQ(ghost.calls, (std::vector<std::string>{"prepare(2)", "activate(2)", "launch(40)"}));
    ghost.onSessionBegan()(gesture, 2);
    // The copy end arrives after the ghost began, so it counts as a real ending and marks the drop
    // as accepted. The proxy is still hosted at this point, which is why no notHosting event
    // follows.
    ghost.onSessionEnded()(gesture, 2, DragOperation::copy, Point{1, 1});
    EXPECT_EQ(rig.events, (std::vector<std::string>{"hosting", "ghostReady 2", "ghostEnded 2 copy at"}));
    EXPECT_TRUE(rig.host->sessions().at(gesture).acceptedDrop);
}

TEST(DragPayloadHostGhost, ReportsOfTheGhostAndFailuresOfItsLaunch) {
    using Proxy = AppKitRemoteDragProxyError;
    const struct {
        const char* name;
        // Runs after a ghost of generation 5 has been launched, so "hosting" is the first event of
        // every row.
        std::function<void(HostRig&)> act;
        std::vector<std::string> events;
        const char* trace;
    } cases[] = {
        {"began for another generation",
         [](HostRig& rig) { rig.factory->ghosts[0]->onSessionBegan()(gesture, 4); },
         {"hosting"},
         "ghost reported gen=4 but this Mac hosts gen=5 — dropped"},
        {"began late, after the drain let the proxy go",
         [](HostRig& rig) {
             // A cancelled gesture is drained at once and lets its proxy go. The report that
             // follows then finds no hosted generation, which the trace prints as "none".
             rig.host->finishHost(gesture, DragGestureOutcome::Cancelled{DragCancelReason::user});
             rig.factory->ghosts[0]->onSessionBegan()(gesture, 4);
         },
         {"hosting", "notHosting", "drainFinished"},
         "ghost reported gen=4 but this Mac hosts gen=none — dropped"},
        {"a copy end before the ghost began",
         [](HostRig& rig) { rig.factory->ghosts[0]->onSessionEnded()(gesture, 5, DragOperation::copy, std::nullopt); },
         {"hosting", "notHosting", "launchFailed 5 5"},
         "ghost ended before AppKit began it — a launch failure, not a terminal"},
        {"a failure after the ghost began",
         [](HostRig& rig) {
             // Once the ghost has begun, losing the peer is a payload failure and no longer a
             // launch failure. payloadFailed comes before ghostEnded, so a listener knows the
             // reason before it hears of the end.
             rig.factory->ghosts[0]->onSessionBegan()(gesture, 5);
             rig.host->peerLost(peerMac);
         },
         {"hosting", "ghostReady 5", "notHosting", "payloadFailed 5 3", "ghostEnded 5 none"},
         "payload died after the ghost committed (gen=5) — ending it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        rig.host->launchGhost(gesture, 5, manifestWith({rigs::descriptor(1, DragStorageClass::promisedFile, 5)}, 5, peerMac),
                              Point{1, 1}, peerMac, peerMac);
        c.act(rig);
        EXPECT_EQ(rig.events, c.events);
        EXPECT_TRUE(rig.traced(c.trace));
    }

    const struct {
        const char* name;
        // Makes one of the three launch steps fail. The trace names the step and the error's
        // failure code.
        std::function<void(ManualProxyFactory&)> shape;
        const char* trace;
    } failures[] = {
        {"make", [](ManualProxyFactory& f) { f.makeError = std::make_exception_ptr(DragManifestValidationError::zeroGeneration()); },
         "proxy.makeProxy failed reason=manifestValidation.zeroGeneration"},
        {"prepare",
         [](ManualProxyFactory& f) {
             f.shapeGhost = [](ScriptedGhost& g) { g.prepareError = std::make_exception_ptr(Proxy(Proxy::Kind::manifestChanged)); };
         },
         "proxy.prepare failed reason=dragProxy.manifestChanged"},
        {"activate",
         [](ManualProxyFactory& f) {
             f.shapeGhost = [](ScriptedGhost& g) {
                 g.activateError = std::make_exception_ptr(Proxy::launchOutOfOrder(DragProxyLaunchPhase::armed));
             };
         },
         "proxy.activate failed reason=dragProxy.launchOutOfOrder(armed)"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        HostRig rig;
        f.shape(*rig.factory);
        rig.host->launchGhost(gesture, 2, manifestWith({valueOf(1, rigs::bytesOf("v"))}, 2, peerMac), Point{1, 1},
                              peerMac, peerMac);
        EXPECT_TRUE(rig.traced(f.trace));
        // Guards the back() below, which is undefined on an empty vector.
        ASSERT_FALSE(rig.events.empty());
        // Only the last event is compared, so a row may report hosting changes before its failure.
        // Generation 2 and the reason are the same whichever step failed.
        EXPECT_EQ(rig.events.back(), "launchFailed 2 5");
        EXPECT_EQ(rig.host->sessions().at(gesture).proxy, nullptr);
        // A failed launch gives up its proxy and tells the factory once that no drop will come.
        EXPECT_EQ(rig.factory->notes, (std::vector<std::string>{"abandoned"}));
    }
}

// Hosting is a state of the whole host and not of a gesture. The first ghost turns it on, the
// second changes nothing, forgetting one leaves the other, and retiring the last one turns it off.
TEST(DragPayloadHostGhost, HostingIsPublishedOncePerChange) {
    HostRig rig;
    const DragSessionID other{0x4E44, 8};
    auto secondOne = manifestWith({valueOf(1, rigs::bytesOf("v"))}, 1, peerMac);
    secondOne.sessionID = other;
    rig.host->launchGhost(gesture, 1, manifestWith({valueOf(1, rigs::bytesOf("v"))}, 1, peerMac), Point{1, 1}, peerMac,
                          peerMac);
    rig.host->launchGhost(other, 1, secondOne, Point{1, 1}, peerMac, peerMac);
    rig.host->forget(gesture);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"hosting"}));
    rig.host->retireGhost(other);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"hosting", "notHosting"}));
}

// MARK: - Terminal outcomes

TEST(DragPayloadHostFinish, AnUndeliveredSourceEndsTheVaultSessionAndAnUnknownGestureReportsOnce) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))});
    rig.host->beginServing(gesture, manifest);
    // A drop with operation none delivered nothing, so the source does not wait for late requests:
    // the vault session ends and the drain is reported without any drain window passing.
    rig.host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::none, std::nullopt});
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.vault->calls, (std::vector<std::string>{"endSession"}));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"drainFinished"}));

    const DragSessionID unknown{1, 1};
    rig.host->finishHost(unknown, DragGestureOutcome::Cancelled{DragCancelReason::user});
    rig.host->finishSource(unknown, DragGestureOutcome::Cancelled{DragCancelReason::user});
    // Finishing both roles of a gesture the host does not know gives one further event, not two.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"drainFinished", "drainFinished"}));
    rig.host->forget(unknown);
    // Forgetting also clears the memory of that report, so the same unknown gesture is reported
    // again, as the third event.
    rig.host->finishSource(unknown, DragGestureOutcome::Cancelled{DragCancelReason::user});
    EXPECT_EQ(rig.events.size(), 3u);
}

// MARK: - Serving

TEST(DragPayloadHostServing, RequestsAreRefusedParkedInlinedOrSentByBulk) {
    // These two sizes lie on either side of the inline limit: 4,012 bytes still fit in a record,
    // and one byte more does not.
    const Bytes small(4012, 0x61), large(4013, 0x62);
    HostRig rig;
    // No session for the gesture.
    rig.ask(1, 1);
    EXPECT_EQ(rig.answers(), (std::vector<std::string>{"representationFailed 1"}));

    // Probed, not captured: three parked for three representations, the fourth refused.
    const auto manifest = manifestWith({valueOf(1, small), valueOf(2, large), hostDirectFile(3, 10)});
    rig.seam->probed = manifest;
    rig.host->probe(gesture);
    // Requests 10, 11 and 12 ask for representations 1, 2 and 3. For 13 the difference is 4, which
    // is past the last one, so it asks for representation 1 again. It is a valid request, refused
    // because of the count of parked ones.
    for (uint64_t id = 10; id <= 13; ++id)
        rig.ask(id, uint32_t(id - 9 > 3 ? 1 : id - 9));
    EXPECT_TRUE(rig.traced("parking req=10 for peer-mac"));
    EXPECT_TRUE(rig.traced("refusing req=13 from peer-mac: 3 already parked for a manifest with 3 representation(s)"));
    EXPECT_EQ(rig.answers().back(), "representationFailed 13");

    // Serving begins: the three go to the vault in arrival order. The bounded values were read at the
    // capture (their leases carry no digest); the file is read when leased, with its digest.
    rig.storeCapture(manifest, {{1, small}, {2, large}, {3, large}});
    // Takes up the parked requests without the peer asking again. Their leases are issued in the
    // order of arrival, so the answers below have a fixed order too.
    rig.host->beginServing(gesture, manifest);
    rig.dispatch.runUntilIdle();
    EXPECT_EQ(rig.vault->calls, (std::vector<std::string>{"issueLease(10)", "issueLease(11)", "issueLease(12)"}));
    // 4,012 bytes inline; a 4,013-byte value without a digest refused; the 4,013-byte file by bulk.
    EXPECT_EQ(rig.answers(), (std::vector<std::string>{"representationFailed 1", "representationFailed 13",
                                                       "representationInline 10", "representationFailed 11",
                                                       "representationBulk 12"}));
    EXPECT_TRUE(rig.traced("cannot serve representation for peer-mac gen=1 req=11: missingDigest"));
    ASSERT_EQ(rig.bulk->sends.size(), 1u);
    EXPECT_EQ(std::get<DragPayloadLease::Memory>(rig.bulk->sends[0].lease.source).bytes, large);
    for (const auto& sent : rig.transport->results()) {
        if (const auto* inlined = std::get_if<Record::RepresentationInline>(&sent.record.value)) {
            EXPECT_EQ(inlined->data, small);
            // The digest is in the record although the lease of a bounded value came without one,
            // so the peer can check the inline bytes.
            EXPECT_EQ(inlined->sha256, rigs::digestOf(small));
        }
        if (const auto* bulk = std::get_if<Record::RepresentationBulk>(&sent.record.value)) {
            // The manifest declared 10 bytes for this file, but 4,013 were stored. The record
            // carries the size of what will really be sent.
            EXPECT_EQ(bulk->totalBytes, large.size());
            EXPECT_EQ(bulk->sha256, rigs::digestOf(large));
            // 100 is the first ID that HeldBulk gives out. The refused request 11 did not use one
            // up.
            EXPECT_EQ(bulk->transferID, 100u);
        }
    }
    // A repeat of an answered request is dropped.
    const size_t before = rig.transport->results().size();
    rig.ask(10, 1);
    EXPECT_TRUE(rig.traced("already answered req=10 for peer-mac in this gesture — dropping the repeat"));
    EXPECT_EQ(rig.transport->results().size(), before);
    // The bulk lease stays until its transfer ends.
    EXPECT_EQ(rig.host->sessions().at(gesture).leases.size(), 1u);
    // A null error means that the transfer succeeded. The lease goes once this has been handled,
    // and releasing it earlier would take the bytes away from a running send.
    rig.bulk->sends[0].completion(nullptr);
    rig.dispatch.runUntilIdle();
    EXPECT_TRUE(rig.host->sessions().at(gesture).leases.empty());
}

TEST(DragPayloadHostServing, ParkedRequestsOfALostPeerAreDropped) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))});
    rig.seam->probed = manifest;
    rig.host->probe(gesture);
    rig.ask(10, 1);
    // Lost before serving begins, so the parked request is dropped and not kept for the vault.
    rig.host->peerLost(peerMac);
    EXPECT_TRUE(rig.traced("dropped 1 parked request(s) for peer-mac: peer lost"));
    rig.storeCapture(manifest, {{1, rigs::bytesOf("v")}});
    rig.host->beginServing(gesture, manifest);
    rig.dispatch.runUntilIdle();
    // No lease is issued for a request whose peer is gone, although its data is stored and ready.
    EXPECT_TRUE(rig.vault->calls.empty());
    EXPECT_TRUE(rig.transport->results().empty());
}

TEST(DragPayloadHostServing, ALeaseUnansweredForOneSecondIsReleasedAndRefused) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))});
    rig.host->beginServing(gesture, manifest);
    // The vault will take the request and not answer. Nothing needs to be stored for this test,
    // because the request does not reach the store.
    rig.vault->holdLeases = true;
    rig.ask(10, 1);
    rig.dispatch.advance(999'000'000);
    EXPECT_TRUE(rig.transport->results().empty());
    // 999 ms plus 1 ms makes exactly one second. Nothing had been sent a millisecond earlier, so
    // the limit is pinned from both sides.
    rig.dispatch.advance(1'000'000);
    EXPECT_EQ(rig.answers(), (std::vector<std::string>{"representationFailed 10"}));
    EXPECT_TRUE(rig.host->sessions().at(gesture).leases.empty());
    // The request counts as finished for this peer. The key is the peer together with the request
    // ID, so the same ID from another peer would be a different request.
    EXPECT_TRUE(rig.host->sessions().at(gesture).finishedServedRequests.contains({peerMac, DragProviderRequestID{10}}));
}

TEST(DragPayloadHostServing, ABulkLeaseWithoutATransferIDIsRefused) {
    HostRig rig;
    // 5,000 bytes is above the inline limit of 4,012, so the answer has to go by bulk and needs a
    // transfer ID.
    const Bytes large(5000, 1);
    const auto manifest = manifestWith({hostDirectFile(1, 5000)});
    rig.storeCapture(manifest, {{1, large}});
    rig.host->beginServing(gesture, manifest);
    rig.bulk->noTransferIDs = true;
    rig.ask(10, 1);
    // Without an ID the peer gets a refusal straight away and is not left waiting for a transfer
    // that cannot start.
    EXPECT_EQ(rig.answers(), (std::vector<std::string>{"representationFailed 10"}));
    EXPECT_TRUE(rig.traced("noTransferIDAvailable"));
}

TEST(DragPayloadHostServing, AnAnswerTheLinkRefusesLosesThePeer) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v")), valueOf(2, rigs::bytesOf("w"))});
    rig.storeCapture(manifest, {{1, rigs::bytesOf("v")}, {2, rigs::bytesOf("w")}});
    rig.host->beginServing(gesture, manifest);
    // Only inline answers are set to be refused. A representationFailed record could still get
    // through, so the empty results at the end show that the host did not try to send one.
    rig.transport->refuseResult(DragHandoffRecordKind::representationInline,
                                DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::noSession));
    rig.ask(10, 1);
    EXPECT_TRUE(rig.traced("representationInline to peer-mac refused: the link is gone"));
    // noSession means that the link is gone, so the whole peer is given up and not just this
    // answer.
    EXPECT_TRUE(rig.host->sessions().at(gesture).lostPeers.contains(peerMac));
    // Nothing more goes to the lost peer.
    rig.ask(11, 2);
    EXPECT_TRUE(rig.transport->results().empty());
}

// A staged pull that fails leaves the ghost running: its drop fails that file later.
TEST(DragPayloadHostGhost, AnOwnRequestThePeerCannotTakeFailsInTheRepresentationSession) {
    HostRig rig;
    // peerNotCapable concerns one request and leaves the link alone. The peer is therefore kept,
    // unlike with noSession in the next test.
    rig.transport->refuseResult(DragHandoffRecordKind::representationRequest,
                                DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::peerNotCapable));
    rig.host->launchGhost(gesture, 1, manifestWith({rigs::descriptor(1, DragStorageClass::promisedFile, 5)}, 1, peerMac),
                          Point{1, 1}, peerMac, peerMac);
    EXPECT_TRUE(rig.traced("representationRequest to peer-mac refused (peerNotCapable) — failing that request only"));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"hosting"}));
    const auto& session = rig.host->sessions().at(gesture);
    ASSERT_EQ(session.openedOwnRequests.size(), 1u);
    // The request was opened and then finished by the refusal. An opened request missing from the
    // finished set would still be waiting for an answer that cannot come.
    EXPECT_EQ(session.finishedOwnRequests, session.openedOwnRequests);
    EXPECT_TRUE(rig.factory->sessions[0]->stagingRequestIDs().empty());
}

TEST(DragPayloadHostGhost, OwnRequestsSentAheadOfTheirStagingThatFindTheLinkGoneLoseThePeerOnce) {
    HostRig rig;
    // Two promised files lead to two requests, and the link is already gone when they are sent.
    rig.transport->refuseResult(DragHandoffRecordKind::representationRequest,
                                DragHandoffSendOutcome::of(DragHandoffSendOutcome::Kind::noSession));
    rig.host->launchGhost(gesture, 1,
                          manifestWith({rigs::descriptor(1, DragStorageClass::promisedFile, 5),
                                        rigs::descriptor(2, DragStorageClass::promisedFile, 7)},
                                       1, peerMac),
                          Point{1, 1}, peerMac, peerMac);
    rig.dispatch.runUntilIdle();
    const auto lines = rig.trace.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) {
                          return line.find("representationRequest to peer-mac refused: the link is gone") !=
                                 std::string::npos;
                      }),
        1);
    // Both requests are opened and both end as finished, though the refusal is traced once. The
    // second must not be left open just because the peer was already lost.
    const auto& session = rig.host->sessions().at(gesture);
    EXPECT_TRUE(session.lostPeers.contains(peerMac));
    ASSERT_EQ(session.openedOwnRequests.size(), 2u);
    EXPECT_EQ(session.finishedOwnRequests, session.openedOwnRequests);
    EXPECT_FALSE(session.proxy) << "the launch failed with the peer";
}

// MARK: - Drain

TEST(DragPayloadHostDrain, MovementKeepsTheDrainAliveAndFifteenSilentWindowsEndIt) {
    HostRig rig;
    const Bytes large(5000, 1);
    auto manifest = manifestWith({hostDirectFile(1, 5000)});
    rig.storeCapture(manifest, {{1, large}});
    rig.host->beginServing(gesture, manifest);
    rig.ask(10, 1);
    ASSERT_EQ(rig.bulk->sends.size(), 1u);
    rig.host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
    for (int window = 0; window < 20; ++window) {
        // Progress comes before each advance, so every one of the 20 windows contains some
        // movement. One byte more is enough.
        rig.bulk->sends[0].progress(uint64_t(window + 1), 5000);
        rig.dispatch.advance(DragPayloadHost::drainWindowNanos);
    }
    EXPECT_TRUE(rig.events.empty());
    // Silence from now on: the 15th silent window gives up, about 30 s later.
    rig.dispatch.advance(14 * DragPayloadHost::drainWindowNanos);
    EXPECT_TRUE(rig.events.empty());
    rig.dispatch.advance(DragPayloadHost::drainWindowNanos);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"drainFinished"}));
    EXPECT_TRUE(rig.traced("promise drain gave up after 15 silent windows; ending it"));
    // The drop was a copy, but the transfer did not finish, so the vault session is ended with
    // endSession and not with the dropSession of a delivered drag.
    EXPECT_EQ(rig.vault->calls.back(), "endSession");
    // The transfer is still held open by the test, so giving up has to cancel it.
    EXPECT_EQ(rig.bulk->cancelled, (std::vector<uint64_t>{100}));
}

TEST(DragPayloadHostDrain, ADeliveredDropWithNoLeaseLeftEndsDeliveredAtTheWindow) {
    HostRig rig;
    const auto manifest = manifestWith({valueOf(1, rigs::bytesOf("v"))});
    rig.storeCapture(manifest, {{1, rigs::bytesOf("v")}});
    rig.host->beginServing(gesture, manifest);
    // A single byte is answered inline, so its lease is already released when the drop comes and
    // no transfer keeps the drain waiting.
    rig.ask(10, 1);
    rig.host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
    // Stops one nanosecond short of the window. Even with no lease left the drain waits it out,
    // which leaves time for requests that follow the drop.
    rig.dispatch.advance(DragPayloadHost::drainWindowNanos - 1);
    EXPECT_TRUE(rig.events.empty());
    rig.dispatch.advance(1);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"drainFinished"}));
    rig.dispatch.runUntilIdle();
    // Delivered data is handed over with dropSession. endSession is for a drag that delivered
    // nothing or was given up.
    EXPECT_EQ(rig.vault->calls.back(), "dropSession");
}


// MARK: - Construction

// A store that only records the sweeps it is asked for.
class SweepRecordingStore final : public DragPayloadStoring, public DragPayloadSweeping {
public:
    std::vector<uint64_t> sweeps;
    void sweep(uint64_t idleBeforeNanos) override { sweeps.push_back(idleBeforeNanos); }
    void currentManifest(DragManifest, std::shared_ptr<platform::DispatchQueue>, DragStoreCompletion<DragManifest>) override {}
    void issueLease(DragRepresentationRequest, std::shared_ptr<platform::DispatchQueue>,
                    DragStoreCompletion<DragPayloadLease>) override {}
    void fileURL(DragSessionID, uint64_t, std::shared_ptr<platform::DispatchQueue>, DragStoreCompletion<fs::path>) override {}
    void dropSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
    void endSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
};

TEST(DragPayloadHostMake, TheStartUpSweepEndsSessionsIdleForTenMinutesAsTrackedWork) {
    const struct {
        uint64_t now;
        // The cutoff is now minus 600 seconds and stops at 0: 700 s gives 100 s. At a clock value
        // of 5 the unsigned subtraction would wrap to a huge cutoff that makes every session look
        // idle.
        uint64_t cutoff;
    } cases[] = {
        {5, 0},                                   // less than ten minutes since boot: everything idle before 0
        {600'000'000'000, 0},                     // exactly ten minutes
        {700'000'000'000, 100'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        HostRig rig;
        // Set before make, because the rig's own host was built with the clock at 5 and this
        // second host is the one under test.
        rig.clock->set(c.now);
        auto store = std::make_shared<SweepRecordingStore>();
        auto host = DragPayloadHost::make({hereMac, rig.clock, std::make_shared<CountingDragIDs>(), rig.seam, rig.factory,
                                           store, rig.transport, rig.bulk, rig.scheduler, rig.progress, nullptr,
                                           std::shared_ptr<platform::DispatchQueueFactory>(&rig.dispatch, [](auto*) {})});
        EXPECT_EQ(host->inflightWorkCount(), 1u);
        // Work IDs start at 1 and the sweep has taken it, so the next one is 2.
        EXPECT_EQ(host->nextWorkID(), 2u) << "the sweep is the first tracked work";
        EXPECT_TRUE(store->sweeps.empty()) << "the sweep runs on the main queue, not in make";
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(store->sweeps, std::vector<uint64_t>{c.cutoff});
        EXPECT_EQ(host->inflightWorkCount(), 0u);
        EXPECT_TRUE(host->sessions().empty());
    }

    // A store that cannot sweep is left alone; a missing part is refused.
    HostRig rig;
    EXPECT_EQ(rig.host->inflightWorkCount(), 0u);
    // The null after rig.vault is the transport, and that is what makes make throw. The null after
    // rig.progress also appears in the calls that succeed.
    DragPayloadHost::Parts missing{hereMac, rig.clock, std::make_shared<CountingDragIDs>(), rig.seam, rig.factory,
                                   rig.vault, nullptr, rig.bulk, rig.scheduler, rig.progress, nullptr,
                                   std::shared_ptr<platform::DispatchQueueFactory>(&rig.dispatch, [](auto*) {})};
    EXPECT_THROW(DragPayloadHost::make(missing), std::invalid_argument);
}

// MARK: - Terminal outcomes and forgetting

class RecordingCarryBack final : public CrossedDropCarryBackReporting {
public:
    int carriedBack = 0, landed = 0;
    void noteCarriedBack() override { ++carriedBack; }
    void noteDropLanded() override { ++landed; }
};

TEST(DragPayloadHostFinish, ADeliveredHostDropIsAcceptedLandsOnceAndDrainsAtTheWindow) {
    HostRig rig;
    auto carryBack = std::make_shared<RecordingCarryBack>();
    rig.host->setCarryBackReporter(carryBack);
    // The ghost must begin and end before finishHost, as in a real drop: an end without a begin
    // would count as a failed launch.
    rig.host->launchGhost(gesture, 1, manifestWith({valueOf(1, rigs::bytesOf("v"))}, 1, peerMac), Point{1, 1}, peerMac,
                          peerMac);
    rig.factory->ghosts[0]->onSessionBegan()(gesture, 1);
    rig.factory->ghosts[0]->onSessionEnded()(gesture, 1, DragOperation::copy, Point{3, 4});
    // Cleared so that the later checks see only what finishing and draining add.
    rig.events.clear();
    rig.host->finishHost(gesture, DragGestureOutcome::Dropped{DragOperation::copy, Point{3, 4}});
    const auto& s = rig.host->sessions().at(gesture);
    EXPECT_TRUE(s.acceptedDrop);
    EXPECT_EQ(rig.factory->notes, std::vector<std::string>{"accepted"});
    // The accepted end and finishHost both speak of the same drop, yet the landing is counted
    // once.
    EXPECT_EQ(carryBack->landed, 1);
    // The drain is waiting on a deadline of its own, kept under a key made from the gesture.
    EXPECT_EQ(rig.host->deadlineTokens().count(DragPayloadHost::DeadlineKind::drain(gesture)), 1u);

    rig.dispatch.advance(DragPayloadHost::drainWindowNanos - 1);
    EXPECT_TRUE(rig.events.empty());
    rig.dispatch.advance(1);
    // The proxy is let go first and the drain reported second, so a listener that hears
    // drainFinished already knows that hosting is over.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"notHosting", "drainFinished"}));
    EXPECT_EQ(rig.factory->notes, (std::vector<std::string>{"accepted", "accepted"}))
        << "the drain's end notes the accepted drop again";
    EXPECT_EQ(rig.factory->sessions[0]->phase(), DestinationDragRepresentationSession::Phase::cancelled);
    EXPECT_EQ(carryBack->landed, 1);
    // The owner retires the ghost it ended; the drained session has nothing left to end.
    rig.host->forget(gesture);
    EXPECT_EQ(rig.factory->ghosts[0]->calls.back(), "launch(1)") << "the drain let the proxy go without ending it";
}

// Each row brings a gesture to a different stage and then forgets it twice. Whatever the stage,
// the vault session and the ghost may each be ended at most once, and no session, deadline or
// tracked work may remain.
TEST(DragPayloadHostFinish, ForgetEndsWhatTheSessionStillHoldsOnce) {
    const Bytes v = rigs::bytesOf("v");
    const struct {
        const char* name;
        std::function<void(HostRig&)> before;
        std::vector<std::string> vaultCalls;  // after forget
        std::vector<std::string> ghostCalls;  // of the one ghost, when there is one
    } cases[] = {
        {"serving, no proxy",
         [&](HostRig& rig) { rig.host->beginServing(gesture, manifestWith({valueOf(1, v)})); },
         {"endSession"},
         {}},
        {"drained and delivered",
         [&](HostRig& rig) {
             rig.storeCapture(manifestWith({valueOf(1, v)}), {{1, v}});
             rig.host->beginServing(gesture, manifestWith({valueOf(1, v)}));
             rig.host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
             // Lets the drain finish by itself, which already calls dropSession. The forget that
             // follows must not add an endSession.
             rig.dispatch.advance(DragPayloadHost::drainWindowNanos);
         },
         {"dropSession"},
         {}},
        {"a ghost of a peer's drag",
         [&](HostRig& rig) {
             // The data belongs to the peer, so this Mac's vault has nothing to end. Forgetting
             // ends the ghost with end(2) and cancels its staged pull.
             rig.host->launchGhost(gesture, 2, manifestWith({hostDirectFile(1, 10)}, 2, peerMac), Point{5, 1},
                                   peerMac, peerMac);
         },
         {},
         {"prepare(2)", "activate(2)", "launch(5)", "end(2)"}},
        {"a ghost whose launch failed",
         [&](HostRig& rig) {
             rig.factory->shapeGhost = [](ScriptedGhost& g) {
                 // The failed activation already ends the ghost, so there is no launch in the list
                 // and forget must not add a second end(2).
                 g.activateError = std::make_exception_ptr(std::runtime_error("no"));
             };
             rig.host->launchGhost(gesture, 2, manifestWith({hostDirectFile(1, 10)}, 2, peerMac), Point{5, 1},
                                   peerMac, peerMac);
         },
         {},
         {"prepare(2)", "activate(2)", "end(2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        c.before(rig);
        rig.dispatch.runUntilIdle();
        rig.host->forget(gesture);
        // The second call finds no session and must change nothing.
        rig.host->forget(gesture);
        rig.dispatch.runUntilIdle();
        std::vector<std::string> ends;
        // Keeps the calls that end a session and leaves out issueLease, so the comparison is about
        // endings alone.
        for (const auto& call : rig.vault->calls)
            if (call == "endSession" || call == "dropSession")
                ends.push_back(call);
        EXPECT_EQ(ends, c.vaultCalls);
        // An empty list marks a row without a ghost, for which the factory has nothing to check.
        if (!c.ghostCalls.empty()) {
            ASSERT_EQ(rig.factory->ghosts.size(), 1u);
            EXPECT_EQ(rig.factory->ghosts[0]->calls, c.ghostCalls);
            EXPECT_EQ(rig.factory->sessions[0]->phase(), DestinationDragRepresentationSession::Phase::cancelled)
                << "the staged pull was cancelled";
        }
        EXPECT_TRUE(rig.host->sessions().empty());
        EXPECT_TRUE(rig.host->deadlineTokens().empty());
        EXPECT_EQ(rig.host->inflightWorkCount(), 0u);
    }
}

// MARK: - Served-file progress

TEST(DragPayloadHostServing, ServedFilesReportTheirStartAndEndOnlyOnceTheDragIsDropped) {
    const Bytes film(5000, 1);
    DragManifest manifest = manifestWith({hostDirectFile(1, 5000)});
    manifest.items[0].suggestedName = "A";
    // A second item with the same representation ID. storeCapture looks up bytes by that ID, so
    // both items get the film, and the report's name becomes "A and 1 more".
    DragManifestItem secondOne = manifest.items[0];
    secondOne.itemID = 2;
    secondOne.suggestedName = "B";
    manifest.items.push_back(secondOne);
    const struct {
        const char* name;
        // The only difference between the rows. A file asked for before the drop is transferred in
        // the same way but reports nothing.
        bool droppedFirst;
        std::vector<std::string> reports;
        std::vector<std::string> itemProgress;
    } cases[] = {
        {"after the drop", true, {"100 A and 1 more 0/5000", "100 A and 1 more 5000/5000"}, {"A 0/5000", "A 5000/5000"}},
        {"before the drop", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRig rig;
        std::vector<std::string> itemProgress;
        rig.host->setOnProviderProgress(
            [&](const DragSessionID&, const std::string& item, uint64_t delivered, uint64_t total) {
                itemProgress.push_back(item + " " + std::to_string(delivered) + "/" + std::to_string(total));
            });
        // The vault serves the file from where it lies.
        rig.vault->shapeLease = [](DragPayloadLease& lease) { lease.source = DragPayloadLease::LocalFile{"/film.mov"}; };
        rig.storeCapture(manifest, {{1, film}});
        rig.host->beginServing(gesture, manifest);
        if (c.droppedFirst)
            rig.host->finishSource(gesture, DragGestureOutcome::Dropped{DragOperation::copy, std::nullopt});
        rig.ask(10, 1);
        ASSERT_EQ(rig.bulk->sends.size(), 1u);
        // Half of the file has arrived, which does not show up in the expected reports: they hold
        // the start at 0 and the end at 5000.
        rig.bulk->sends[0].progress(2500, 5000);
        rig.bulk->sends[0].progress(5000, 5000);
        rig.bulk->sends[0].completion(nullptr);
        rig.dispatch.runUntilIdle();
        EXPECT_EQ(rig.progress->reports, c.reports);
        EXPECT_EQ(itemProgress, c.itemProgress);
        // The lease is released after the transfer in both rows, so reporting has no influence on
        // cleaning up.
        EXPECT_TRUE(rig.host->sessions().at(gesture).leases.empty());
    }
}

}  // namespace
