/*
 * Drives the provider registry through the whole life of a request: admission, inline bytes, bulk
 * transfer or local file, deadline, and cancellation. `RegistryRig` joins it to a real bulk
 * receive registry and a deadline scheduler on one manual clock, so a test moves time with
 * `advance` and feeds the peer's records by hand. Results are visible as soon as a call returns,
 * in three logs: the answers to the asker, the finished callbacks, and the transfers the peer was
 * told to stop. The rules tested throughout are that a request ends once, and that a failure
 * leaves no file, armed deadline or running transfer behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/RemoteDragProxy/DragLeaseDelivery.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
namespace fs = std::filesystem;
using ProviderKind = DragRepresentationProviderError::Kind;

namespace {

constexpr uint64_t oneSecond = 1'000'000'000;
const MachineID sourceMac{"source-mac"};

// Hands out the same request ID every time.
class RepeatingIDs final : public DragIDGenerating {
public:
    // Session and hop IDs are defaults, as the test needs a repeated request ID and nothing else.
    DragSessionID nextSessionID() override { return {}; }
    DragHopID nextHopID() override { return {}; }
    DragProviderRequestID nextRequestID() override { return DragProviderRequestID{7}; }
};

struct RigOptions {
    // False hands the registry no scheduler, so its requests have no deadline.
    bool withScheduler = true;
    // False takes away both the bulk registry and the peer that transfers would come from.
    bool withBulk = true;
    std::shared_ptr<DragIDGenerating> ids = nullptr;  // the system generator when none
};

// One crossed drag's registry over the real bulk receive registry and the gesture owner's deadline
// scheduler, all in virtual time.
struct RegistryRig {
    using Options = RigOptions;

    // Declared before the scheduler and the bulk registry, whose initializers use it; it is also
    // destroyed after them.
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<DispatchDragDeadlineScheduler> scheduler =
        std::make_shared<DispatchDragDeadlineScheduler>(dispatch);
    // The clock function reads the manual clock, so the bulk registry's idea of time moves with
    // `dispatch.advance` like the deadlines do.
    std::shared_ptr<DragBulkReceiveRegistry> bulk = DragBulkReceiveRegistry::make(
        16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
        [clock = dispatch.manualClock()] { return clock->uptimeNanos(); }, dispatch);
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    RecordingAnswers answers;
    std::vector<std::string> finished;  // "<id> true|false" from the finished callback
    std::vector<uint64_t> stops;        // transfers the peer was asked to stop sending

    explicit RegistryRig(std::vector<DragRepresentationDescriptor> representations, Options options = {}) {
        // Both callbacks in this constructor capture `this`, so a rig must stay where it was built
        // and must not be copied or moved.
        bulk->setStopSending([this](const MachineID&, uint64_t id) { stops.push_back(id); });
        // The system generator counts request IDs up from 1 in each rig, which is why tests can
        // name the IDs they expect.
        auto ids = options.ids ? options.ids
                               : std::make_shared<SystemDragIDGenerator>(
                                     DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord));
        // Throws for an invalid manifest, so a rig cannot be built around one.
        registry = DragRepresentationProviderRegistry::make(
            {manifestOf(std::move(representations)), cache, ids, options.withBulk ? bulk : nullptr,
             options.withBulk ? std::optional<MachineID>(sourceMac) : std::nullopt,
             options.withScheduler ? scheduler : nullptr, files});
        registry->setProviderFinishedCallback([this](DragProviderRequestID id, bool succeeded) {
            finished.push_back(std::to_string(id.rawValue) + (succeeded ? " true" : " false"));
        });
    }

    // Lets a refusal escape as an exception; a test that expects one uses `refusal` instead.
    DragRepresentationRequest ask(uint32_t representation, const std::string& label) {
        return registry->request(session, generation, itemID, DragRepresentationID{representation},
                                 answers.completion(label));
    }
    // No result means that the request was admitted, and it is then really pending and has used up
    // its representation. A refused request must not call its completion either: that would add a
    // "refused" line to the answers.
    std::optional<ProviderKind> refusal(const DragSessionID& s, uint64_t g, uint32_t representation) {
        try {
            registry->request(s, g, itemID, DragRepresentationID{representation},
                              answers.completion("refused"));
        } catch (const DragRepresentationProviderError& error) {
            return error.kind();
        }
        return std::nullopt;
    }
    // Handled on the calling thread under the source Mac's ID, so a test can check the outcome on
    // the next line.
    void feed(const std::vector<BulkRecord>& records) {
        for (const auto& record : records)
            bulk->handle(record, sourceMac);
    }
};

}  // namespace

TEST(DragRepresentationProviderRegistry, AdmitsEachRepresentationOnceInTheOrderOfItsChecks) {
    RegistryRig rig({descriptor(1, DragStorageClass::boundedValue),
                     descriptor(2, DragStorageClass::boundedValue),
                     descriptor(3, DragStorageClass::boundedValue)});
    // Refused requests change nothing: representation 1 can still be asked for afterwards.
    EXPECT_EQ(rig.refusal({9, 9}, generation, 1), ProviderKind::inactiveSession);
    // Session and generation are both wrong here and the session is reported, which fixes the
    // order of the two checks.
    EXPECT_EQ(rig.refusal({9, 9}, generation + 1, 1), ProviderKind::inactiveSession);
    EXPECT_EQ(rig.refusal(session, generation + 1, 1), ProviderKind::staleGeneration);
    EXPECT_EQ(rig.refusal(session, generation, 99), ProviderKind::unknownRepresentation);

    const auto first = rig.ask(1, "a");
    // The ID is 1 although four requests were refused before it: a refusal does not draw from the
    // generator.
    EXPECT_EQ(first, (DragRepresentationRequest{session, generation, DragProviderRequestID{1}, itemID,
                                                DragRepresentationID{1}}));
    EXPECT_EQ(rig.refusal(session, generation, 1), ProviderKind::representationAlreadyConsumed);
    ASSERT_TRUE(rig.registry->completeInline(first.requestID, {}));
    EXPECT_EQ(rig.refusal(session, generation, 1), ProviderKind::representationAlreadyConsumed)
        << "consumed even after it was answered";

    const auto other = rig.ask(2, "b");
    EXPECT_EQ(other.requestID, DragProviderRequestID{2});
    EXPECT_TRUE(rig.registry->fail(other.requestID, DragRepresentationProviderError(ProviderKind::io)));
    EXPECT_EQ(rig.refusal(session, generation, 2), ProviderKind::representationAlreadyConsumed)
        << "consumed even after it failed";
    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"a ok", "b io"}));
    EXPECT_EQ(rig.finished, (std::vector<std::string>{"1 true", "2 false"}));

    // Cancelling with a wrong session or generation returns no IDs and leaves the registry open,
    // as the next admission shows.
    EXPECT_TRUE(rig.registry->cancel({9, 9}, generation).empty());
    EXPECT_TRUE(rig.registry->cancel(session, generation + 1).empty());
    EXPECT_EQ(rig.refusal(session, generation, 3), std::nullopt) << "another drag's cancel changes nothing";
    // Returns the requests that were still pending. 1 was answered and 2 failed, so 3 alone is
    // left.
    EXPECT_EQ(rig.registry->cancel(session, generation), std::vector<DragProviderRequestID>{{3}});
    EXPECT_EQ(rig.refusal(session, generation, 3), ProviderKind::cancelled);
    // The session is wrong as well, yet `cancelled` is reported: that check comes before all the
    // others.
    EXPECT_EQ(rig.refusal({9, 9}, generation, 1), ProviderKind::cancelled) << "cancelled comes first";
}

// A staged pull, made ahead of the drop, leaves the key to an on-demand request: one whose staging
// failed, or whose staged copy went, is still fetched when the drop asks for it. Only a second staged
// pull while the first is pending, or any pull after an on-demand one, is refused. A drop may wait for
// a pending staged pull to end.
TEST(DragRepresentationProviderRegistry, AStagedPullLeavesItsRepresentationToBeAskedForOnDemand) {
    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile), descriptor(2, DragStorageClass::promisedFile)});
    // The same arguments as `ask`, but through the staged entry point, which keeps its own record
    // of what was consumed.
    const auto stage = [&](uint32_t representation, const std::string& label) {
        return rig.registry->requestStaged(session, generation, itemID, DragRepresentationID{representation},
                                           rig.answers.completion(label));
    };
    const auto stagedRefusal = [&](uint32_t representation) -> std::optional<ProviderKind> {
        try {
            stage(representation, "refused");
        } catch (const DragRepresentationProviderError& error) {
            return error.kind();
        }
        return std::nullopt;
    };

    const DragRepresentationKey first{session, itemID, DragRepresentationID{1}};
    int heardEnded = 0;
    // Returns whether there is a pending staged pull to wait for. On false the callback is
    // dropped, so the first call adds nothing to `heardEnded`.
    const auto waitForIt = [&] { return rig.registry->whenStagedPullEnds(first, [&] { ++heardEnded; }); };
    EXPECT_FALSE(waitForIt()) << "no staged pull to wait for yet";
    const auto staged = stage(1, "staged");
    EXPECT_EQ(stagedRefusal(1), ProviderKind::representationAlreadyConsumed) << "one staged pull at a time";
    EXPECT_TRUE(waitForIt());
    EXPECT_EQ(heardEnded, 0);
    // A failure counts as an end too: the waiting callback runs during this call and is not told
    // which way the pull ended.
    EXPECT_TRUE(rig.registry->fail(staged.requestID, DragRepresentationProviderError(ProviderKind::io)));
    EXPECT_EQ(heardEnded, 1) << "told once its staged pull ended";
    EXPECT_FALSE(waitForIt());
    // Admitted although the staged pull used the same representation, and under an ID of its own.
    const auto onDemand = rig.ask(1, "on demand");
    EXPECT_NE(onDemand.requestID, staged.requestID);
    EXPECT_EQ(stagedRefusal(1), ProviderKind::representationAlreadyConsumed) << "asked for on demand";
    EXPECT_EQ(rig.refusal(session, generation, 1), ProviderKind::representationAlreadyConsumed);

    // Asked for on demand while its staged pull is still under way, too.
    const auto second = stage(2, "second staged");
    // Two pulls of representation 2 are now pending side by side. Each is answered through its own
    // ID, and ending the staged one leaves the other open.
    const auto whileStaging = rig.ask(2, "second on demand");
    ASSERT_TRUE(rig.registry->completeInline(second.requestID, {}));
    ASSERT_TRUE(rig.registry->completeInline(whileStaging.requestID, {}));
    EXPECT_EQ(rig.answers.lines(),
              (std::vector<std::string>{"staged io", "second staged ok", "second on demand ok"}));
}

TEST(DragRepresentationProviderRegistry, IsMadeOnlyForAValidManifest) {
    auto manifest = manifestOf({descriptor(1, DragStorageClass::boundedValue)});
    // Generation 0 is not valid, and `make` must throw before there is a registry to ask.
    manifest.generation = 0;
    try {
        DragRepresentationProviderRegistry::make({manifest, DragRepresentationCache::make(),
                                                  std::make_shared<RepeatingIDs>(), nullptr, std::nullopt,
                                                  nullptr, std::make_shared<platform::PosixFileCalls>()});
        ADD_FAILURE() << "made for a manifest of generation 0";
    } catch (const DragManifestValidationError& error) {
        EXPECT_EQ(error, DragManifestValidationError::zeroGeneration());
    }
}

TEST(DragRepresentationProviderRegistry, RefusesAnIDTheGeneratorHandedOutBefore) {
    RegistryRig rig(
        {descriptor(1, DragStorageClass::boundedValue), descriptor(2, DragStorageClass::boundedValue)},
        {.ids = std::make_shared<RepeatingIDs>()});
    EXPECT_EQ(rig.ask(1, "a").requestID, DragProviderRequestID{7});
    // Representation 2 has not been asked for, so the repeated ID 7 is the sole reason for this
    // refusal.
    EXPECT_EQ(rig.refusal(session, generation, 2), ProviderKind::duplicateRequestID);
    // The first request is still pending under ID 7 and is answered once; the refused one left no
    // trace in the answers.
    rig.registry->cancel(session, generation);
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a cancelled"});
}

TEST(DragRepresentationProviderRegistry, ChecksInlineBytesByCapThenSizeThenDigest) {
    // `cap` is the largest inline answer allowed and `over` is one byte longer.
    const Bytes cap(DragRepresentationProviderRegistry::maximumInlineBytes, 'x');
    const Bytes over(DragRepresentationProviderRegistry::maximumInlineBytes + 1, 'x');
    const Bytes hello = bytesOf("hello");
    struct Case {
        const char* what;
        DragRepresentationDescriptor descriptor;
        Bytes data;
        const char* expected;
    };
    // Several rows break more than one rule, to fix which error wins. The second is over the cap
    // and also not the declared 5 bytes, yet it reports "oversized". In "size before digest" the
    // digest of "hello" is right, but 5 bytes against a declared 4 already end the check.
    const Case cases[] = {
        {"exactly the cap", descriptor(1, DragStorageClass::boundedValue, cap.size(), digestOf(cap)), cap,
         "ok"},
        {"one over the cap, before size and digest",
         descriptor(1, DragStorageClass::boundedValue, 5, digestOf(hello)), over, "oversized"},
        {"empty, declared 0", descriptor(1, DragStorageClass::boundedValue, 0), {}, "ok"},
        {"empty, nothing declared", descriptor(1, DragStorageClass::boundedValue), {}, "ok"},
        {"empty, declared 5", descriptor(1, DragStorageClass::boundedValue, 5), {}, "declaredLengthMismatch"},
        {"size before digest", descriptor(1, DragStorageClass::boundedValue, 4, digestOf(hello)), hello,
         "declaredLengthMismatch"},
        {"another digest", descriptor(1, DragStorageClass::boundedValue, 5, digestOf(bytesOf("world"))),
         hello, "digestMismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig for each case, since representation 1 can be asked for once per registry.
        RegistryRig rig({c.descriptor});
        auto receiver = std::make_shared<RecordingReceiver>();
        const auto request = rig.ask(1, "a");
        ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
        // True means that this call ended the request, even when the bytes were refused; the error
        // goes to the asker's completion.
        EXPECT_TRUE(rig.registry->completeInline(request.requestID, c.data));
        EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{std::string("a ") + c.expected});
        EXPECT_TRUE(receiver->calls().empty()) << "an inline answer lets the receiver go untold";
        if (std::string(c.expected) == "ok") {
            const auto lease = rig.answers.leases().at(0);
            EXPECT_EQ(lease.request, request);
            EXPECT_EQ(lease.source, DragPayloadLease::Source(DragPayloadLease::Memory{c.data}));
            // The size is copied from the descriptor and may be absent, while the digest below is
            // computed from the bytes even when none was declared.
            EXPECT_EQ(lease.declaredByteCount, c.descriptor.declaredByteCount);
            EXPECT_EQ(lease.sha256, digestOf(c.data));
        }
        // A second answer, and one for an ID never admitted, report false and call nothing.
        EXPECT_FALSE(rig.registry->completeInline(request.requestID, c.data));
        EXPECT_FALSE(rig.registry->completeInline(DragProviderRequestID{99}, c.data));
        EXPECT_FALSE(
            rig.registry->fail(request.requestID, DragRepresentationProviderError(ProviderKind::io)));
        // The path does not exist, but the result is false and not an `io` answer: the request is
        // gone, so the call has nothing to fail.
        EXPECT_FALSE(rig.registry->deliverFile(request.requestID, "/nonexistent", std::nullopt));
        EXPECT_EQ(rig.answers.lines().size(), 1u);
        EXPECT_EQ(rig.finished.size(), 1u);
    }
}

TEST(DragRepresentationProviderRegistry, AnUnansweredRequestTimesOutAfterOneSecond) {
    RegistryRig rig(
        {descriptor(1, DragStorageClass::boundedValue), descriptor(2, DragStorageClass::boundedValue)});
    auto receiver = std::make_shared<RecordingReceiver>();
    const auto request = rig.ask(1, "a");
    ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
    // One nanosecond short of the deadline, so the next `advance(1)` fires it exactly at one
    // second.
    rig.dispatch.advance(oneSecond - 1);
    EXPECT_TRUE(rig.answers.lines().empty());
    rig.dispatch.advance(1);
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a timeout"});
    // The timeout has ended the request, so a late answer is turned away and the asker hears
    // nothing more.
    EXPECT_FALSE(rig.registry->completeInline(request.requestID, bytesOf("late")));
    EXPECT_EQ(rig.answers.lines().size(), 1u);

    // An answered request's deadline is gone with it.
    const auto answered = rig.ask(2, "b");
    ASSERT_TRUE(rig.registry->completeInline(answered.requestID, bytesOf("now")));
    // Ten more seconds give a leftover deadline ample time to fire and add a second line for "b".
    rig.dispatch.advance(10 * oneSecond);
    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"a timeout", "b ok"}));
    EXPECT_EQ(rig.scheduler->armedCount(), 0u);
}

TEST(DragRepresentationProviderRegistry, WithoutASchedulerNothingTimesOut) {
    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile)}, {.withScheduler = false});
    const auto request = rig.ask(1, "a");
    auto receiver = std::make_shared<RecordingReceiver>();
    ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
    const Bytes bytes = patternBytes(30);
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(request.requestID, 5, bytes.size(), digestOf(bytes), receiver));
    const auto records = peerStream(5, bytes, 10);
    // 30 bytes in chunks of 10 make five records: start, three chunks and end. The first two are
    // the start and one chunk, so the transfer is left part-way.
    rig.feed({records.begin(), records.begin() + 2});
    // An hour passes in the middle of the transfer, and the request is still open for the rest.
    rig.dispatch.advance(3600 * oneSecond);
    EXPECT_TRUE(rig.answers.lines().empty());
    EXPECT_EQ(rig.registry->inboundTicks(), 0u) << "chunks count only while a deadline is armed";
    rig.feed({records.begin() + 2, records.end()});
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a ok"});
    EXPECT_EQ(receiver->bytes(), bytes);
}

TEST(DragRepresentationProviderRegistry, ABulkBoundRequestLivesWhileBytesKeepComing) {
    const Bytes bytes = patternBytes(100);
    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile, bytes.size(), digestOf(bytes)),
                     descriptor(2, DragStorageClass::promisedFile)});
    auto receiver = std::make_shared<RecordingReceiver>();
    const auto request = rig.ask(1, "steady");
    ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
    // Binding the request to a transfer replaces its one-second deadline by one of 10 seconds that
    // looks for progress.
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(request.requestID, 40, bytes.size(), digestOf(bytes), receiver));
    const auto records = peerStream(40, bytes, 10);
    rig.feed({records.front()});
    // The bounds leave out the start record at the front and the end record at the back, so the
    // loop feeds the ten chunks.
    for (size_t chunk = 1; chunk + 1 < records.size(); ++chunk) {
        rig.dispatch.advance(9 * oneSecond);
        rig.feed({records[chunk]});
    }
    EXPECT_TRUE(rig.answers.lines().empty()) << "90 seconds, a chunk every 9";
    // One tick per chunk: 100 bytes in chunks of 10. The start record does not count.
    EXPECT_EQ(rig.registry->inboundTicks(), 10u);
    rig.feed({records.back()});
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"steady ok"});
    EXPECT_EQ(rig.answers.leases().at(0).sha256, digestOf(bytes));

    // The second stalls after one chunk: it fails once 10 seconds pass without a byte, and its
    // transfer is cancelled in the bulk registry.
    auto stalled = std::make_shared<RecordingReceiver>();
    const auto other = rig.ask(2, "stalled");
    ASSERT_TRUE(rig.registry->attachReceiver(stalled, other.requestID));
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(other.requestID, 41, bytes.size(), digestOf(bytes), stalled));
    const auto more = peerStream(41, bytes, 10);
    rig.dispatch.advance(9 * oneSecond);
    rig.feed({more[0], more[1]});
    // The deadline works in whole windows and is not reset by each byte. Bound at 0 s, it fires at
    // 10 s, sees the chunk from 9 s and is armed again for 20 s. The request is alive one
    // nanosecond before that and fails at 20 s, which is 11 s after its last byte.
    rig.dispatch.advance(oneSecond);  // the first 10 seconds saw a byte
    rig.dispatch.advance(10 * oneSecond - 1);
    EXPECT_EQ(rig.answers.lines().size(), 1u);
    rig.dispatch.advance(1);
    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"steady ok", "stalled timeout"}));
    // Only the stalled transfer is stopped; number 40 had already completed.
    EXPECT_EQ(rig.stops, std::vector<uint64_t>{41});
    EXPECT_EQ(stalled->calls().back(), "abort") << "the cancelled transfer's sink aborts it";
    EXPECT_EQ(rig.scheduler->armedCount(), 0u);
}

TEST(DragRepresentationProviderRegistry, LandsA64MiBPromisedFileByteExact) {
    // 64 × 1,048,576 = 67,108,864 bytes. In chunks of 262,144 that makes 256, the tick count
    // expected below.
    const Bytes bytes = patternBytes(64u << 20);
    const Bytes digest = digestOf(bytes);
    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile, bytes.size(), digest)});
    PromisedFileRig file;
    const auto request = rig.ask(1, "a");
    ASSERT_TRUE(rig.registry->attachReceiver(file.receiver, request.requestID));
    ASSERT_TRUE(rig.registry->acceptProviderBulk(request.requestID, 77, bytes.size(), digest, file.receiver));
    rig.feed(peerStream(77, bytes, 256u << 10));
    ASSERT_EQ(rig.answers.lines(), std::vector<std::string>{"a ok"});
    const auto lease = rig.answers.leases().at(0);
    EXPECT_EQ(lease.sha256, digest);
    EXPECT_EQ(lease.declaredByteCount, bytes.size());
    // The lease holds empty memory because the bytes went to the receiver as they arrived. Its
    // size and digest still describe the whole file.
    EXPECT_EQ(lease.source, DragPayloadLease::Source(DragPayloadLease::Memory{}));
    EXPECT_TRUE(file.receiver->isComplete());
    // The finished name is the only one in the folder, so no partial file remains beside it.
    EXPECT_EQ(file.names(), std::set<std::string>{"payload.bin"});
    EXPECT_TRUE(file.landed() == bytes);
    EXPECT_EQ(rig.registry->inboundTicks(), 256u);
    // Delivering the lease finds the receiver complete and leaves it be.
    std::optional<std::exception_ptr> delivered;
    deliverLease(lease, *file.receiver, *rig.files, [&](std::exception_ptr error) { delivered = error; });
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(*delivered);
    EXPECT_TRUE(file.landed() == bytes);
    // The drag's end leaves the landed file alone.
    rig.registry->cancel(session, generation);
    EXPECT_TRUE(file.receiver->isComplete());
    EXPECT_TRUE(rig.stops.empty());
}

TEST(DragRepresentationProviderRegistry, LandsNothingThatDoesNotMatchTheAnnouncement) {
    const Bytes bytes = patternBytes(40);
    Bytes longer = bytes;
    longer.push_back(0);
    // `accepted` is what the announcement itself returns. Rows that are turned down there send no
    // records, and their answer must come from the announcement.
    struct Case {
        const char* what;
        DragRepresentationDescriptor descriptor;
        uint64_t announcedBytes;
        Bytes announcedDigest;
        std::vector<BulkRecord> sent;
        bool accepted;
        const char* expected;
    };
    // In the first row the bytes are right and the end record lies; in the second the announcement
    // and the end record agree, but the bytes do not match them. In the third, 41 bytes arrive
    // where 40 were announced, which is an `io` failure and not a digest mismatch.
    const Case cases[] = {
        {"the end record's digest differs", descriptor(1, DragStorageClass::promisedFile), bytes.size(),
         digestOf(bytes), peerStream(9, bytes, 16, digestOf(longer)), true, "digestMismatch"},
        {"the bytes differ from the announced digest", descriptor(1, DragStorageClass::promisedFile),
         bytes.size(), digestOf(longer), peerStream(9, bytes, 16, digestOf(longer)), true, "digestMismatch"},
        {"a stream longer than announced", descriptor(1, DragStorageClass::promisedFile), bytes.size(),
         digestOf(bytes), peerStream(9, longer, 16), true, "io"},
        {"an announcement of another size than declared",
         descriptor(1, DragStorageClass::promisedFile, 41),
         bytes.size(),
         digestOf(bytes),
         {},
         false,
         "declaredLengthMismatch"},
        {"an announcement of another digest than declared",
         descriptor(1, DragStorageClass::promisedFile, std::nullopt, digestOf(longer)),
         bytes.size(),
         digestOf(bytes),
         {},
         false,
         "digestMismatch"},
        {"a bounded value over its class's bound",
         descriptor(1, DragStorageClass::boundedValue),
         8388609,
         digestOf(bytes),
         {},
         false,
         "io"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryRig rig({c.descriptor});
        PromisedFileRig file;
        const auto request = rig.ask(1, "a");
        ASSERT_TRUE(rig.registry->attachReceiver(file.receiver, request.requestID));
        EXPECT_EQ(rig.registry->acceptProviderBulk(request.requestID, 9, c.announcedBytes, c.announcedDigest,
                                                   file.receiver),
                  c.accepted);
        rig.feed(c.sent);
        // A second ending must not replace the first. If the request were still open here, the
        // mismatch rows would answer "io" instead of their own error.
        rig.registry->fail(request.requestID,
                           DragRepresentationProviderError(ProviderKind::io));  // as a caller does
        EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{std::string("a ") + c.expected});
        EXPECT_FALSE(file.receiver->isComplete());
        // The receiver writes to a real folder, so an aborted transfer has to clean up the bytes
        // it had already written.
        EXPECT_TRUE(file.names().empty()) << "neither the file nor a partial is left";
    }
}

TEST(DragRepresentationProviderRegistry, CancellingTheDragEndsEveryPullInAscendingOrder) {
    RegistryRig rig(
        {descriptor(1, DragStorageClass::promisedFile), descriptor(2, DragStorageClass::promisedFile),
         descriptor(3, DragStorageClass::boundedValue), descriptor(4, DragStorageClass::boundedValue)});
    PromisedFileRig fileA, fileB;
    auto third = std::make_shared<RecordingReceiver>();
    const auto a = rig.ask(1, "a");
    const auto b = rig.ask(2, "b");
    const auto c = rig.ask(3, "c");
    ASSERT_TRUE(rig.registry->attachReceiver(fileA.receiver, a.requestID));
    ASSERT_TRUE(rig.registry->attachReceiver(fileB.receiver, b.requestID));
    ASSERT_TRUE(rig.registry->attachReceiver(third, c.requestID));
    const Bytes bytes = patternBytes(64);
    // Two transfers part-way, and a preload in flight.
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(b.requestID, 21, bytes.size(), digestOf(bytes), fileB.receiver));
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(a.requestID, 20, bytes.size(), digestOf(bytes), fileA.receiver));
    std::vector<bool> preloaded;
    // Representation 4 is preloaded without a request, so it has no ID in the list that `cancel`
    // returns and is told through its own callback.
    ASSERT_TRUE(rig.registry->preload({session, itemID, DragRepresentationID{4}}, 30, bytes.size(),
                                      digestOf(bytes), [&](bool stored) { preloaded.push_back(stored); }));
    const auto sentA = peerStream(20, bytes, 16), sentB = peerStream(21, bytes, 16),
               sentP = peerStream(30, bytes, 16);
    // The start and the first 16 bytes of each transfer, so that all three are under way and file
    // A has a partial on disk.
    rig.feed({sentA[0], sentA[1], sentB[0], sentB[1], sentP[0], sentP[1]});
    EXPECT_FALSE(fileA.names().empty());

    // The IDs come back in ascending order, and the askers are answered in that same order.
    EXPECT_EQ(rig.registry->cancel(session, generation),
              (std::vector<DragProviderRequestID>{a.requestID, b.requestID, c.requestID}));
    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"a cancelled", "b cancelled", "c cancelled"}));
    EXPECT_EQ(rig.stops, (std::vector<uint64_t>{30, 20, 21})) << "preloads first, then by transfer ID";
    // A cancelled preload is still told, once and with false, so its owner does not wait for a
    // value that will not come.
    EXPECT_EQ(preloaded, std::vector<bool>{false});
    EXPECT_TRUE(fileA.names().empty());
    EXPECT_TRUE(fileB.names().empty());
    // Request c had a receiver but no transfer, so it gets a single abort from the registry alone.
    EXPECT_EQ(third->calls(), std::vector<std::string>{"abort"});
    // What the peer still sends lands nowhere.
    rig.feed({sentA.begin() + 2, sentA.end()});
    EXPECT_TRUE(fileA.names().empty());
    EXPECT_EQ(rig.answers.lines().size(), 3u);
    EXPECT_EQ(rig.scheduler->armedCount(), 0u);
}

TEST(DragRepresentationProviderRegistry, AFailedMaterializationStopsItsInboundTransfer) {
    testsupport::TemporaryFolder temporary{"ferrovel-provider-inbound"};
    platform::ManualDispatchQueueFactory watermarkTimers;
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    auto admission = DropAdmissionController::make([] { return std::optional<uint64_t>(); });
    const Bytes bytes = patternBytes(64);
    // A materialization over a reserved name in the temporary folder, sized for the 64 bytes of
    // the transfer. It stands behind the receiver below, so that it can fail while bytes are still
    // arriving.
    DropMaterialization::Parts parts;
    parts.key = {session, itemID, DragRepresentationID{1}};
    parts.stagedFile = DropNameReservation::reserve("payload.bin", temporary.path(), *probe, *files);
    parts.watermark =
        DropWatermark::make(bytes.size(), watermarkTimers.makeQueue("app.ferrovel.drop-watermark"));
    parts.ticket = admission->admit(bytes.size(), false);
    parts.driveSession = dragSessionHex(session);
    parts.name = "payload.bin";
    parts.admission = admission;
    parts.hostAccess = probe;
    parts.files = files;
    auto materialization = DropMaterialization::make(std::move(parts));

    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile)});
    // The receiver writes through the materialization, which is how a failure there can find its
    // way back to the registry.
    PromisedFileRig file(materialization);
    const auto request = rig.ask(1, "a");
    ASSERT_TRUE(rig.registry->attachReceiver(file.receiver, request.requestID));
    ASSERT_TRUE(rig.registry->acceptProviderBulk(request.requestID, 12, bytes.size(), digestOf(bytes),
                                                 file.receiver));
    const auto sent = peerStream(12, bytes, 16);
    rig.feed({sent[0], sent[1]});
    // One chunk of 16 bytes was fed, and the watermark already counts it as durable.
    EXPECT_EQ(materialization->watermark()->snapshot().durable, 16u);

    // The failure starts at the file's end and not in the registry. It still has to reach the peer
    // as a stop of transfer 12 and the asker as a cancellation.
    materialization->fail();
    EXPECT_EQ(rig.stops, std::vector<uint64_t>{12});
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a cancelled"});
    rig.feed({sent.begin() + 2, sent.end()});
    EXPECT_EQ(rig.answers.lines().size(), 1u);

    // Once the registry is gone the stop does nothing.
    std::weak_ptr<DragRepresentationProviderRegistry> weak = rig.registry;
    rig.registry.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(DragRepresentationProviderRegistry, PreloadsOnlyBoundedValuesThatMatchTheirDescriptor) {
    const Bytes value = bytesOf("preloaded value");
    const DragRepresentationKey key{session, itemID, DragRepresentationID{1}};
    struct Case {
        const char* what;
        DragRepresentationDescriptor descriptor;
        uint64_t announcedBytes;
        Bytes announcedDigest;
        bool withBulk;
    };
    // Each row breaks one condition for a preload. The first is one byte over 8 × 1,048,576, and
    // the declared-size row is one byte longer than what is announced.
    const Case cases[] = {
        {"over 8 MiB", descriptor(1, DragStorageClass::boundedValue), 8388609, digestOf(value), true},
        {"a promised file", descriptor(1, DragStorageClass::promisedFile), value.size(), digestOf(value),
         true},
        {"a direct file", descriptor(1, DragStorageClass::directFile), value.size(), digestOf(value), true},
        {"another declared size", descriptor(1, DragStorageClass::boundedValue, value.size() + 1),
         value.size(), digestOf(value), true},
        {"another digest",
         descriptor(1, DragStorageClass::boundedValue, std::nullopt, digestOf(bytesOf("x"))), value.size(),
         digestOf(value), true},
        {"no bulk registry", descriptor(1, DragStorageClass::boundedValue), value.size(), digestOf(value),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryRig rig({c.descriptor}, {.withBulk = c.withBulk});
        int told = 0;
        // Refused by the return value, so the callback must stay silent; a caller would otherwise
        // hear of the same refusal twice.
        EXPECT_FALSE(
            rig.registry->preload(key, 50, c.announcedBytes, c.announcedDigest, [&](bool) { ++told; }));
        // The records come although the preload was refused, as they would from a peer that had
        // already begun. Nothing may reach the cache.
        rig.feed(peerStream(50, value, 4));
        EXPECT_EQ(told, 0);
        EXPECT_FALSE(rig.cache->value(key));
    }
    {
        SCOPED_TRACE("a value that fits");
        RegistryRig rig({descriptor(1, DragStorageClass::boundedValue, value.size(), digestOf(value))});
        std::vector<bool> told;
        ASSERT_TRUE(rig.registry->preload(key, 50, value.size(), digestOf(value),
                                          [&](bool stored) { told.push_back(stored); }));
        // 15 bytes in chunks of 4 arrive as 4, 4, 4 and 3, and are put together before they are
        // stored and the callback is told.
        rig.feed(peerStream(50, value, 4));
        EXPECT_EQ(told, std::vector<bool>{true});
        ASSERT_TRUE(rig.cache->value(key));
        EXPECT_EQ(rig.cache->value(key)->view.size(), value.size());
        EXPECT_TRUE(std::equal(value.begin(), value.end(), rig.cache->value(key)->view.begin()));
    }
    {
        SCOPED_TRACE("a value past the drag's 32 MiB");
        RegistryRig rig({descriptor(1, DragStorageClass::boundedValue)});
        const auto eightMiB = HeldBytes::own(Bytes(DragRepresentationCache::maximumValueBytes, 'v'));
        // Four values of 8 MiB fill the session's 32 MiB, so not one more byte fits.
        for (uint32_t other = 10; other < 14; ++other)
            rig.cache->store(eightMiB, {session, itemID, DragRepresentationID{other}});
        std::vector<bool> told;
        // The announcement is accepted, since it fits its descriptor. The lack of room shows when
        // the complete value is stored, and is told as false through the callback.
        ASSERT_TRUE(rig.registry->preload(key, 50, value.size(), digestOf(value),
                                          [&](bool stored) { told.push_back(stored); }));
        rig.feed(peerStream(50, value, 4));
        EXPECT_EQ(told, std::vector<bool>{false});
        EXPECT_FALSE(rig.cache->value(key));
    }
}

TEST(DragRepresentationProviderRegistry, DeliversAFileOfThisMacInChunks) {
    testsupport::TemporaryFolder temporary{"ferrovel-provider-file"};
    // 2 × 1,048,576 + 5 = 2,097,157 bytes: two full chunks of 1 MiB and a last one of 5.
    const Bytes bytes = patternBytes((2u << 20) + 5);
    const fs::path source = temporary.path() / "vault.bin";
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    struct Case {
        const char* what;
        std::optional<Bytes> declared;  // the descriptor's digest
        std::optional<Bytes> given;     // deliverFile's
        fs::path file;
        const char* expected;
        std::optional<Bytes> leaseDigest;
    };
    // When the descriptor declares a digest it wins, and the one given to `deliverFile` is not
    // looked at, as the second row shows. With neither, the file goes unchecked and the lease
    // carries no digest.
    const Case cases[] = {
        {"no digest anywhere", std::nullopt, std::nullopt, source, "ok", std::nullopt},
        {"the declared digest", digestOf(bytes), digestOf(bytesOf("ignored")), source, "ok", digestOf(bytes)},
        {"a given digest that differs", std::nullopt, digestOf(bytesOf("other")), source, "digestMismatch",
         std::nullopt},
        {"a missing file", std::nullopt, std::nullopt, temporary.path() / "missing.bin", "io", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegistryRig rig({descriptor(1, DragStorageClass::directFile, std::nullopt, c.declared)});
        auto receiver = std::make_shared<RecordingReceiver>();
        const auto request = rig.ask(1, "a");
        // False here leaves the request open: the same call succeeds once a receiver is attached.
        EXPECT_FALSE(rig.registry->deliverFile(request.requestID, c.file, c.given)) << "no receiver yet";
        ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
        EXPECT_FALSE(rig.registry->attachReceiver(receiver, request.requestID)) << "one receiver per request";
        // True says that the call ended the request, also for the missing file and the wrong
        // digest; the error itself goes to the asker.
        EXPECT_TRUE(rig.registry->deliverFile(request.requestID, c.file, c.given));
        EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{std::string("a ") + c.expected});
        if (std::string(c.expected) == "ok") {
            EXPECT_EQ(receiver->calls(),
                      (std::vector<std::string>{"begin 2097157", "receive 1048576", "receive 1048576",
                                                "receive 5", "finish"}));
            EXPECT_EQ(rig.answers.leases().at(0).sha256, c.leaseDigest);
        } else {
            // A digest is known just after the last byte, so the receiver may have taken the whole
            // file by then. The abort tells it to discard what it has.
            EXPECT_EQ(receiver->calls().back(), "abort");
        }
    }
}

TEST(DragRepresentationProviderRegistry, MapsWhatAReceiverThrowsToWhatTheAskerIsTold) {
    using WriteKind = DragAtomicFileWriteError::Kind;
    struct Case {
        const char* what;
        // Kept as an exception pointer so that one table can hold unrelated types, down to the
        // plain int in the last row.
        std::exception_ptr thrown;
        ProviderKind expected;
    };
    // Length and digest mismatches keep their meaning for the asker. Every other row, including a
    // thrown value that is not a `std::exception`, becomes `io`.
    const Case cases[] = {
        {"a length mismatch", std::make_exception_ptr(DragAtomicFileWriteError::lengthMismatch(5, 4)),
         ProviderKind::declaredLengthMismatch},
        {"a digest mismatch", std::make_exception_ptr(DragAtomicFileWriteError(WriteKind::digestMismatch)),
         ProviderKind::digestMismatch},
        {"no source size",
         std::make_exception_ptr(DragAtomicFileWriteError(WriteKind::sourceSizeUnavailable)),
         ProviderKind::io},
        {"no partial", std::make_exception_ptr(DragAtomicFileWriteError(WriteKind::partialUnavailable)),
         ProviderKind::io},
        {"a failed write", std::make_exception_ptr(DragAtomicFileWriteError(WriteKind::writeFailed)),
         ProviderKind::io},
        {"a failed promotion", std::make_exception_ptr(DragAtomicFileWriteError(WriteKind::promoteFailed)),
         ProviderKind::io},
        {"a file-system error", std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         ProviderKind::io},
        {"something else", std::make_exception_ptr(42), ProviderKind::io},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DragRepresentationProviderError::mapping(c.thrown).kind(), c.expected);
    }
}

TEST(DragRepresentationProviderRegistry, AChunkTheReceiverRefusesFailsTheRequestAndItsTransfer) {
    RegistryRig rig({descriptor(1, DragStorageClass::promisedFile)});
    auto receiver = std::make_shared<RecordingReceiver>();
    receiver->throwOnReceive = true;
    const auto request = rig.ask(1, "a");
    ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
    const Bytes bytes = patternBytes(20);
    ASSERT_TRUE(
        rig.registry->acceptProviderBulk(request.requestID, 8, bytes.size(), digestOf(bytes), receiver));
    // Two chunks are fed, but the receiver sees one: the first failure ends the request, and the
    // second chunk goes nowhere.
    rig.feed(peerStream(8, bytes, 10));
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a io"});
    EXPECT_EQ(rig.stops, std::vector<uint64_t>{8});
    // A receiver has to bear being aborted twice.
    EXPECT_EQ(receiver->calls(), (std::vector<std::string>{"begin 20", "receive 10", "abort", "abort"}))
        << "aborted by the failure, and again by the cancelled transfer's end";
    EXPECT_EQ(rig.scheduler->armedCount(), 0u);
}

TEST(DragRepresentationProviderRegistry, TakesATransferThatArrivedBeforeItsAnnouncement) {
    const Bytes bytes = patternBytes(24);
    const DragRepresentationKey preloaded{session, itemID, DragRepresentationID{2}};
    RegistryRig rig(
        {descriptor(1, DragStorageClass::promisedFile), descriptor(2, DragStorageClass::boundedValue)});
    // Both transfers arrive whole before anything was asked or announced. The bulk registry must
    // keep them until a receiver is registered under their ID.
    rig.feed(peerStream(60, bytes, 8));
    rig.feed(peerStream(61, bytes, 8));
    auto receiver = std::make_shared<RecordingReceiver>();
    const auto request = rig.ask(1, "a");
    ASSERT_TRUE(rig.registry->attachReceiver(receiver, request.requestID));
    // The waiting bytes are delivered inside this call, so the asker is answered before it
    // returns. The registry must therefore be ready for an end that comes while it is still
    // binding the transfer.
    EXPECT_TRUE(
        rig.registry->acceptProviderBulk(request.requestID, 60, bytes.size(), digestOf(bytes), receiver));
    EXPECT_EQ(rig.answers.lines(), std::vector<std::string>{"a ok"}) << "completed while it was registered";
    std::vector<bool> told;
    // The same holds for a preload: its callback has run by the time the call returns true.
    EXPECT_TRUE(rig.registry->preload(preloaded, 61, bytes.size(), digestOf(bytes),
                                      [&](bool stored) { told.push_back(stored); }));
    EXPECT_EQ(told, std::vector<bool>{true});
    EXPECT_TRUE(rig.cache->value(preloaded));
    // Neither is left in flight: no deadline stays armed and the drag's end cancels no transfer.
    EXPECT_EQ(rig.scheduler->armedCount(), 0u);
    rig.registry->cancel(session, generation);
    EXPECT_TRUE(rig.stops.empty());
    // No abort follows the finish, so the cancel did not touch a receiver that was already done.
    EXPECT_EQ(receiver->calls().back(), "finish");
}

TEST(DragRepresentationProviderRegistry, SharesTheSchedulerWithoutTouchingAnotherClientsTimers) {
    RegistryRig rig(
        {descriptor(1, DragStorageClass::boundedValue), descriptor(2, DragStorageClass::boundedValue)});
    // The gesture owner draws its tokens from the same counter.
    const uint64_t ownerToken = rig.scheduler->nextToken();
    int ownerFired = 0;
    // Five seconds is longer than the one-second deadline of the two requests, so this timer must
    // survive the end of both.
    rig.scheduler->schedule(ownerToken, 5 * oneSecond, [&] { ++ownerFired; });
    const auto a = rig.ask(1, "a");
    const auto b = rig.ask(2, "b");
    // The owner's timer and one deadline for each of the two requests.
    EXPECT_EQ(rig.scheduler->armedCount(), 3u);
    EXPECT_TRUE(rig.registry->completeInline(a.requestID, bytesOf("x")));
    EXPECT_EQ(rig.registry->cancel(session, generation), std::vector<DragProviderRequestID>{b.requestID});
    // One request was answered and the other cancelled; each took its own deadline away, and the
    // owner's timer is what remains.
    EXPECT_EQ(rig.scheduler->armedCount(), 1u);
    // If the owner drew token n, the registry took n + 1 and n + 2, so the next one must be
    // greater than n + 2. Separate counters could hand out equal tokens, and cancelling one
    // client's timer would then hit the other's.
    EXPECT_GT(rig.scheduler->nextToken(), ownerToken + 2)
        << "the registry's two tokens came from the counter";
    rig.dispatch.advance(5 * oneSecond);
    EXPECT_EQ(ownerFired, 1);
}
