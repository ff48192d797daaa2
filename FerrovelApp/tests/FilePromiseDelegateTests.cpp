/*
 * Runs the file promise delegates against real files in temporary folders, with the peer's side
 * played by the test and time kept on a manual clock. A test builds a rig, calls writePromise with
 * a completion from PromiseOutcome, then answers the recorded request, advances the clock or lets
 * a staged copy serve the write. It then checks the completion's text, the files on disk, the
 * trace messages and what the lifetime store still holds. Some writes finish before the call
 * returns and are checked at once, while others finish later and need await() first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/RemoteDragProxy/RegistryFilePromiseDelegate.h"
#include "FerrovelApp/RemoteDragProxy/ValueFilePromiseDelegate.h"
#include "FerrovelApp/tests/DragRepresentationRigs.h"
#include "FerrovelApp/tests/DragStackDoubles.h"
#include "FerrovelApp/tests/TraceCapture.h"
#include "platform/AppKit/FilePromise.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
using namespace ferrovel::representation_rigs;
using ferrovel::drag_doubles::CountingDragIDs;
namespace fs = std::filesystem;

namespace {

using ferrovel::nanoseconds::second;
// The registry, the drag's origin and the bulk records fed in by hand all name this one machine,
// so they agree on who the peer is.
const MachineID sourceMac{"source-mac"};

// Gives empty bytes for a missing file as well as for an empty one, so a test that cares about the
// difference also checks that the file exists.
Bytes contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating keeps the inode of a file that is already there. A test that needs another inode
// under the same name has to rename a new file over it.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat, so a symbolic link gives its own inode and not its target's. A failed call gives 0,
// which means two missing paths compare as equal.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// What a write's completion was told: "ok" or the error's text, once.
class PromiseOutcome {
public:
    // The callback holds a bare pointer to this object, so the outcome must outlive the write it
    // was handed to.
    FilePromiseWriteCompletion completion() {
        return [this](std::exception_ptr error) {
            std::string text = "ok";
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& thrown) {
                    text = thrown.what();
                }
            }
            std::lock_guard lock(mutex_);
            // Each call appends instead of overwriting. Comparing texts() with a one-element list
            // therefore also proves that the write did not report twice.
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // Needed where the write may finish on another thread. Tests that read texts() straight after
    // writePromise rely on the completion having run before that call returned.
    bool await() const {
        return testsupport::waitFor([this] { return !texts().empty(); });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// One crossed drag with one promised file: its registry over the real bulk receive registry, a
// staging folder and a drop folder, and the drag's materialization when a test asks for one.
struct PromiseRig {
    // Members are built in the order they are declared, and the later ones use the earlier ones:
    // the folders need `temporary`, `bulk` needs `dispatch`, and `registry` needs `files`, `cache`
    // and `bulk`. Teardown runs the other way, so the temporary folder goes last. Keep the order
    // when adding a member.
    testsupport::TemporaryFolder temporary{"ferrovel-file-promise"};
    fs::path staging = temporary.path() / "Staging";
    fs::path drop = temporary.path() / "Drop";
    platform::ManualDispatchQueueFactory dispatch;
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    // The registry reads its time from the manual clock, so its stall timeout gets no nearer while
    // a test merely runs slowly.
    std::shared_ptr<DragBulkReceiveRegistry> bulk = DragBulkReceiveRegistry::make(
        16, DragBulkReceiveRegistry::defaultStallTimeoutNanos, std::nullopt,
        [clock = dispatch.manualClock()] { return clock->uptimeNanos(); }, dispatch);
    std::shared_ptr<DragRepresentationCache> cache = DragRepresentationCache::make();
    // The manifest offers a single promised file with ID 1, which is why the keys and delegates
    // made below use DragRepresentationID{1}.
    std::shared_ptr<DragRepresentationProviderRegistry> registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::promisedFile)}), cache,
         std::make_shared<CountingDragIDs>(), bulk, sourceMac, nullptr, files});
    std::shared_ptr<DropAdmissionController> admission =
        DropAdmissionController::make([] { return std::optional<uint64_t>(); });
    std::shared_ptr<FilePromiseLifetimeStore> lifetime = FilePromiseLifetimeStore::make();
    // Guards `requests` and `stopped`, which are filled from callbacks that need not run on the
    // test's thread. Read them through sent() and stops().
    std::mutex mutex;
    std::vector<DragRepresentationRequest> requests;
    std::vector<uint64_t> stopped;  // inbound transfers the materialization stopped

    // The two members are only paths until now. Opening an output stream does not create missing
    // folders, so both must exist before a test writes into them.
    PromiseRig() {
        fs::create_directories(staging);
        fs::create_directories(drop);
    }

    // The drop's staged file holding `bytes`, published on the drive (so it may move) when asked,
    // and complete when all its bytes are durable.
    std::shared_ptr<DropMaterialization> materialization(const Bytes& bytes, bool published, bool complete) {
        DropMaterialization::Parts parts;
        parts.key = {session, itemID, DragRepresentationID{1}};
        // The reservation decides the staged file's final URL. The bytes are therefore written
        // further down through stagedFile().url and not to a path put together here.
        parts.stagedFile = DropNameReservation::reserve("payload.bin", staging, *probe, *files);
        // Nothing in the rig creates the Drive folder. The URL only marks the drop as published,
        // which lets the staged file be moved instead of copied.
        if (published)
            parts.advertisedURL = temporary.path() / "Drive" / "Incoming" / "payload.bin";
        // The watermark expects the full size from the start, even when `complete` is false, so a
        // test can leave the transfer part way by accepting fewer bytes.
        parts.watermark =
            DropWatermark::make(bytes.size(), dispatch.makeQueue("app.ferrovel.drop-watermark"));
        parts.ticket = admission->admit(bytes.size(), false);
        parts.driveSession = dragSessionHex(session);
        parts.name = "payload.bin";
        parts.admission = admission;
        parts.hostAccess = probe;
        parts.files = files;
        auto made = DropMaterialization::make(std::move(parts));
        // All the bytes land on disk whatever `complete` says. Only the watermark tells a finished
        // transfer from an unfinished one, so the file's size proves nothing.
        writeFile(made->stagedFile().url, bytes);
        // 77 is just a recognisable transfer ID. The callback notes it, so a test can see that
        // this very transfer was stopped.
        made->setInbound({77, [this](uint64_t id) {
                              std::lock_guard lock(mutex);
                              stopped.push_back(id);
                          }});
        // The bytes are recorded before completion is declared, because a watermark marked
        // complete short of its total ends as failed.
        if (complete) {
            made->watermark()->recordAccepted(static_cast<int64_t>(bytes.size()));
            made->complete();
        }
        return made;
    }

    // The arguments choose where the bytes come from: a materialization, a file already staged,
    // or, with neither, a pull through the registry that sends a request. An origin adds the check
    // for a drop back into the source folder, and a generation other than the default makes the
    // registry refuse the pull.
    std::shared_ptr<RegistryFilePromiseDelegate> delegate(
        std::shared_ptr<DropMaterialization> materialization = nullptr,
        std::optional<fs::path> stagedURL = std::nullopt,
        std::optional<DragSourceOrigin> origin = std::nullopt, uint64_t forGeneration = generation) {
        RegistryFilePromiseDelegate::Parts parts;
        parts.registry = registry;
        parts.hostAccess = probe;
        parts.lifetimeStore = lifetime;
        parts.sessionID = session;
        parts.generation = forGeneration;
        parts.itemID = itemID;
        parts.representationID = DragRepresentationID{1};
        parts.filename = "payload.bin";
        parts.stagedURL = std::move(stagedURL);
        parts.materialization = std::move(materialization);
        parts.sourceOrigin = std::move(origin);
        parts.probes = DragFilesystemIdentityProbes::standard(files);
        // Requests are only recorded here, so a pull stays open until the test answers it through
        // the registry with the recorded requestID.
        parts.requestHandler = [this](const DragRepresentationRequest& request) {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        };
        parts.files = files;
        parts.processRunner = std::make_shared<platform::ScriptedProcessRunner>();
        parts.clock = dispatch.manualClock();
        auto made = RegistryFilePromiseDelegate::make(std::move(parts));
        // Inserted as the app's drag would hold it, so tests can watch the entry leave once a
        // write finishes. The entry is filed under the rig's own generation even when
        // `forGeneration` differs.
        lifetime->insert(
            {std::make_shared<StagedFileURLPromiseProvider>("public.data", made), made, session, generation});
        return made;
    }
    // Returns a copy made under the lock. Copy a value out of it, as with requestID, since a
    // reference into the temporary vector would dangle after the statement.
    std::vector<DragRepresentationRequest> sent() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::vector<uint64_t> stops() {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

// A folder on a tmpfs, another volume than the temporary folders; removed at the end.
struct TmpfsFolder {
    // Stays empty when /dev/shm is not a tmpfs or the folder could not be made. Check it before
    // use.
    fs::path path;
    TmpfsFolder() {
        struct statfs info {};
        if (::statfs("/dev/shm", &info) != 0 || info.f_type != 0x01021994 /* TMPFS_MAGIC */)
            return;
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char name[] = "/dev/shm/ferrovel-promise-XXXXXX";
        if (::mkdtemp(name))
            path = name;
    }
    ~TmpfsFolder() {
        if (!path.empty()) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }
};

}  // namespace

