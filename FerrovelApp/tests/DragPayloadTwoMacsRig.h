#pragma once
// Two payload hosts over two session managers linked by pinned TLS on loopback. Mac A captures a
// dragged file and a text value into its real vault and serves them; Mac B hosts the ghost drag, built
// by the production proxy factory (with a ghost that only records, unless the test gives a maker of
// its own), stages the file and reads the value. Each host runs on a main queue of its own that the
// calling thread drives, so the provider deadlines and drain windows pass only when the caller moves
// virtual time.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragPayloadHost/DragPayloadHost.h"
#include "FerrovelApp/Model/DragProductionAdapters.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "FerrovelApp/Settings/SettingsKey.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/GhostDragDouble.h"
#include "FerrovelNet/DragLink/PeerDragHandoffTransport.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/BulkTestSupport.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Defaults.h"
#include "platform/Foundation/PrivateFolder.h"
#include "testsupport/TcpRelay.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel::payload_two_macs {

namespace fs = std::filesystem;
using Gesture = DragGestureMessage;
using Representation = DragInventorySnapshot::Representation;


inline const DragSessionID firstGesture{0x4E445247'00000051ull, 0x31};

// The seam capture of a drag whose inventory the test knows: the probe answers its manifest and the
// capture hands the inventory to the real vault.
class InventorySeamCapture final : public SeamCaptureAdapting {
public:
    InventorySeamCapture(std::shared_ptr<SystemDragPayloadVault> vault, std::shared_ptr<platform::DispatchQueue> main)
        : vault_(std::move(vault)), main_(std::move(main)) {}

    // What the seam finds at the next probe and capture.
    DragInventorySnapshot snapshot;

    DragManifest probe(const DragSessionID&, uint64_t, const MachineID&) override {
        return snapshot.normalized().manifest;
    }
    void capture(const DragSessionID&, uint64_t, std::shared_ptr<CancellationToken> cancel,
                 SeamCaptureCompletion completion) override {
        vault_->capture(snapshot, std::move(cancel), main_, std::move(completion));
    }
    void cancel(const DragSessionID&) override {}
    void setEntryWaitOverride(std::optional<uint64_t>) override {}

private:
    const std::shared_ptr<SystemDragPayloadVault> vault_;
    const std::shared_ptr<platform::DispatchQueue> main_;
};

// A ghost drag that keeps what it was built from and does nothing on screen.
class RecordingGhost final : public GhostDragDouble {
public:
    explicit RecordingGhost(GhostDragProxyRequest request) : request(std::move(request)) {}
    void prepare(const DragManifest&) override { calls.push_back("prepare"); }
    void activate(const DragManifest&) override { calls.push_back("activate"); }
    void launch(Point) override { calls.push_back("launch"); }
    void end(const DragSessionID&, uint64_t, bool) override { calls.push_back("end"); }

    const GhostDragProxyRequest request;
    std::vector<std::string> calls;
};

// The handoff transport as the host holds it: every record it sends is noted by kind, then passed on.
class NotingHandoffTransport final : public DragHandoffTransporting {
public:
    explicit NotingHandoffTransport(std::shared_ptr<DragHandoffTransporting> inner) : inner_(std::move(inner)) {}
    // "representationBulk", ... in sending order; the host sends on its main queue only.
    std::vector<std::string> sent;
    // Shown each record as it is sent, when set.
    std::function<void(const DragHandoffRecord&)> onResult;

    DragHandoffSendOutcome sendGesture(const DragGestureMessage& message, const MachineID& peer) override {
        return inner_->sendGesture(message, peer);
    }
    DragHandoffSendOutcome sendResult(const DragHandoffRecord& record, const MachineID& peer) override {
        sent.push_back(traceLabel(record.kind()));
        if (onResult)
            onResult(record);
        return inner_->sendResult(record, peer);
    }
    void forgetGesture(const DragSessionID& gestureID) override { inner_->forgetGesture(gestureID); }
    std::set<MachineID> linkedPeers() override { return inner_->linkedPeers(); }
    std::set<MachineID> capablePeers() override { return inner_->capablePeers(); }
    std::set<MachineID> negotiatedPeers() override { return inner_->negotiatedPeers(); }
    void setOnGesture(GestureHandler handler) override { inner_->setOnGesture(std::move(handler)); }
    void setOnRecord(RecordHandler handler) override { inner_->setOnRecord(std::move(handler)); }
    void setOnPeerLost(PeerLostHandler handler) override { inner_->setOnPeerLost(std::move(handler)); }

private:
    const std::shared_ptr<DragHandoffTransporting> inner_;
};

// Value reads that never block: the test waits for the loader itself.
class NoWait final : public DragDeferredValueWaiting {
public:
    void wait(const Wait&) override {}
};

class RecordingProgress final : public DragProgressReporting {
public:
    std::vector<std::string> reports;  // "<delivered>/<total>", main queue only
    void report(const DragSessionID&, uint64_t, const std::string&, uint64_t delivered, uint64_t total) override {
        reports.push_back(std::to_string(delivered) + "/" + std::to_string(total));
    }
};

// Every regular file under the folder, relative to it.
inline std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code error;
    if (!fs::exists(root, error))
        return names;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file(error))
            names.push_back(it->path().lexically_relative(root).string());
    return names;
}

