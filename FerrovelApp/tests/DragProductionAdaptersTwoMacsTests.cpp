/*
 * Sends drag payloads from one Mac to another inside one process: A's `PeerDragBulkTransport`
 * reads a file named by a vault token, or writes a memory value to a staging file, and B's
 * provider registry takes the bytes from B's bulk registry. Both ends must be told the same
 * transfer ID, so a test allocates it on A, announces it to B with `handleBulk`, and then sends.
 * The send and the arrival end independently, so each is waited for apart. `SendOutcome` carries
 * the sender's result across threads, and `stagingLeft` shows what the transport has on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/DragProductionAdapters.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelNet/Manager/PeerSessionManager.h"
#include "FerrovelNet/Session/PeerSession.h"
#include "FerrovelNet/tests/ManagerHarness.h"
#include "platform/Foundation/PrivateFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
namespace fs = std::filesystem;

namespace {

// The vault as the transport reads it: file tokens of one session, and an error for any other token.
class TokenVault final : public DragPayloadStoring {
public:
    // Read without a lock in `fileURL`, so a test must fill it before it calls `send`.
    std::map<uint64_t, fs::path> files;

    // The map is searched on the calling thread and just the answer goes to `reply`. The queued
    // block holds its own copy of the path, so it does not depend on the iterator or on the map
    // afterwards.
    void fileURL(DragSessionID, uint64_t token, std::shared_ptr<platform::DispatchQueue> reply,
                 DragStoreCompletion<fs::path> completion) override {
        const auto found = files.find(token);
        reply->async([found = found == files.end() ? std::optional<fs::path>() : found->second,
                      completion = std::move(completion)] {
            if (found)
                completion(*found, nullptr);
            else
                completion({}, std::make_exception_ptr(std::runtime_error("unknown token")));
        });
    }
    // The remaining overrides drop their completions uncalled. A caller that waited for a
    // manifest, a lease or a session's end would wait forever; the sends here are handed their
    // lease source directly and need just `fileURL`.
    void currentManifest(DragManifest, std::shared_ptr<platform::DispatchQueue>,
                         DragStoreCompletion<DragManifest>) override {}
    void issueLease(DragRepresentationRequest, std::shared_ptr<platform::DispatchQueue>,
                    DragStoreCompletion<DragPayloadLease>) override {}
    void dropSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
    void endSession(DragSessionID, std::shared_ptr<platform::DispatchQueue>, DragStoreDone) override {}
};

// How one send ended, told from any thread.
struct SendOutcome {
    // Set last, after `error` is in place. A waiter that has seen true can read the final error
    // from `failure()`.
    std::atomic<bool> done{false};
    std::atomic<int> progressCalls{0};
    std::mutex mutex;
    std::exception_ptr error;

    // The returned callback points at this object, so the outcome must outlive the send. That is
    // why a test waits for `done` before it leaves the scope.
    DragBulkTransporting::Completion completion() {
        return [this](std::exception_ptr e) {
            {
                // The inner block gives the lock back before `done` is set. Once a waiter sees
                // `done` it may destroy the outcome, so the mutex must not be touched after that.
                std::lock_guard lock(mutex);
                error = e;
            }
            done = true;
        };
    }
    DragBulkTransporting::Progress progress() {
        return [this](uint64_t, uint64_t) { ++progressCalls; };
    }
    // Also says "ok" while the send is still running, because no error is stored yet; the result
    // means something after `done`. An exception not derived from `std::exception` would pass
    // through to the test.
    std::string failure() {
        std::lock_guard lock(mutex);
        if (!error)
            return "ok";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& thrown) {
            return thrown.what();
        }
    }
};

// Mac A sends through the production transport; Mac B receives into its drag bulk registry.
struct TwoMacsRig {
    // Declared first, so it is destroyed after all the members below, some of which work inside
    // this folder. `privateRoot` also needs its path during initialization.
    testsupport::TemporaryFolder temporary{"ferrovel-drag-bulk-transport"};
    managertest::ManagerHarness harness{true};
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner = std::make_shared<platform::ScriptedProcessRunner>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<TokenVault> vault = std::make_shared<TokenVault>();
    fs::path privateRoot = temporary.path() / "private";
    std::shared_ptr<PeerDragBulkTransport> transport;

    TwoMacsRig() {
        // The file system gets a function that opens the private folder, with the path captured by
        // value, so the closure holds no pointer to the rig.
        auto fileSystem = std::make_shared<SystemDragStagingFileSystem>(
            probe, files, runner, clock, [root = privateRoot] { return platform::PrivateFolder::openOrCreate(root); });
        transport = PeerDragBulkTransport::make(
            {harness.a().manager, vault, fileSystem, probe, harness.queues->makeQueue("test.vault-replies")});
    }
    // Linked, with A's bulk channel toward B up.
    bool link() {
        // A linked pair is not enough for a send, since the bulk channel may come up later than
        // the link.
        if (!harness.linkUp(harness.a(), harness.b()))
            return false;
        // Polls A's sessions until one returns no refusal for a drag batch. An empty refusal means
        // the batch would be taken, hence the negation.
        return testsupport::waitFor([&] {
            for (const auto& session : harness.a().manager->registeredSessions())
                if (!session->outboundBatchRefusal(BulkOrigin::nativeDragRepresentation))
                    return true;
            return false;
        });
    }
    // What is left in the transport's staging root.
    std::vector<std::string> stagingLeft() const {
        std::vector<std::string> names;
        const fs::path root = privateRoot / SystemDragStagingFileSystem::rootName;
        // A root that does not exist counts as empty, which is the case if nothing was ever
        // staged. The walk lists folders as well as files, so one file in its own folder gives two
        // names, such as "f" and "f/inline-7".
        if (fs::exists(root))
            for (const auto& entry : fs::recursive_directory_iterator(root))
                names.push_back(entry.path().lexically_relative(root).string());
        return names;
    }
    // B's provider registry of the manifest, receiving from A's transfers.
    std::shared_ptr<DragRepresentationProviderRegistry> registryOnB(const DragManifest& manifest,
                                                                    std::shared_ptr<DragRepresentationCache> cache) {
        // The null argument is the deadline scheduler: without one, a slow test machine cannot
        // time a request out. The peer is A's machine ID, because A is the one whose transfers
        // this registry takes.
        return DragRepresentationProviderRegistry::make({manifest, std::move(cache),
                                                         std::make_shared<SystemDragIDGenerator>(probe),
                                                         harness.b().manager->dragBulkRegistry(),
                                                         MachineID{harness.a().machineID}, nullptr, files});
    }
};

// A file that cannot be opened reads as empty, so a comparison with a non-empty payload fails
// rather than throwing.
Bytes contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DragProductionAdaptersTwoMacs, AStagedThreeMebibyteFileArrivesByBulkByteExact) {
    TwoMacsRig rig;
    ASSERT_TRUE(rig.link());
    const Bytes payload = patternBytes(3 * 1024 * 1024);
    const fs::path source = rig.temporary.path() / "source.bin";
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the transport opens it.
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(payload.data()),
                                                  static_cast<std::streamsize>(payload.size()));
    rig.vault->files[41] = source;

    // The descriptor declares the true size and digest, so the announcement below has to agree
    // with both.
    auto file = descriptor(2, DragStorageClass::promisedFile, payload.size(), digestOf(payload));
    file.suggestedFilename = "big.bin";
    const DragManifest manifest = manifestOf({file});
    auto cache = DragRepresentationCache::make();
    auto registry = rig.registryOnB(manifest, cache);
    fs::create_directories(rig.temporary.path() / "Received");
    auto staged = DragStagedFileStore::make(session, rig.probe, rig.temporary.path() / "Received",
                                            rig.temporary.path() / "CrossedDrops", rig.files);
    auto destination = DestinationDragRepresentationSession::make(
        {manifest, cache, registry, staged, nullptr, rig.probe, rig.files, rig.runner, rig.clock});
    // `begin` asks for the promised file by itself. Its request ID ties together the announcement,
    // the send and the sets checked below.
    const auto began = destination->begin(std::nullopt);
    ASSERT_EQ(began.requests.size(), 1u);
    const auto request = began.requests[0];

    // A's transport gives out the ID, and B must be told this same one; otherwise the records that
    // arrive would match no request.
    const auto transferID = rig.transport->allocateTransferID(rig.harness.b().machineID);
    ASSERT_TRUE(transferID);
    // Announced before the first byte is sent. The answer is `waiting` because nothing has
    // arrived, and the request counts as processing until the file has landed.
    EXPECT_EQ(destination->handleBulk(request.requestID, *transferID, payload.size(), digestOf(payload)),
              DestinationDragPreloadUpdate::waiting);
    EXPECT_EQ(destination->processingRequestIDs(), std::set<DragProviderRequestID>{request.requestID});

    SendOutcome outcome;
    rig.transport->send({request, DragPayloadLease::ProductionFileToken{41}, payload.size(), digestOf(payload)},
                        *transferID, rig.harness.b().machineID, outcome.progress(), outcome.completion());
    // This is the sender's end of the transfer and says nothing yet about the file on B.
    ASSERT_TRUE(testsupport::waitFor([&] { return outcome.done.load(); }));
    EXPECT_EQ(outcome.failure(), "ok");
    EXPECT_GT(outcome.progressCalls.load(), 0);

    const DragRepresentationKey key{session, itemID, DragRepresentationID{2}};
    // B finishes on its own time, so the landed file can be looked up only after the request has
    // left the processing set.
    ASSERT_TRUE(testsupport::waitFor([&] { return destination->processingRequestIDs().empty(); }));
    const auto landed = staged->existingStagedFile(key);
    ASSERT_TRUE(landed);
    EXPECT_EQ(landed->filename(), "big.bin");
    EXPECT_EQ(contents(*landed), payload);
    // The request moved from the processing set to the staging set; it is not forgotten once its
    // file is there.
    EXPECT_EQ(destination->stagingRequestIDs(), std::set<DragProviderRequestID>{request.requestID});
    EXPECT_TRUE(rig.stagingLeft().empty()) << "a file sent from where it lies leaves nothing in staging";

    // A token the vault does not know ends the send with the vault's error.
    SendOutcome unknown;
    // Transfer 99 was never announced to B, which does not matter here: token 42 is missing from
    // the vault, so the send ends at the lookup. The expected text is the one `TokenVault` throws.
    rig.transport->send({request, DragPayloadLease::ProductionPromiseToken{42}, 1, digestOf(payload)}, 99,
                        rig.harness.b().machineID, unknown.progress(), unknown.completion());
    ASSERT_TRUE(testsupport::waitFor([&] { return unknown.done.load(); }));
    EXPECT_EQ(unknown.failure(), "unknown token");
}

TEST(DragProductionAdaptersTwoMacs, AMemoryValueIsSentFromAnInlineFileThatGoesWithTheSend) {
    TwoMacsRig rig;
    ASSERT_TRUE(rig.link());
    const Bytes value = patternBytes(5000);
    const DragManifest manifest = manifestOf(
        {descriptor(7, DragStorageClass::boundedValue, value.size(), digestOf(value))});
    auto cache = DragRepresentationCache::make();
    auto registry = rig.registryOnB(manifest, cache);
    auto destination = DestinationDragRepresentationSession::make(
        {manifest, cache, registry, nullptr, nullptr, rig.probe, rig.files, rig.runner, rig.clock});
    // Unlike a promised file, a bounded value is not requested by `begin`, so the test asks the
    // registry for it below.
    ASSERT_TRUE(destination->begin(std::nullopt).requests.empty());

    RecordingAnswers answers;
    auto receiver = std::make_shared<RecordingReceiver>();
    const auto request = registry->request(session, generation, itemID, DragRepresentationID{7},
                                           answers.completion("value"));
    // The receiver has to be attached before the announcement, so that the arriving bytes have
    // somewhere to go.
    ASSERT_TRUE(registry->attachReceiver(receiver, request.requestID));
    const auto transferID = rig.transport->allocateTransferID(rig.harness.b().machineID);
    ASSERT_TRUE(transferID);
    destination->handleBulk(request.requestID, *transferID, value.size(), digestOf(value));

    // While the send runs (its progress reports come before its end) the value lies in staging.
    std::mutex seenMutex;
    // Holds the listing from the first progress report. It stays empty if no report came, which is
    // told apart from a report that found staging empty.
    std::optional<std::vector<std::string>> duringSend;
    SendOutcome outcome;
    rig.transport->send({request, DragPayloadLease::Memory{value}, value.size(), digestOf(value)}, *transferID,
                        rig.harness.b().machineID,
                        [&](uint64_t, uint64_t) {
                            // Progress may come from another thread, hence the lock. Later reports
                            // leave the first listing alone.
                            std::lock_guard lock(seenMutex);
                            if (!duringSend)
                                duringSend = rig.stagingLeft();
                        },
                        outcome.completion());
    ASSERT_TRUE(testsupport::waitFor([&] { return outcome.done.load(); }));
    EXPECT_EQ(outcome.failure(), "ok");
    // The sender's completion can run before B has answered, so the answer gets a wait of its own.
    ASSERT_TRUE(testsupport::waitFor([&] { return answers.lines().size() == 1; }));
    EXPECT_EQ(answers.lines(), (std::vector<std::string>{"value ok"}));
    EXPECT_EQ(receiver->bytes(), value);
    EXPECT_TRUE(receiver->isComplete());
    EXPECT_TRUE(rig.stagingLeft().empty()) << "the inline file and its folder went with the send";
    std::lock_guard lock(seenMutex);
    ASSERT_TRUE(duringSend) << "no progress was reported";
    // Two entries are the send's folder and the file inside it. The name check below looks at
    // both, so it does not depend on the order of the listing.
    ASSERT_EQ(duringSend->size(), 2u);
    const bool named = fs::path((*duringSend)[0]).filename() == "inline-7" ||
                       fs::path((*duringSend)[1]).filename() == "inline-7";
    EXPECT_TRUE(named) << "the value's file is \"inline-\" and the representation ID";
}

TEST(DragProductionAdaptersTwoMacs, WithoutASessionTheSendIsUnavailableAndLeavesNothing) {
    TwoMacsRig rig;
    // The rig is not linked, so there is no session for any peer and no transfer ID to be had.
    EXPECT_FALSE(rig.transport->allocateTransferID("nobody"));
    // Built by hand, since no registry takes part: the send is refused before a receiver would
    // matter.
    const DragRepresentationRequest request{session, generation, DragProviderRequestID{3}, itemID,
                                            DragRepresentationID{7}};
    const Bytes value = bytesOf("no session");
    SendOutcome outcome;
    rig.transport->send({request, DragPayloadLease::Memory{value}, value.size(), digestOf(value)}, 5, "nobody",
                        outcome.progress(), outcome.completion());
    // Read without waiting on purpose: the completion must have run before `send` returned.
    ASSERT_TRUE(outcome.done.load()) << "the refusal is told at once";
    EXPECT_EQ(outcome.failure(), "unavailable");
    EXPECT_EQ(outcome.progressCalls.load(), 0);
    EXPECT_TRUE(rig.stagingLeft().empty()) << "a refused send removes its inline file too";
    // Transfer 5 has already ended and its peer has no session; cancelling it must still be
    // harmless.
    EXPECT_NO_THROW(rig.transport->cancel(5, "nobody"));

    // A refusing probe stops a memory send before anything is written.
    auto refusing = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    // Uses the same private root as the first transport, so that `stagingLeft` would show anything
    // this one wrote.
    auto fileSystem = std::make_shared<SystemDragStagingFileSystem>(
        refusing, rig.files, rig.runner, rig.clock,
        [root = rig.privateRoot] { return platform::PrivateFolder::openOrCreate(root); });
    auto denied = PeerDragBulkTransport::make(
        {rig.harness.a().manager, rig.vault, fileSystem, refusing, rig.harness.queues->makeQueue("test.denied")});
    SendOutcome refused;
    denied->send({request, DragPayloadLease::Memory{value}, value.size(), digestOf(value)}, 6, "nobody",
                 refused.progress(), refused.completion());
    ASSERT_TRUE(refused.done.load());
    // The peer is again "nobody", which would give "unavailable" if the send got as far as the
    // session. Another error shows that the probe's refusal came first.
    EXPECT_NE(refused.failure(), "unavailable");
    EXPECT_TRUE(rig.stagingLeft().empty());
}

}  // namespace