TEST(RegistryFilePromiseDelegate, ASecondWriteFailsWhileTheFirstGoesOn) {
    PromiseRig rig;
    auto delegate = rig.delegate();
    PromiseOutcome first, second;
    const fs::path destination = rig.drop / "payload.bin";
    delegate->writePromise(destination, first.completion());
    // The second write is refused on the spot: it reports its error before returning, sends no
    // request and creates no file, while the first stays pending on its pull.
    delegate->writePromise(rig.drop / "other.bin", second.completion());
    EXPECT_EQ(second.texts(), std::vector<std::string>{"duplicatePromiseWrite"});
    EXPECT_TRUE(first.texts().empty());
    EXPECT_TRUE(delegate->hasStartedWriting());
    ASSERT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.sent()[0].representationID, DragRepresentationID{1});

    // Answering the pull finishes the first write inside this call, so the checks below need no
    // wait.
    EXPECT_TRUE(rig.registry->completeInline(rig.sent()[0].requestID, bytesOf("first write")));
    EXPECT_EQ(first.texts(), std::vector<std::string>{"ok"});
    EXPECT_EQ(contentsOf(destination), bytesOf("first write"));
    EXPECT_FALSE(fs::exists(rig.drop / "other.bin"));
    EXPECT_EQ(rig.lifetime->count(), 0u);  // a finished write leaves the store
}