// One Mac's drag stack around its payload host: the host's own main queue (manual, driven by the test
// thread), the real vault and staging, the production proxy factory, and the drag handoff and bulk
// transports over the Mac's manager. What the host reports lands in `events`.
struct HostedMac {
    managertest::ManagedMac& mac;
    fs::path home;
    std::shared_ptr<platform::ManualDispatchQueueFactory> queues = std::make_shared<platform::ManualDispatchQueueFactory>();
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner = std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<ManualIdleVaultClock> clock = std::make_shared<ManualIdleVaultClock>(1'000'000'000);
    std::shared_ptr<DispatchDragDeadlineScheduler> scheduler = std::make_shared<DispatchDragDeadlineScheduler>(*queues);
    std::shared_ptr<SystemDragPayloadVault> vault;
    std::shared_ptr<InventorySeamCapture> seam;
    std::shared_ptr<platform::InMemoryDefaultsStore> defaults = std::make_shared<platform::InMemoryDefaultsStore>();
    std::shared_ptr<CrossedDropProgressCenter> center;
    std::vector<std::shared_ptr<RecordingGhost>> ghosts;
    // When set, builds the ghosts in place of the recording ones (which `ghosts` then lacks).
    GhostDragProxyMaker makeGhost;
    std::shared_ptr<ProductionRemoteDragProxyFactory> factory;
    std::shared_ptr<PeerDragHandoffTransport> transport;
    std::shared_ptr<NotingHandoffTransport> records;
    std::shared_ptr<PeerDragBulkTransport> bulk;
    std::shared_ptr<RecordingProgress> progress = std::make_shared<RecordingProgress>();
    std::shared_ptr<DragPayloadHost> host;
    std::vector<std::string> events;
    // Gesture messages that reached this Mac's transport.
    std::atomic<int> gesturesHeard{0};
    // Run on the main queue after the host heard of a lost peer, as the gesture owner would go on.
    std::function<void(const MachineID&)> afterPeerLost;

    HostedMac(managertest::ManagedMac& managed, fs::path folder)
        : mac(managed), home(std::move(folder)) {
        fs::create_directories(stagingHome());
        fs::permissions(stagingHome(), fs::perms::owner_all, fs::perm_options::replace);
        defaults->set(SettingsKey::transferDestinationPath, receiveFolder().string());
        const auto privateFolder = [](fs::path root) {
            return [root] { return platform::PrivateFolder::openOrCreate(root); };
        };
        vault = SystemDragPayloadVault::make(
            probe,
            std::make_shared<SystemDragStagingFileSystem>(probe, files, runner, std::make_shared<platform::ManualClock>(),
                                                          privateFolder(vaultRoot())),
            clock, nullptr, *queues);
        center = CrossedDropProgressCenter::make(DropStagingSweepLoop::scheduleOnMain(queues->mainQueue()),
                                                 [] { return false; }, nullptr);
        factory = ProductionRemoteDragProxyFactory::make(
            {probe, std::make_shared<SystemDragIDGenerator>(probe), mac.manager->dragBulkRegistry(), scheduler, nullptr,
             [](const std::string&, const GhostDragActivityToken&, bool) {},
             [this](GhostDragProxyRequest request) -> std::shared_ptr<RemoteDragProxying> {
                 if (makeGhost)
                     return makeGhost(std::move(request));
                 auto ghost = std::make_shared<RecordingGhost>(std::move(request));
                 ghosts.push_back(ghost);
                 return ghost;
             },
             center, nullptr, defaults, nullptr, stagingHome(), queues, files, runner});
        transport = PeerDragHandoffTransport::make(mac.manager, probe);
        records = std::make_shared<NotingHandoffTransport>(transport);
        bulk = PeerDragBulkTransport::make(
            {mac.manager, vault,
             std::make_shared<SystemDragStagingFileSystem>(probe, files, runner, std::make_shared<platform::ManualClock>(),
                                                           privateFolder(bulkRoot())),
             probe, queues->mainQueue()});
        seam = std::make_shared<InventorySeamCapture>(vault, queues->mainQueue());
        host = DragPayloadHost::make({MachineID{mac.machineID}, clock, std::make_shared<SystemDragIDGenerator>(probe), seam,
                                      factory, vault, records, bulk, scheduler, progress, nullptr, queues});
        host->setOnCaptured([this](const DragSessionID&, const DragManifest&) { events.push_back("captured"); });
        host->setOnCaptureFailed([this](const DragSessionID&, DragCancelReason) { events.push_back("captureFailed"); });
        host->setOnGhostLaunchFailed([this](const DragSessionID&, uint64_t, DragCancelReason reason) {
            events.push_back(reason == DragCancelReason::peerLost ? "launchFailed peerLost" : "launchFailed");
        });
        host->setOnPayloadFailed([this](const DragSessionID&, uint64_t, DragCancelReason) { events.push_back("payloadFailed"); });
        host->setOnDrainFinished([this](const DragSessionID&) { events.push_back("drainFinished"); });
        // What the transport hears arrives on the manager's threads and moves to the host's main queue.
        const std::weak_ptr<DragPayloadHost> weakHost = host;
        const auto main = queues->mainQueue();
        transport->setOnRecord([weakHost, main](const MachineID& from, const DragHandoffRecord& record) {
            main->async([weakHost, from, record] {
                if (const auto h = weakHost.lock())
                    h->handle(record, from);
            });
        });
        transport->setOnPeerLost([this, weakHost, main](const MachineID& peer) {
            main->async([this, weakHost, peer] {
                if (const auto h = weakHost.lock()) {
                    h->peerLost(peer);
                    if (afterPeerLost)
                        afterPeerLost(peer);
                }
            });
        });
        transport->setOnGesture([this](const MachineID&, const Gesture&) { ++gesturesHeard; });
        if (!transport->attach())
            throw std::runtime_error("the drag handoff transport did not attach");
        queues->runUntilIdle();
    }
    ~HostedMac() {
        host->retireAll();
        scheduler->cancelAll();
        transport->detach();
        queues->runUntilIdle();
    }

    fs::path stagingHome() const { return home / "CrossedDrops"; }
    fs::path receiveFolder() const { return home / "Received"; }
    fs::path vaultRoot() const { return home / "vault-private"; }
    fs::path bulkRoot() const { return home / "bulk-private"; }
    MachineID id() const { return MachineID{mac.machineID}; }
    const DragPayloadHost::PayloadSession* session(const DragSessionID& gesture) const {
        const auto found = host->sessions().find(gesture);
        return found == host->sessions().end() ? nullptr : &found->second;
    }
    bool vaultHolds(const DragSessionID& gesture) {
        std::optional<bool> holds;
        vault->queue()->async([&] { holds = vault->session(gesture).has_value(); });
        queues->runUntilIdle();
        return holds.value_or(true);
    }
};

// Macs A and B with a payload host each; A holds a file (`fileBytes` long) and a 3,000-byte value,
// dragged as gesture `gesture`. With `relayed`, every TCP connection either Mac dials runs through a
// relay of its own that forwards 16 KiB a millisecond, so a test can stop and cut the link mid-transfer.
struct TwoHostsRig {
    static constexpr size_t valueBytes = 3000;

