/*
 * Drives a destination drag session through its whole life: begin stages the promised files,
 * answers come in by request id, and cancel or an early answer ends it. The rig builds the session
 * and the provider registry over the same manifest, cache, staged store and bulk registry, so a
 * test can change one of those directly and then watch how the session reacts. The usual path is
 * descriptors, then a manifest, then a rig, then begin, whose returned requests carry the ids that
 * later answers must name. Begin has to come before any answer, because an answer ahead of it
 * fails the session for good. Results are read back through the returned update, the phase, the
 * request id sets, the recorded answers and the files on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/DragGestureOwner/DragClock.h"
#include "FerrovelApp/DragGestureOwner/DragDeadlineScheduler.h"
#include "FerrovelApp/DragPayloadHost/DestinationDragRepresentationSession.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/RecordingIncomingDrop.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "FerrovelNet/Bulk/DragBulkReceiveRegistry.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
namespace fs = std::filesystem;
using Phase = DestinationDragRepresentationSession::Phase;
using Update = DestinationDragPreloadUpdate;
using IDs = std::set<DragProviderRequestID>;

namespace {

// Given both to the rig's registry and to the separate registry built in the test with held
// deadlines.
const MachineID sourceMac{"source-mac"};

// The optional arguments each switch off one behaviour when left empty: without a declared length
// begin does not stage the file, without a name the staged file takes the item's name or the
// default one, and without a digest a staged file yields no lease.
DragRepresentationDescriptor fileDescriptor(uint32_t id, std::string uti, std::optional<uint64_t> declared,
                                            std::optional<std::string> name = std::nullopt,
                                            std::optional<Bytes> sha256 = std::nullopt) {
    DragRepresentationDescriptor d = descriptor(id, DragStorageClass::promisedFile, declared, std::move(sha256));
    d.uti = std::move(uti);
    d.suggestedFilename = std::move(name);
    return d;
}

// Length and digest are both taken from the same bytes, so the descriptor agrees with its value. A
// test that wants a mismatch alters a field afterwards or answers with another digest.
DragRepresentationDescriptor valueDescriptor(uint32_t id, const Bytes& bytes) {
    return descriptor(id, DragStorageClass::boundedValue, bytes.size(), digestOf(bytes));
}

// One hosted drag over the real provider registry, the real bulk receive registry and the deadline
// scheduler in virtual time (never advanced: no deadline fires), staging into a temporary home.
struct SessionRig {
    // Declared first, so it is destroyed last, after the rig has let go of the store and session
    // that keep files below it.
    testsupport::TemporaryFolder temporary{"ferrovel-destination-session"};
    // Has to stand before the scheduler and the bulk registry, whose initialisers use it; members
    // are built in declaration order.
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<DispatchDragDeadlineScheduler> scheduler =
        std::make_shared<DispatchDragDeadlineScheduler>(dispatch);
    // The stall clock is read through the dispatch factory, so stall time stands still unless a
    // test moves that factory's clock.
    std::shared_ptr<DragBulkReceiveRegistry> bulk = DragBulkReceiveRegistry::make(
        16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
        [clock = dispatch.manualClock()] { return clock->uptimeNanos(); }, dispatch);
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<platform::ScriptedProcessRunner> runner = std::make_shared<platform::ScriptedProcessRunner>();
    // Handed to the session alone, and a separate object from the clock that the bulk registry
    // reads.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    // This and the other pointers without an initialiser stay null until the constructor body,
    // since building them needs the manifest.
    std::shared_ptr<DragStagedFileStore> staged;
    std::shared_ptr<testsupport::RecordingPublisher> drive = std::make_shared<testsupport::RecordingPublisher>();
    std::shared_ptr<DropMaterializationCoordinator> coordinator;  // with `materializing` only
    std::shared_ptr<DragRepresentationProviderRegistry> registry;
    std::shared_ptr<DestinationDragRepresentationSession> subject;
    RecordingAnswers answers;

    // The order of the steps matters: the store goes into the coordinator, and the store,
    // coordinator and registry all go into the session, so each must exist before the next one
    // takes its pointer.
    explicit SessionRig(DragManifest manifest, bool materializing = false) {
        // Only the Received folder is made here. Staged files land below CrossedDrops, which the
        // constructor names but does not create.
        fs::create_directories(temporary.path() / "Received");
        staged = DragStagedFileStore::make(manifest.sessionID, probe, temporary.path() / "Received",
                                           temporary.path() / "CrossedDrops", files);
        // Without this the session gets a null coordinator and merely stages. With it, admission
        // is told 2^30 = 1073741824 bytes, far above the few bytes these manifests declare, so
        // size is no ground for refusing a drop.
        if (materializing)
            coordinator = DropMaterializationCoordinator::make(
                {manifest.sessionID, probe, staged,
                 DropAdmissionController::make([] { return std::optional<uint64_t>(uint64_t{1} << 30); }), drive,
                 {}, files},
                dispatch);
        registry = DragRepresentationProviderRegistry::make(
            {manifest, cache, std::make_shared<SystemDragIDGenerator>(probe), bulk, sourceMac, scheduler, files});
        // Takes the same cache and registry objects as above, which is why a request made straight
        // at the registry can be answered through the session.
        subject = DestinationDragRepresentationSession::make(
            {manifest, cache, registry, staged, coordinator, probe, files, runner, clock});
    }
    // Leaves materializing false, so a rig built from a plain list of representations has no
    // coordinator.
    explicit SessionRig(std::vector<DragRepresentationDescriptor> representations)
        : SessionRig(manifestOf(std::move(representations))) {}

    // The key of a representation of the rig's one item.
    static DragRepresentationKey key(uint32_t representation) {
        return {session, itemID, DragRepresentationID{representation}};
    }
    // An on-demand pull of the kind the ghost makes after the drop.
    DragRepresentationRequest ask(uint32_t representation, const std::string& label) {
        // Goes straight to the registry, past the session, and the outcome is recorded in answers
        // under the label, for example "one digestMismatch" or "two ok". It throws once the
        // session has been cancelled.
        return registry->request(session, generation, itemID, DragRepresentationID{representation},
                                 answers.completion(label));
    }
};

// Keeps the order of the requests, so comparing the result checks the staging order as well as the
// choice of representations.
std::vector<uint32_t> stagedRepresentations(const DestinationDragRepresentationSession::Began& began) {
    std::vector<uint32_t> out;
    for (const auto& request : began.requests)
        out.push_back(request.representationID.rawValue);
    return out;
}

// A file that cannot be opened gives empty bytes and no error, so a comparison with a non-empty
// payload still fails.
Bytes contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Three things must hold for a representation to be staged: it is a promised file, it declares a
// length, and its type is not a folder. In the last case 1 is a value and 3 is a folder, which
// leaves 4 and 2 in the manifest's order, not in id order.
TEST(DestinationDragRepresentationSession, BeginStagesEveryPromisedFileWithALengthThatIsNoFolder) {
    struct Case {
        const char* name;
        std::vector<DragRepresentationDescriptor> representations;
        std::vector<uint32_t> staged;
    };
    const Bytes text = bytesOf("hello");
    const std::vector<Case> cases{
        {"bounded values only", {valueDescriptor(1, text), valueDescriptor(2, text)}, {}},
        {"a folder", {fileDescriptor(1, "public.folder", 40)}, {}},
        {"an untyped file with a length", {fileDescriptor(1, "public.x-never-declared", 12)}, {1}},
        {"a file without a length", {fileDescriptor(1, "public.data", std::nullopt)}, {}},
        {"values and files in manifest order",
         {valueDescriptor(1, text), fileDescriptor(4, "public.data", 3), fileDescriptor(2, "public.jpeg", 9),
          fileDescriptor(3, "public.folder", 3)},
         {4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig(c.representations);
        const auto began = rig.subject->begin(std::nullopt);
        // Ready is the result even when nothing qualifies, so an empty request list is not a
        // failure.
        EXPECT_EQ(began.update, Update::ready);
        EXPECT_EQ(stagedRepresentations(began), c.staged);
        EXPECT_EQ(rig.subject->phase(), Phase::ready);
        IDs ids;
        for (const auto& request : began.requests) {
            EXPECT_EQ(request.sessionID, session);
            EXPECT_EQ(request.generation, generation);
            ids.insert(request.requestID);
        }
        // The staging set holds exactly the ids that begin returned. The other two sets stay empty
        // because no answer has come in yet.
        EXPECT_EQ(rig.subject->stagingRequestIDs(), ids);
        EXPECT_TRUE(rig.subject->processingRequestIDs().empty());
        EXPECT_TRUE(rig.subject->pendingRequestIDs().empty());

        // A repeated begin returns no requests but leaves the first ones in force, so a caller
        // that sends out whatever begin returns does not ask the source twice.
        const auto again = rig.subject->begin(std::nullopt);
        EXPECT_TRUE(again.requests.empty()) << "a second begin staged again";
        EXPECT_EQ(again.update, Update::ready);
        EXPECT_EQ(rig.subject->stagingRequestIDs(), ids);
    }
}

// The representation's own name wins over the item's, as "report.pdf" does over "Item". With
// neither, or with a name holding a backslash, the file is called "Ferrovel Item".
TEST(DestinationDragRepresentationSession, AStagedAnswerLandsInStagingUnderItsSafeName) {
    struct Case {
        const char* name;
        std::optional<std::string> representationName;
        std::optional<std::string> itemName;
        std::string landed;
    };
    const std::vector<Case> cases{
        {"the representation's name", "report.pdf", "Item", "report.pdf"},
        {"the item's name", std::nullopt, "Holiday.jpg", "Holiday.jpg"},
        {"no name at all", std::nullopt, std::nullopt, "Ferrovel Item"},
        {"a name that is no safe file name", "a\\b", std::nullopt, "Ferrovel Item"},
    };
    const Bytes payload = patternBytes(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DragManifest manifest =
            manifestOf({fileDescriptor(2, "public.data", payload.size(), c.representationName)});
        // Has to be set before the rig is built, because the rig passes the manifest on in its
        // constructor.
        manifest.items[0].suggestedName = c.itemName;
        SessionRig rig(manifest);
        const auto began = rig.subject->begin(std::nullopt);
        ASSERT_EQ(began.requests.size(), 1u);
        const auto id = began.requests[0].requestID;

        // The file is complete when this call returns; nothing has to be run on the dispatch
        // queues first. The update is waiting here, while ready is what begin reports.
        EXPECT_EQ(rig.subject->handleInline(id, payload, digestOf(payload)), Update::waiting);
        const auto landed = rig.staged->existingStagedFile(SessionRig::key(2));
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->filename().string(), c.landed);
        EXPECT_TRUE(landed->string().starts_with((rig.temporary.path() / "CrossedDrops").string()));
        EXPECT_EQ(contents(*landed), payload);
        EXPECT_EQ(rig.subject->stagingRequestIDs(), IDs{id}) << "a delivered staged request stays staged";
        EXPECT_TRUE(rig.subject->processingRequestIDs().empty());

    }
}

// Regular files under a folder, however deep.
size_t stagingFilesUnder(const fs::path& root) {
    size_t count = 0;
    // The error code forms do not throw: a root that does not exist counts as zero files, and an
    // error on the way ends the walk with the count so far.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        count += it->is_regular_file(error) ? 1 : 0;
    return count;
}

// The source must hear of each pull before the destination spends a file on it. Both modes are run
// because they create the file at different moments.
TEST(DestinationDragRepresentationSession, EveryPullIsAskedForBeforeItsStagingFileIsMade) {
    const auto manifest = manifestOf({fileDescriptor(2, "public.data", 5, "first.bin"),
                                      fileDescriptor(3, "public.data", 7, "second.bin")});
    for (const bool materializing : {false, true}) {
        SCOPED_TRACE(materializing ? "published as drops" : "staged only");
        SessionRig rig(manifest, materializing);
        std::vector<DragProviderRequestID> asked;
        std::vector<size_t> filesWhenAsked;
        // The callback runs inside begin and calls back into the session for its phase, so begin
        // has to allow that re-entry while it is still building.
        const auto began = rig.subject->begin(std::nullopt, [&](const DragRepresentationRequest& request) {
            asked.push_back(request.requestID);
            filesWhenAsked.push_back(stagingFilesUnder(rig.temporary.path()));
            // An answer cannot come back yet: the session is still building.
            EXPECT_EQ(rig.subject->phase(), Phase::building);
        });
        ASSERT_EQ(stagedRepresentations(began), (std::vector<uint32_t>{2, 3}));
        // The callback sees the same ids, in the same order, as the list that begin returns.
        EXPECT_EQ(asked, (std::vector<DragProviderRequestID>{began.requests[0].requestID,
                                                             began.requests[1].requestID}));
        // The second zero is the telling one: when the second pull is asked for, the first has no
        // file yet either. With drops, both reservations therefore come after both asks.
        EXPECT_EQ(filesWhenAsked, (std::vector<size_t>{0, 0}));
        // A published drop reserves its file at once; a staged-only pull makes it as bytes come.
        if (materializing) {
            EXPECT_EQ(stagingFilesUnder(rig.temporary.path()), 2u);
        }
        // The staged pulls are whole: an answer lands in its file.
        const Bytes payload = bytesOf("fives");
        // "fives" is five bytes long, which matches the length declared for representation 2.
        EXPECT_EQ(rig.subject->handleInline(asked[0], payload, digestOf(payload)), Update::waiting);
        const auto landed = rig.staged->existingStagedFile(SessionRig::key(2));
        ASSERT_TRUE(landed);
        EXPECT_EQ(contents(*landed), payload);
    }

    // A pull asked for whose staging then cannot be made fails, so its asker hears it finished.
    TraceCapture trace;
    SessionRig retired(manifest);
    std::vector<std::pair<DragProviderRequestID, bool>> finished;
    // Must be set before begin, since the failures are reported while begin runs.
    retired.registry->setProviderFinishedCallback(
        [&](DragProviderRequestID id, bool succeeded) { finished.emplace_back(id, succeeded); });
    // Retired only after the rig is complete, so the session is built normally and meets the
    // refusal in begin.
    retired.staged->retire();
    std::vector<DragProviderRequestID> asked;
    const auto none = retired.subject->begin(
        std::nullopt, [&](const DragRepresentationRequest& r) { asked.push_back(r.requestID); });
    EXPECT_TRUE(none.requests.empty());
    ASSERT_EQ(asked.size(), 2u);
    // Each pull that was announced is also reported as finished without success, in the order
    // asked, although begin returns neither of them.
    EXPECT_EQ(finished,
              (std::vector<std::pair<DragProviderRequestID, bool>>{{asked[0], false}, {asked[1], false}}));
    EXPECT_TRUE(trace.has("drag-payload: staging skipped item=1 rep=2 \u2014 no staging place"));
}

TEST(DestinationDragRepresentationSession, AStagedFileAlreadyOnDiskIsNotStagedAgain) {
    const Bytes payload = bytesOf("abc");
    const auto manifest =
        manifestOf({fileDescriptor(2, "public.data", 3), fileDescriptor(3, "public.data", 3)});
    SessionRig rig(manifest);
    // Plays an earlier staging by hand in three steps: get the place, write the bytes, record the
    // file under its key. The name differs from what the manifest would give, so begin goes by the
    // key and not by the file name.
    const auto url = rig.staged->stagedFileURL(SessionRig::key(2), "earlier.bin");
    ASSERT_TRUE(url);
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the file is recorded.
    std::ofstream(*url, std::ios::binary) << "abc";
    rig.staged->withLock([&](DragStagedFileStore::Locked& locked) { locked.recordStagedFile(*url, SessionRig::key(2)); });
    EXPECT_EQ(stagedRepresentations(rig.subject->begin(std::nullopt)), (std::vector<uint32_t>{3}));
}

// Of the four files, 2 is complete and 4 has failed, and both are left alone; 3 is still streaming
// and is pulled again; 5 has no drop yet and gets one. A failed drop is thus not retried by begin.
TEST(DestinationDragRepresentationSession, ADropAlreadyMaterializedIsStagedAgainOnlyWhileItStreams) {
    const Bytes payload = patternBytes(64);
    const auto manifest = manifestOf({fileDescriptor(2, "public.data", payload.size(), "done.bin"),
                                      fileDescriptor(3, "public.data", payload.size(), "streaming.bin"),
                                      fileDescriptor(4, "public.data", payload.size(), "failed.bin"),
                                      fileDescriptor(5, "public.data", payload.size(), "new.bin")});
    SessionRig rig(manifest, true);
    const auto done = rig.coordinator->materialize(SessionRig::key(2), "done.bin", payload.size(), false);
    const auto streaming = rig.coordinator->materialize(SessionRig::key(3), "streaming.bin", payload.size(), false);
    const auto failed = rig.coordinator->materialize(SessionRig::key(4), "failed.bin", payload.size(), false);
    ASSERT_TRUE(done && streaming && failed);
    // Only these two drops get an end state. The drop for representation 3 is left untouched, and
    // that is what makes it count as streaming.
    done->watermark()->markComplete();
    failed->watermark()->markFailed();

    const auto began = rig.subject->begin(std::nullopt);
    // An assertion that stops the test, because the first request is used below as the one for
    // representation 3.
    ASSERT_EQ(stagedRepresentations(began), (std::vector<uint32_t>{3, 5}));
    // The streaming drop is pulled again into its own staged file; the new one got a drop of its own.
    rig.subject->handleInline(began.requests[0].requestID, payload, digestOf(payload));
    // The drop object was taken before begin, so finding the bytes at its path and its watermark
    // complete shows that the existing drop was reused and not replaced.
    EXPECT_EQ(contents(streaming->stagedFile().url), payload);
    EXPECT_EQ(streaming->watermark()->snapshot().state, DropTransferState::complete);
    // No bytes have been answered for representation 5, so its drop comes from begin itself.
    const auto fresh = rig.coordinator->materialization(SessionRig::key(5));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->stagedFile().url.filename(), "new.bin");
}

TEST(DestinationDragRepresentationSession, APullThatFailsWhileBeginStillStagesIsLeftOut) {
    const auto manifest =
        manifestOf({fileDescriptor(2, "public.data", 5), fileDescriptor(3, "public.data", 5)});
    SessionRig rig(manifest);
    // The rig's own registry is tied to the virtual-time scheduler, so this test builds a second
    // registry whose deadlines it can fire by hand.
    auto deadlines = std::make_shared<HeldDeadlines>();
    auto registry = DragRepresentationProviderRegistry::make(
        {manifest, rig.cache, std::make_shared<SystemDragIDGenerator>(rig.probe), rig.bulk, sourceMac, deadlines,
         rig.files});
    // The second representation's admission runs just as the first pull's deadline passes.
    int admissions = 0;
    // Both pulls are asked for before either is staged, so the oldest deadline belongs to
    // representation 2. The first admission is for 2 and passes; the second, for 3, fires that
    // deadline, so 2 fails after its drop was made but before begin returns.
    auto admission = DropAdmissionController::make([&] {
        if (++admissions == 2)
            deadlines->fireOldest();
        return std::optional<uint64_t>(uint64_t{1} << 30);
    });
    auto coordinator =
        DropMaterializationCoordinator::make({session, rig.probe, rig.staged, admission, rig.drive, {}, rig.files},
                                             rig.dispatch);
    // Shares the rig's cache and store but uses the registry and coordinator made here. The rig's
    // own session is never begun.
    auto subject = DestinationDragRepresentationSession::make(
        {manifest, rig.cache, registry, rig.staged, coordinator, rig.probe, rig.files, rig.runner, rig.clock});

    const auto began = subject->begin(std::nullopt);
    // Shows that the deadline did fire within begin; otherwise the checks below would say nothing
    // about a failure at that moment.
    ASSERT_EQ(admissions, 2);
    EXPECT_EQ(stagedRepresentations(began), (std::vector<uint32_t>{3}));
    ASSERT_EQ(began.requests.size(), 1u);
    // The returned list and the staging set must agree: the failed pull is gone from both, so a
    // caller does not wait for an answer to it.
    EXPECT_EQ(subject->stagingRequestIDs(), IDs{began.requests[0].requestID});
    // The drop made for the failed pull can still be looked up, and its watermark says failed, so
    // a reader of it learns that no bytes will follow.
    EXPECT_EQ(coordinator->materialization(SessionRig::key(2))->watermark()->snapshot().state,
              DropTransferState::failed);
}

TEST(DestinationDragRepresentationSession, AnOnDemandInlineAnswerWithTheWrongDigestFailsThatRequestOnly) {
    const Bytes one = bytesOf("first value");
    const Bytes two = bytesOf("second value");
    SessionRig rig({valueDescriptor(1, one), valueDescriptor(2, two)});
    // Values are not staged, yet begin is still needed, because an answer to a session that has
    // not begun would fail it.
    ASSERT_TRUE(rig.subject->begin(std::nullopt).requests.empty());

    const auto first = rig.ask(1, "one");
    // The bytes are the right ones and only the digest belongs to the other value. The asker hears
    // the mismatch, while the session just reports waiting.
    EXPECT_EQ(rig.subject->handleInline(first.requestID, one, digestOf(two)), Update::waiting);
    const auto secondOne = rig.ask(2, "two");
    EXPECT_EQ(rig.subject->handleInline(secondOne.requestID, two, digestOf(two)), Update::waiting);

    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"one digestMismatch", "two ok"}));
    // One lease for two requests: the mismatched answer hands out no bytes.
    ASSERT_EQ(rig.answers.leases().size(), 1u);
    EXPECT_EQ(std::get<DragPayloadLease::Memory>(rig.answers.leases()[0].source).bytes, two);
    EXPECT_EQ(rig.subject->phase(), Phase::ready);
}

TEST(DestinationDragRepresentationSession, AnAnswerBeforeBeginFailsTheSession) {
    using Answer = std::function<Update(DestinationDragRepresentationSession&)>;
    // An id that no request here has produced. The outcome does not depend on it, since the
    // session has not begun.
    const DragProviderRequestID id{41};
    const Bytes bytes = bytesOf("early");
    const std::vector<std::pair<const char*, Answer>> answers{
        {"inline", [&](auto& s) { return s.handleInline(id, bytes, digestOf(bytes)); }},
        {"bulk", [&](auto& s) { return s.handleBulk(id, 5, bytes.size(), digestOf(bytes)); }},
        {"local file", [&](auto& s) { return s.handleLocalFile(id, "/nonexistent/early", std::nullopt); }},
        {"failure", [&](auto& s) { return s.handleFailure(id); }},
    };
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        // A new rig for each kind of answer, because the failed phase is final and would hide what
        // the next kind does.
        SessionRig rig({fileDescriptor(2, "public.data", 5)});
        EXPECT_EQ(answer(*rig.subject), Update::failed);
        EXPECT_EQ(rig.subject->phase(), Phase::failed);
        EXPECT_EQ(answer(*rig.subject), Update::failed) << "a failed session stays failed";
        // Begin does not revive a failed session: it returns no requests and reports failed.
        const auto began = rig.subject->begin(std::nullopt);
        EXPECT_TRUE(began.requests.empty());
        EXPECT_EQ(began.update, Update::failed);
    }
}

// A refusal costs that one request its place in the sets, while the session stays ready for
// others.
TEST(DestinationDragRepresentationSession, AStagedAnswerTheRegistryRefusesLeavesBothRequestSets) {
    const Bytes payload = bytesOf("12345");
    struct Case {
        const char* name;
        std::function<Update(SessionRig&, DragProviderRequestID)> answer;
    };
    // In the first case the digest fits, so the file is refused because the request already has
    // its bytes. In the second, five bytes were declared and six are announced.
    const std::vector<Case> cases{
        {"a local file once the bytes are in",
         [&](SessionRig& rig, DragProviderRequestID id) {
             EXPECT_EQ(rig.subject->handleInline(id, payload, digestOf(payload)), Update::waiting);
             EXPECT_EQ(rig.subject->stagingRequestIDs(), IDs{id});
             const fs::path other = rig.temporary.path() / "other.bin";
             std::ofstream(other, std::ios::binary) << "12345";
             return rig.subject->handleLocalFile(id, other, digestOf(payload));
         }},
        {"a bulk announcement of another length",
         [&](SessionRig& rig, DragProviderRequestID id) {
             return rig.subject->handleBulk(id, 9, payload.size() + 1, digestOf(payload));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRig rig({fileDescriptor(2, "public.data", payload.size())});
        const auto began = rig.subject->begin(std::nullopt);
        ASSERT_EQ(began.requests.size(), 1u);
        EXPECT_EQ(c.answer(rig, began.requests[0].requestID), Update::waiting);
        EXPECT_TRUE(rig.subject->stagingRequestIDs().empty());
        EXPECT_TRUE(rig.subject->processingRequestIDs().empty());
        EXPECT_EQ(rig.subject->phase(), Phase::ready);
    }
}

TEST(DestinationDragRepresentationSession, CancelEndsOnlyItsOwnGeneration) {
    SessionRig rig({fileDescriptor(2, "public.data", 5), valueDescriptor(1, bytesOf("v"))});
    const auto began = rig.subject->begin(std::nullopt);
    ASSERT_EQ(began.requests.size(), 1u);
    // Gives the cancel something of each kind to end: a staged pull from begin and a value asked
    // for on demand.
    const auto onDemand = rig.ask(1, "value");

    // Each of these two calls gets one half right, first the session and then the generation. Both
    // must match for a cancel to take effect.
    rig.subject->cancel(session, generation + 1);
    rig.subject->cancel(DragSessionID{9, 9}, generation);
    EXPECT_EQ(rig.subject->phase(), Phase::ready);
    EXPECT_TRUE(rig.answers.lines().empty());
    EXPECT_EQ(rig.subject->stagingRequestIDs().size(), 1u);

    rig.subject->cancel(session, generation);
    EXPECT_EQ(rig.subject->phase(), Phase::cancelled);
    // The staged pull does not show up here because it was not made through the recorded answers;
    // its end is seen in the emptied staging set.
    EXPECT_EQ(rig.answers.lines(), (std::vector<std::string>{"value cancelled"}));
    EXPECT_TRUE(rig.subject->stagingRequestIDs().empty()) << "the staged pull ended cancelled";
    // After a cancel, a late answer gets failed instead of waiting, and the registry throws on a
    // new request.
    EXPECT_EQ(rig.subject->handleFailure(onDemand.requestID), Update::failed);
    EXPECT_THROW(rig.ask(1, "late"), DragRepresentationProviderError);
}

TEST(DestinationDragRepresentationSession, ABeginWithACapturedManifestOfThisSessionStagesFromIt) {
    const auto own = manifestOf({fileDescriptor(2, "public.data", 5)});
    SessionRig rig(own);
    auto other = own;
    // With the generation moved on by one, the whole manifest is passed over, including the extra
    // representation 3, which would otherwise have been staged as well.
    other.generation = generation + 1;
    other.items[0].representations.push_back(fileDescriptor(3, "public.data", 5));
    // Another generation is ignored; the session's own manifest is staged.
    EXPECT_EQ(stagedRepresentations(rig.subject->begin(other)), (std::vector<uint32_t>{2}));

    // A second rig is needed, as a session stages on its first begin and not again.
    SessionRig fresh(own);
    auto captured = own;
    // Session and generation match this time, so the captured manifest decides. The session's own
    // manifest would have staged this file from its declared five bytes.
    captured.items[0].representations[0].declaredByteCount = std::nullopt;  // measured: nothing to stage
    EXPECT_TRUE(fresh.subject->begin(captured).requests.empty());
}

TEST(DestinationDragRepresentationSession, LeasesComeFromTheCacheAndTheStagedFilesOnly) {
    const Bytes text = bytesOf("cached text");
    const Bytes payload = bytesOf("staged");
    // The cached text is 11 bytes and this descriptor declares 12, so the value is in the cache
    // but gives no lease.
    auto wrongSize = valueDescriptor(3, text);
    wrongSize.declaredByteCount = text.size() + 1;
    SessionRig rig({valueDescriptor(1, text),
                    fileDescriptor(2, "public.data", payload.size(), "s.bin", digestOf(payload)), wrongSize,
                    fileDescriptor(4, "public.data", payload.size(), "u.bin")});
    // Put into the cache directly, without a request or a begin; a value lease needs neither.
    rig.cache->store(HeldBytes::own(text), SessionRig::key(1));
    rig.cache->store(HeldBytes::own(text), SessionRig::key(3));
    // The request id is made up and the generation is off by five, so a lease that is granted
    // rests on the session and the representation.
    const auto request = [](uint32_t representation, DragSessionID s = session) {
        return DragRepresentationRequest{s, generation + 5, DragProviderRequestID{77}, itemID,
                                         DragRepresentationID{representation}};
    };

    const auto lease = rig.subject->valueLease(request(1));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->request, request(1)) << "the generation is not compared";
    EXPECT_EQ(std::get<DragPayloadLease::Memory>(lease->source).bytes, text);
    EXPECT_EQ(lease->declaredByteCount, text.size());
    EXPECT_EQ(lease->sha256, digestOf(text));
    EXPECT_FALSE(rig.subject->valueLease(request(3))) << "a cached value of another declared size";
    EXPECT_FALSE(rig.subject->valueLease(request(1, DragSessionID{5, 5})));
    EXPECT_FALSE(rig.subject->valueLease(request(2))) << "a file is no value";

    EXPECT_FALSE(rig.subject->stagedFileLease(request(2))) << "nothing staged yet";
    const auto began = rig.subject->begin(std::nullopt);
    ASSERT_EQ(began.requests.size(), 2u);
    // Both files receive the same bytes with a correct digest; they differ in that representation
    // 4 declares none in the manifest.
    rig.subject->handleInline(began.requests[0].requestID, payload, digestOf(payload));
    rig.subject->handleInline(began.requests[1].requestID, payload, digestOf(payload));
    // Rules out a missing file as the reason when the lease for representation 4 is refused below.
    ASSERT_TRUE(rig.staged->existingStagedFile(SessionRig::key(4))) << "staged without a digest";
    const auto staged = rig.subject->stagedFileLease(request(2));
    ASSERT_TRUE(staged);
    EXPECT_EQ(std::get<DragPayloadLease::LocalFile>(staged->source).url.filename(), "s.bin");
    EXPECT_EQ(staged->declaredByteCount, payload.size());
    // Length and digest in the lease equal what the manifest declares, so its holder can check the
    // file against them.
    EXPECT_EQ(staged->sha256, digestOf(payload));
    EXPECT_FALSE(rig.subject->stagedFileLease(request(4))) << "a staged file without a declared digest";
    EXPECT_FALSE(rig.subject->stagedFileLease(request(1)));
    EXPECT_FALSE(rig.subject->stagedFileLease(request(2, DragSessionID{5, 5})));
}

TEST(DestinationDragRepresentationSession, StagingItCannotPrepareIsTracedAndSkipped) {
    TraceCapture trace;
    const auto manifest =
        manifestOf({fileDescriptor(2, "public.data", 5), fileDescriptor(3, "public.data", 5)});
    SessionRig rig(manifest);
    // The registry already gave representation 2 to another pull: its staging is refused.
    rig.ask(2, "earlier");
    // The refusal for representation 2 does not stop the loop over the manifest: 3 is still
    // staged.
    const auto began = rig.subject->begin(std::nullopt);
    EXPECT_EQ(stagedRepresentations(began), (std::vector<uint32_t>{3}));
    // The trace carries the registry's reason along with item and representation, so rewording
    // that line breaks this check.
    EXPECT_TRUE(trace.has("drag-payload: staging promise refused item=1 rep=2 \u2014 representationAlreadyConsumed"));

    // A retired store gives no staging place: nothing is staged, and nothing fails.
    SessionRig retired(manifest);
    // Same refusal as in the test of the asking order, here without a callback: begin still ends
    // ready, so values and on-demand pulls are not lost with the staging.
    retired.staged->retire();
    const auto none = retired.subject->begin(std::nullopt);
    EXPECT_TRUE(none.requests.empty());
    EXPECT_EQ(none.update, Update::ready);
}

}  // namespace