TEST(RegistryFilePromiseDelegate, APullTheRegistryRefusesSendsNothing) {
    PromiseRig rig;
    // The delegate carries a generation one past the one the rig uses, so the registry turns the
    // pull down before the request handler is reached.
    auto delegate = rig.delegate(nullptr, std::nullopt, std::nullopt, generation + 1);
    PromiseOutcome outcome;
    delegate->writePromise(rig.drop / "payload.bin", outcome.completion());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"staleGeneration"});
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_FALSE(fs::exists(rig.drop / "payload.bin"));
}

TEST(RegistryFilePromiseDelegate, PullsSixteenMebibytesByteExact) {
    PromiseRig rig;
    const Bytes bytes = patternBytes(16 * 1024 * 1024);
    auto delegate = rig.delegate();
    PromiseOutcome outcome;
    const fs::path destination = rig.drop / "payload.bin";
    delegate->writePromise(destination, outcome.completion());
    ASSERT_EQ(rig.sent().size(), 1u);
    const auto id = rig.sent()[0].requestID;
    // The receiver is attached when the write starts its pull, so it can be fetched only after
    // writePromise. The provider's offer must then be accepted before any record is handled, and
    // 12 has to match in the offer and the stream.
    auto receiver = rig.registry->attachedReceiver(id);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(rig.registry->acceptProviderBulk(id, 12, bytes.size(), digestOf(bytes), receiver));
    for (const auto& record : peerStream(12, bytes, 256 * 1024))
        rig.bulk->handle(record, sourceMac);
    ASSERT_TRUE(outcome.await());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"ok"});
    EXPECT_TRUE(contentsOf(destination) == bytes);
    EXPECT_EQ(fs::file_size(destination), bytes.size());
    // Counts whatever is in the drop folder, so a leftover temporary file would show up under any
    // name.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(rig.drop))
        ++entries;
    EXPECT_EQ(entries, 1u);  // no partial file left beside it
}