    testsupport::TemporaryFolder temporary;
    const uint64_t fileBytes;
    fs::path sourceFile = temporary.path() / "source" / "Holiday Film.mov";
    Bytes value = representation_rigs::patternBytes(valueBytes);
    // More dragged files, each an item of its own after the value (none unless a test adds them).
    std::vector<fs::path> moreFiles;
    DragSessionID gesture = firstGesture;
    // The relays outlive the harness, so nothing is cut while it shuts down.
    std::mutex relaysMutex;
    std::vector<std::unique_ptr<testsupport::TcpRelay>> relays;
    managertest::ManagerHarness harness{true};
    std::optional<HostedMac> a, b;
    testsupport::TraceCapture trace;

    // How A's file is made: written through with a pattern, or sparse, holding a block of its own every
    // 8 MiB and at its end (quick to make at any size, and a copy that drops, repeats or swaps a stretch
    // still hashes otherwise).
    enum class Source { written, sparse };

    // `prefix` names the temporary folder that holds both Macs' files.
    TwoHostsRig(bool relayed, uint64_t sourceBytes, const std::string& prefix = "ferrovel-payload-two-macs",
                Source source = Source::written)
        : temporary(prefix), fileBytes(sourceBytes) {
        if (source == Source::written)
            bulktest::writeLargeFile(sourceFile, fileBytes, 23);
        else
            writeMarkedSparseFile();
        if (relayed)
            for (auto* mac : {&harness.a(), &harness.b()})
                mac->network->routeTcp([this](const platform::NetworkEndpoint& endpoint,
                                              size_t) -> std::optional<platform::NetworkEndpoint> {
                    auto relay = std::make_unique<testsupport::TcpRelay>(endpoint.port);
                    relay->setChunk(16 * 1024, std::chrono::milliseconds(1));
                    const auto through = platform::NetworkEndpoint::hostPort("127.0.0.1", relay->port());
                    std::lock_guard lock(relaysMutex);
                    relays.push_back(std::move(relay));
                    return through;
                });
        a.emplace(harness.a(), temporary.path() / "a");
        b.emplace(harness.b(), temporary.path() / "b");
    }
    void writeMarkedSparseFile() {
        fs::create_directories(sourceFile.parent_path());
        bulktest::makeSparseFile(sourceFile, fileBytes);
        constexpr uint64_t stride = 8u << 20, block = 64u << 10;
        std::vector<uint64_t> offsets;
        for (uint64_t at = 0; at + block < fileBytes; at += stride)
            offsets.push_back(at);
        offsets.push_back(fileBytes > block ? fileBytes - block : 0);
        std::fstream out(sourceFile, std::ios::binary | std::ios::in | std::ios::out);
        for (size_t n = 0; n < offsets.size(); ++n) {
            const uint64_t length = std::min(block, fileBytes - offsets[n]);
            Bytes bytes = representation_rigs::patternBytes(static_cast<size_t>(length));
            bytes.front() = static_cast<uint8_t>(n);
            bytes.back() = static_cast<uint8_t>(n >> 8);
            out.seekp(static_cast<std::streamoff>(offsets[n]));
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        if (!out)
            throw std::runtime_error("cannot write the sparse source file");
    }

    ~TwoHostsRig() {
        // Nothing arrives from the managers while the hosts go.
        harness.shutDown();
        b.reset();
        a.reset();
    }

    // What A's seam finds for the current gesture: the file, then the value, one item each.
    DragInventorySnapshot inventory() const {
        DragInventorySnapshot snapshot;
        snapshot.sessionID = gesture;
        snapshot.generation = 1;
        snapshot.sourceMachineID = MachineID{"machine-a"};
        Representation film;
        film.uti = "public.movie";
        film.storage = DragStorageClass::directFile;
        film.declaredByteCount = fileBytes;
        film.safeFileMetadata = DragSafeFileMetadata{sourceFile.filename().string(), "public.movie", std::nullopt};
        film.provider = {DragInventoryProvider::DirectFile{sourceFile, std::nullopt}};
        Representation text;
        text.uti = "public.utf8-plain-text";
        text.provider.backing = DragInventoryProvider::Value{[bytes = value] { return bytes; }};
        snapshot.items.push_back({std::string("Holiday Film.mov"), {film}});
        snapshot.items.push_back({std::nullopt, {text}});
        for (const auto& file : moreFiles) {
            Representation more = film;
            more.uti = "public.data";
            more.declaredByteCount = fs::file_size(file);
            more.safeFileMetadata = DragSafeFileMetadata{file.filename().string(), "public.data", std::nullopt};
            more.provider = {DragInventoryProvider::DirectFile{file, std::nullopt}};
            snapshot.items.push_back({file.filename().string(), {more}});
        }
        return snapshot;
    }

    void pump() {
        a->queues->runUntilIdle();
        b->queues->runUntilIdle();
    }
    template <typename P>
    bool pumpUntil(P predicate, std::chrono::milliseconds bound = std::chrono::milliseconds(30'000)) {
        return testsupport::waitFor(
            [&] {
                pump();
                return predicate();
            },
            bound);
    }

    // Linked, with the drag handoff capability known on both ends and A's bulk channel toward B up.
    bool link() {
        if (!harness.linkUp(harness.b(), harness.a(), std::chrono::milliseconds(30'000)))
            return false;
        return pumpUntil([&] {
            if (!a->transport->capablePeers().contains(b->id()) || !b->transport->capablePeers().contains(a->id()))
                return false;
            for (const auto& session : harness.a().manager->registeredSessions())
                if (!session->outboundBatchRefusal(BulkOrigin::nativeDragRepresentation))
                    return true;
            return false;
        });
    }
    // A probes and captures the drag and serves it, as its gesture owner has it do; the stored manifest.
    std::optional<DragManifest> captureOnA() {
        a->seam->snapshot = inventory();
        const size_t before = a->events.size();
        a->host->probe(gesture);
        a->host->capture(gesture, 1);
        if (!pumpUntil([&] { return a->events.size() > before; }) || a->events.back() != "captured")
            return std::nullopt;
        const DragManifest stored = a->session(gesture)->manifest;
        a->host->beginServing(gesture, stored);
        return stored;
    }
    // The hop of the gesture from A to B, after which the link tables admit B's requests. False when a
    // message was not sent or did not arrive.
    bool hop(const DragManifest& manifest) {
        const DragHopID hop{gesture.high, gesture.low};
        const DragGestureRecord before(gesture, a->id(), a->id());
        // Each message goes once the one before it has arrived.
        const auto deliver = [&](HostedMac& from, HostedMac& to, const Gesture& message) {
            const int heard = to.gesturesHeard;
            return from.transport->sendGesture(message, to.id()).kind == DragHandoffSendOutcome::Kind::sent &&
                   pumpUntil([&] { return to.gesturesHeard > heard; });
        };
        if (!deliver(*a, *b, Gesture(Gesture::LaunchHop{hop, before, manifest, Point{1, 300}})) ||
            !deliver(*b, *a, Gesture(Gesture::HopReady{hop})) ||
            !deliver(*a, *b, Gesture(Gesture::CommitHop{hop, before.hopped(b->id()), std::nullopt})))
            return false;
        // B's table holds the committed hop.
        const bool committed = pumpUntil([&] {
            const auto session = harness.b().manager->session(harness.a().machineID);
            return session && session->withLock([&](PeerSession::Core& core) {
                const auto& gestures = core.dragGestures.gestures;
                const auto found = gestures.find(gesture);
                return found != gestures.end() && !found->second.pendingHopID;
            });
        });
        return committed;
    }
    // B launches its ghost of the hopped gesture, whose preload asks A for the file at once.
    void launch(const DragManifest& manifest) {
        b->host->launchGhost(gesture, 1, manifest, Point{1, 300}, a->id(), a->id());
    }
    bool hopAndLaunch(const DragManifest& manifest) {
        if (!hop(manifest))
            return false;
        launch(manifest);
        return true;
    }
    // The file's staged copy on B (or on `mac`), while it exists.
    std::optional<fs::path> stagedFileOnB(const DragManifest& manifest) const { return stagedFileOn(*b, manifest); }
    std::optional<fs::path> stagedFileOn(const HostedMac& mac, const DragManifest& manifest, size_t item = 0) const {
        const auto& staged = mac.factory->stagedFiles();
        const auto& film = manifest.items.at(item);
        return staged ? staged->existingStagedFile({gesture, film.itemID, film.representations.at(0).id}) : std::nullopt;
    }
    // B's (or `mac`'s) staged pulls of the gesture have all finished.
    bool pullsFinishedOnB() const { return pullsFinishedOn(*b); }
    bool pullsFinishedOn(const HostedMac& mac) const {
        const auto* s = mac.session(gesture);
        return s && !s->openedOwnRequests.empty() && s->finishedOwnRequests == s->openedOwnRequests;
    }
    bool traced(const std::string& text) const {
        for (const auto& line : trace.lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    uint64_t forwarded() {
        std::lock_guard lock(relaysMutex);
        uint64_t total = 0;
        for (const auto& relay : relays)
            total += relay->forwardedBytes();
        return total;
    }
};

}  // namespace ferrovel::payload_two_macs