TEST(RegistryFilePromiseDelegate, WritesNothingIntoTheFolderTheItemCameFrom) {
    // Both rounds report "ok", so the outcome alone cannot tell them apart. With the item still
    // there, the write leaves it untouched and drops the staged copy. With another file in its
    // place, the staged bytes overwrite that file.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the item was replaced by another file" : "the item is still there");
        PromiseRig rig;
        const fs::path original = rig.drop / "payload.bin";
        writeFile(original, bytesOf("the original"));
        // The identities are taken before any replacement, so in the second round they describe a
        // file that no longer has this name. Dereferencing them requires that the file and the
        // folder exist by now.
        DragSourceOrigin origin{session,
                                itemID,
                                sourceMac,
                                original,
                                *itemIdentity(*rig.files, original),
                                *directoryIdentity(*rig.files, rig.drop)};
        if (replaced) {
            // A new file renamed over the old one: the same name, another inode.
            writeFile(rig.drop / "new.bin", bytesOf("a replacement"));
            fs::rename(rig.drop / "new.bin", original);
        }
        // Complete, so the write need not wait for bytes, and unpublished, so the staged file may
        // only be copied.
        auto materialization = rig.materialization(bytesOf("from the other Mac"), false, true);
        // The capture is set up ahead of the write, so that the no-op message falls within it.
        TraceCapture trace;
        auto delegate = rig.delegate(materialization, std::nullopt, origin);
        PromiseOutcome outcome;
        delegate->writePromise(original, outcome.completion());
        ASSERT_TRUE(outcome.await());
        EXPECT_EQ(outcome.texts(), std::vector<std::string>{"ok"});
        EXPECT_EQ(trace.has("promise write is a no-op"), !replaced);
        EXPECT_EQ(contentsOf(original), replaced ? bytesOf("from the other Mac") : bytesOf("the original"));
        // Abandoned, the staged file is gone; copied (it could not move), it stays.
        EXPECT_EQ(fs::exists(materialization->stagedFile().url), replaced);
        EXPECT_EQ(materialization->isSettled(), true);
    }
}

TEST(RegistryFilePromiseDelegate, ServesACompleteStagedCopyByMovingOrCopying) {
    TmpfsFolder tmpfs;
    // Moving needs both a published drop and a destination on the same volume. Taking away either
    // one must lead to a copy, and each of the last two cases takes away one.
    struct Case {
        const char* what;
        bool published;  // the staged file may move
        bool toTmpfs;
        const char* placement;
    };
    const Case cases[] = {
        {"a published drop on the same volume", true, false, "moved"},
        {"a published drop onto another volume", true, true, "copied"},
        {"an unpublished drop", false, false, "copied"},  // ext4 cannot clone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A missing tmpfs counts as a failure and not as a skip, but the loop goes on so that the
        // remaining case still runs.
        if (c.toTmpfs && tmpfs.path.empty()) {
            ADD_FAILURE() << "no tmpfs at /dev/shm";
            continue;
        }
        PromiseRig rig;
        const Bytes bytes = patternBytes(300'000);
        auto materialization = rig.materialization(bytes, c.published, true);
        const fs::path staged = materialization->stagedFile().url;
        // Read before the write, because after a move the staged path is gone.
        const ino_t stagedInode = inodeOf(staged);
        const fs::path destination = (c.toTmpfs ? tmpfs.path : rig.drop) / "payload.bin";
        TraceCapture trace;
        auto delegate = rig.delegate(materialization);
        PromiseOutcome outcome;
        delegate->writePromise(destination, outcome.completion());
        ASSERT_TRUE(outcome.await());
        EXPECT_EQ(outcome.texts(), std::vector<std::string>{"ok"});
        EXPECT_TRUE(contentsOf(destination) == bytes);
        const bool moved = std::string(c.placement) == "moved";
        // A rename keeps the inode and a copy gets a new one, so this tells the two apart even
        // though the bytes are the same.
        EXPECT_EQ(inodeOf(destination) == stagedInode, moved);
        EXPECT_EQ(fs::exists(staged), !moved);
        EXPECT_EQ(materialization->isDeparted(), moved);
        EXPECT_TRUE(trace.has(std::string("promise served payload.bin from staging (") + c.placement +
                              ") \u2014 the mount was not read"));
        // The tmpfs folder outlives this round's rig, so the destination is removed here and not
        // left to the rig's cleanup.
        std::error_code ignored;
        fs::remove(destination, ignored);
    }
}

TEST(RegistryFilePromiseDelegate, AStagedCopyFoundAtItemBuildingStaysInStaging) {
    PromiseRig rig;
    const fs::path staged = rig.staging / "found.bin";
    writeFile(staged, bytesOf("staged before"));
    const fs::path destination = rig.drop / "payload.bin";
    writeFile(destination, bytesOf("whatever was here"));
    // With a staged URL but no materialization, the file is served directly: no request goes out,
    // and the write has reported by the time writePromise returns.
    auto delegate = rig.delegate(nullptr, staged);
    PromiseOutcome outcome;
    delegate->writePromise(destination, outcome.completion());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"ok"});
    EXPECT_EQ(contentsOf(destination), bytesOf("staged before"));
    EXPECT_EQ(contentsOf(staged), bytesOf("staged before"));
    // Different inodes rule out a hard link as well as a move, so a later edit of the dropped file
    // cannot reach the staged one.
    EXPECT_NE(inodeOf(destination), inodeOf(staged));
    EXPECT_TRUE(rig.sent().empty());
}

TEST(RegistryFilePromiseDelegate, AStalledStagedCopyFailsTheDropAndStopsItsTransfer) {
    PromiseRig rig;
    const Bytes bytes = patternBytes(1000);
    auto materialization = rig.materialization(bytes, true, false);
    // 100 of 1000 bytes are accepted and no more follow, which leaves the write waiting on the
    // watermark.
    materialization->watermark()->recordAccepted(100);
    const fs::path staged = materialization->stagedFile().url;
    auto delegate = rig.delegate(materialization);
    PromiseOutcome outcome;
    delegate->writePromise(rig.drop / "payload.bin", outcome.completion());
    // The clock may move only once the write is waiting. Advanced earlier, the 29 seconds could
    // pass before the wait began, and the limit would then fall later than the test expects.
    ASSERT_TRUE(testsupport::waitFor([&] { return materialization->watermark()->pendingWaiterCount() > 0; }));
    // The stall limit is pinned from both sides: nothing is reported after 29 seconds, and one
    // more second brings the failure.
    rig.dispatch.advance(29 * second);
    EXPECT_TRUE(outcome.texts().empty());
    rig.dispatch.advance(1 * second);
    ASSERT_TRUE(outcome.await());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"writeFailed"});
    // Giving up does more than fail the promise. It also marks the transfer failed, deletes the
    // staged file and stops inbound transfer 77, with nothing left at the destination.
    EXPECT_EQ(materialization->watermark()->snapshot().state, DropTransferState::failed);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(rig.stops(), std::vector<uint64_t>{77});
    EXPECT_FALSE(fs::exists(rig.drop / "payload.bin"));
}

TEST(RegistryFilePromiseDelegate, AStagedCopyThatEndedShortIsNotServed) {
    PromiseRig rig;
    auto materialization = rig.materialization(patternBytes(1000), true, false);
    // Only 10 of 1000 bytes count as accepted although the staged file already has its full
    // length, so the delegate must go by the watermark and not by the file.
    materialization->watermark()->recordAccepted(10);
    materialization->watermark()->markComplete();  // ended short: failed
    auto delegate = rig.delegate(materialization);
    PromiseOutcome outcome;
    delegate->writePromise(rig.drop / "payload.bin", outcome.completion());
    ASSERT_TRUE(outcome.await());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"writeFailed"});
    EXPECT_FALSE(fs::exists(rig.drop / "payload.bin"));
}

TEST(ValueFilePromiseDelegate, WritesTheValueOrFailsAfterTheWait) {
    platform::ManualDispatchQueueFactory dispatch;
    auto clock = dispatch.manualClock();
    auto cache = DragRepresentationCache::make();
    auto registry = DragRepresentationProviderRegistry::make(
        {manifestOf({descriptor(1, DragStorageClass::boundedValue)}), cache,
         std::make_shared<CountingDragIDs>(), nullptr, std::nullopt, nullptr,
         std::make_shared<platform::PosixFileCalls>()});
    // The last callback advances the manual clock instead of sleeping, so the whole wait runs
    // inside writePromise and takes next to no real time.
    auto waiter = std::make_shared<RunLoopDragDeferredValueWaiter>(
        RunLoopDragDeferredValueWaiter::Parts{clock, [] { return false; }, [](uint64_t) { return true; },
                                              [&](uint64_t nanos) { dispatch.advance(nanos); }});
    const DragRepresentationKey key{session, itemID, DragRepresentationID{1}};
    int requests = 0;
    auto loader =
        DeferredDragValueLoader::make({cache, registry, key, generation,
                                       [&](const DragRepresentationRequest&) { ++requests; }, waiter, clock});
    testsupport::TemporaryFolder folder{"ferrovel-value-promise"};
    auto queue = ValueFilePromiseDelegate::makeSharedQueue();
    auto make = [&](std::shared_ptr<DeferredDragValueLoader> withLoader) {
        return ValueFilePromiseDelegate::make(
            {cache, key, std::move(withLoader), "Note.txt",
             DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord),
             std::make_shared<platform::PosixFileCalls>(), queue});
    };

    TraceCapture trace;
    auto waiting = make(loader);
    PromiseOutcome missing;
    waiting->writePromise(folder.path() / "Note.txt", missing.completion());
    ASSERT_EQ(missing.texts().size(), 1u);
    EXPECT_NE(missing.texts()[0].find("NSCocoaErrorDomain"), std::string::npos);
    // Only the waiter moves this clock, so its reading is the length of the wait: at least 8
    // seconds, with less than 20 ms of overrun allowed for the final step.
    EXPECT_GE(clock->uptimeNanos(), 8 * second);
    EXPECT_LT(clock->uptimeNanos(), 8 * second + 20'000'000);
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(trace.has("value-file-promise write FAILED \u2014 no data for 1 (cached=false loader=true)"));
    EXPECT_TRUE(waiting->hasStartedWriting());
    EXPECT_FALSE(fs::exists(folder.path() / "Note.txt"));

    cache->store(HeldBytes::own(bytesOf("a note")), key);
    // Without a loader the value can come only from the cache, which was filled on the line
    // before.
    auto cached = make(nullptr);
    // Unlike the registry delegate, which refuses a second write, this one accepts it and replaces
    // the file.
    for (int write = 0; write < 2; ++write) {  // every call writes again
        PromiseOutcome written;
        cached->writePromise(folder.path() / "Note.txt", written.completion());
        EXPECT_EQ(written.texts(), std::vector<std::string>{"ok"});
    }
    EXPECT_EQ(contentsOf(folder.path() / "Note.txt"), bytesOf("a note"));
    EXPECT_TRUE(trace.has("value-file-promise wrote 6 bytes to Note.txt"));

    PromiseOutcome refused;
    // The parent folder does not exist and is not created for the write, so the error must reach
    // both the completion and the trace.
    cached->writePromise(folder.path() / "missing-folder" / "Note.txt", refused.completion());
    ASSERT_EQ(refused.texts().size(), 1u);
    EXPECT_NE(refused.texts()[0], "ok");
    EXPECT_TRUE(trace.has("value-file-promise write error: "));
}

TEST(FilePromiseLifetimeStore, KeepsPromisesThatAreWritingAndLetsTheRestGo) {
    PromiseRig rig;
    auto writing = rig.delegate();
    auto idle = rig.delegate();
    auto otherDrag = rig.delegate();
    // This delegate is already in the store under the rig's session. Inserting it again under
    // another session leaves three entries and not four, so the store keeps one entry per
    // delegate.
    rig.lifetime->insert({nullptr, otherDrag, DragSessionID{9, 9}, generation});
    ASSERT_EQ(rig.lifetime->count(), 3u);
    PromiseOutcome outcome;
    // The pull is left unanswered on purpose, because a finished write would leave the store by
    // itself.
    writing->writePromise(rig.drop / "payload.bin", outcome.completion());

    // Idle entries go whichever drag they belong to, here `idle` and `otherDrag`. Ending the drag
    // by session and generation then takes out even the entry that is still writing, and hands it
    // back to the caller.
    const auto idleEntries = rig.lifetime->removeIdleEntries();
    EXPECT_EQ(idleEntries.size(), 2u);
    EXPECT_TRUE(rig.lifetime->contains(writing.get()));
    const auto ended = rig.lifetime->removeEntries(session, generation);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].delegate, writing);
    EXPECT_EQ(rig.lifetime->count(), 0u);
}

TEST(FilePromiseCompletionBox, ReportsOnceThenTellsItsOwner) {
    TraceCapture trace;
    std::vector<std::string> calls;
    auto box = FilePromiseCompletionBox::make(
        [&](std::exception_ptr error) { calls.push_back(error ? "failed" : "ok"); },
        [&] { calls.push_back("finished"); });
    box->finish(
        std::make_exception_ptr(DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::writeFailed)));
    // The second finish must be ignored. If it got through, `calls` would gain another "ok" and
    // "finished" after the first pair.
    box->finish(nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"failed", "finished"}));
    EXPECT_EQ(trace.messages("drag-proxy"),
              std::vector<std::string>{"promise write FAILED \u2014 writeFailed"});

    // Both callbacks may be null; finishing still marks the box as done and leaves its trace
    // message.
    auto quiet = FilePromiseCompletionBox::make(nullptr, nullptr);
    quiet->finish(nullptr);
    EXPECT_TRUE(quiet->didFinish());
    EXPECT_TRUE(trace.has("promise write completed"));
}

TEST(StagedFileURLPromiseProvider, OffersAFileURLOnlyWhileOneIsAdvertised) {
    StagedFileURLPromiseProvider provider("public.data", {});
    // Asks for the types afresh on each call, since the list changes once a URL is advertised.
    const auto has = [&](const std::string& type) {
        const auto types = provider.writableTypes();
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    EXPECT_FALSE(has(StagedFileURLPromiseProvider::fileURLType));
    EXPECT_TRUE(has(platform::FilePromiseType::promisedFileURL));
    EXPECT_EQ(provider.pasteboardPropertyList(StagedFileURLPromiseProvider::fileURLType), std::nullopt);
    provider.setAdvertisedURL(fs::path("/Volumes/Ferrovel Drive/Incoming/a b.txt"));
    EXPECT_TRUE(has(StagedFileURLPromiseProvider::fileURLType));
    // Spaces are percent-encoded in the folder and the file name alike, while the slashes stay as
    // they are.
    EXPECT_EQ(provider.pasteboardPropertyList(StagedFileURLPromiseProvider::fileURLType),
              std::optional<std::string>("file:///Volumes/Ferrovel%20Drive/Incoming/a%20b.txt"));
}

namespace {

// Looks in fixed folders and not in PATH, which often lacks the sbin folders for ordinary users.
// The first executable match wins, and nullopt means the tool was not found.
std::optional<std::string> systemTool(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
            return std::string(folder) + name;
    return std::nullopt;
}

platform::ProcessResult runTool(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    // Bounds each tool's run, so a mount or mkfs that hangs cannot hold up the tests for good.
    options.timeout = std::chrono::seconds(60);
    return platform::runProcess(std::move(argv), options);
}

// A loop-mounted XFS with shared extents in a temporary folder, unmounted at the end; `path` is empty
// where this test may not make one.
struct ReflinkVolume {
    testsupport::TemporaryFolder temporary{"ferrovel-reflink"};
    fs::path path;
    // Filled in whenever `path` stays empty, and shown as the reason for skipping the test.
    std::string why;
    ReflinkVolume() {
        const auto mkfs = systemTool("mkfs.xfs");
        const auto mount = systemTool("mount");
        if (::geteuid() != 0 || !mkfs || !mount) {
            why = "needs root, mkfs.xfs and mount";
            return;
        }
        const fs::path image = temporary.path() / "volume.img";
        // The image has to exist before it can be resized. Growing an empty file normally leaves
        // it sparse, so it takes little disk space. Newer mkfs.xfs releases refuse volumes below
        // 300 MB, so a smaller size may not work.
        std::ofstream(image).close();
        fs::resize_file(image, 320ull * 1024 * 1024);
        if (!runTool({*mkfs, "-q", "-m", "reflink=1", image.string()}).succeeded()) {
            why = "mkfs.xfs failed";
            return;
        }
        const fs::path mountPoint = temporary.path() / "mnt";
        fs::create_directories(mountPoint);
        if (!runTool({*mount, "-o", "loop", image.string(), mountPoint.string()}).succeeded()) {
            why = "this machine does not let the test mount";
            return;
        }
        // Set only after the mount succeeded, so the destructor unmounts nothing that was not
        // mounted here.
        path = mountPoint;
    }
    // The destructor body runs before the members are destroyed, so the volume is unmounted before
    // `temporary` removes the folder that holds the mount point and the image.
    ~ReflinkVolume() {
        if (!path.empty())
            if (const auto umount = systemTool("umount"))
                runTool({*umount, path.string()});
    }
};

// Whether every extent of the file is shared with another file, as xfs_io's fiemap reports it.
std::optional<bool> extentsShared(const fs::path& file) {
    // nullopt means the question could not be answered. The caller compares with true, so a
    // missing xfs_io fails the test instead of passing it unnoticed.
    const auto xfsIO = systemTool("xfs_io");
    if (!xfsIO)
        return std::nullopt;
    const auto result = runTool({*xfsIO, "-r", "-c", "fiemap -v", file.string()});
    if (!result.succeeded())
        return std::nullopt;
    constexpr unsigned long sharedFlag = 0x2000;  // FIEMAP_EXTENT_SHARED
    std::istringstream lines(result.standardOutput);
    std::string line;
    int extents = 0;
    bool allShared = true;
    while (std::getline(lines, line)) {
        // Extent rows have a colon and a range with "..", which the column header lacks. Holes
        // have no blocks that could be shared, so they are passed over.
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.find("..") == std::string::npos ||
            line.find("hole") != std::string::npos)
            continue;
        // The flags are the last word of the row. For example, 0x2001 has the shared bit 0x2000
        // set and counts as shared, while 0x1 does not.
        const auto flags = line.substr(line.find_last_of(' ') + 1);
        if (flags.rfind("0x", 0) != 0)
            continue;
        ++extents;
        allShared = allShared && (std::stoul(flags, nullptr, 16) & sharedFlag) != 0;
    }
    // A file without any extents gives false, so an empty or unparsed listing is not mistaken for
    // a shared file.
    return extents > 0 && allShared;
}

}  // namespace

TEST(RegistryFilePromiseDelegate, ClonesAStagedCopyOnAVolumeThatSharesExtents) {
    ReflinkVolume volume;
    if (volume.path.empty())
        GTEST_SKIP() << volume.why;
    PromiseRig rig;
    // The staged file and the destination both lie on the XFS volume, because extents can be
    // shared only within one file system. The rig's own folders are not used for the files here.
    const fs::path staged = volume.path / "staged.bin";
    const Bytes bytes = patternBytes(1024 * 1024);
    // XFS may put off allocating blocks until the data is written back. The sync that follows
    // gives the file real extents before it is cloned.
    writeFile(staged, bytes);
    ::sync();
    fs::create_directories(volume.path / "Drop");
    const fs::path destination = volume.path / "Drop" / "payload.bin";
    TraceCapture trace;
    auto delegate = rig.delegate(nullptr, staged);
    PromiseOutcome outcome;
    delegate->writePromise(destination, outcome.completion());
    EXPECT_EQ(outcome.texts(), std::vector<std::string>{"ok"});
    EXPECT_TRUE(contentsOf(destination) == bytes);
    EXPECT_TRUE(fs::exists(staged));
    EXPECT_FALSE(trace.has("copying the bytes instead"));
    // Equal bytes would also come from a plain copy. Only the shared extents, along with the
    // absence of the fallback message, show that the file was cloned.
    EXPECT_EQ(extentsShared(destination), std::optional<bool>(true));
}
