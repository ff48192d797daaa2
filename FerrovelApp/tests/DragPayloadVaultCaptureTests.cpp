/*
 * Drives the vault's capture path: a snapshot of dragged values, files, folders and promises goes
 * in, and a manifest with measured lengths and digests, or an error, comes out. Builders make the
 * representations and snapshots, CaptureRig runs a real vault on queues that move only when
 * pumped, and the tests read the vault's state back through its own queue. File digests are mostly
 * checked against python, so a fault in the hashing under test cannot hide itself. Failed or
 * cancelled captures must leave no session, pending state or staging folder behind. The last test
 * repeats captures on live queues with several sessions at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "platform/Foundation/Process.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/Wait.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Kind = DragPayloadVaultError::Kind;
using Payload = SystemDragPayloadVault::StoredPayload;
using Representation = DragInventorySnapshot::Representation;

namespace {

constexpr uint64_t MiB = 1048576;
// The default id throughout the helpers. CaptureRig::payload() looks up this session alone, so a
// test that captures under another id must read the installed session itself.
const DragSessionID captureSession{0x43415054'00000001ull, 0x21};
const MachineID sourceMac{"m-source"};

// Two lower-case digits per byte, high half first, so 0x5A gives "5a". This is the form of
// python's hexdigest(), which lets oracle() and described() be compared as plain text.
std::string captureHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed by
// the end of the statement and the file is complete before a capture measures it.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Length and SHA-256 of the file's first `limit` bytes (all without one), as python's hashlib reads them.
std::string oracle(const fs::path& path, std::optional<uint64_t> limit = std::nullopt) {
    // A separate process does the hashing, so the expected digest does not come from
    // platform::SHA256. Arguments are text, hence "-" for no limit. A limit past the end is
    // harmless: cutting 100 bytes at 500 leaves 100.
    const auto result = platform::runProcess({"python3", "-c",
                                              "import hashlib,sys\n"
                                              "b=open(sys.argv[1],'rb').read()\n"
                                              "if sys.argv[2]!='-': b=b[:int(sys.argv[2])]\n"
                                              "print(len(b), hashlib.sha256(b).hexdigest())\n",
                                              path.string(), limit ? std::to_string(*limit) : "-"});
    EXPECT_TRUE(result.succeeded()) << result.error << result.standardError;
    return result.standardOutput;
}

// Builds the same line that oracle() prints, including the newline from python's print. A payload
// without a digest gives "0 " and no hex digits, which can't match, since even an empty file has a
// 64-digit hash.
std::string described(const Payload& payload) {
    return std::to_string(payload.byteCount.value_or(0)) + " " +
           captureHex(payload.sha256.value_or(Bytes{})) + "\n";
}

// Copies the fixed-size digest into Bytes, the type in which payloads and manifests hold theirs,
// so the two compare directly.
Bytes sha(const Bytes& bytes) {
    const auto digest = platform::SHA256::hash(bytes);
    return Bytes(digest.begin(), digest.end());
}

// --- Snapshot builders ---

Representation capturedValue(Bytes bytes) {
    // Storage is left at its default class, which the limits test sorts as a bounded value and
    // finds held in memory. The closure owns a copy of the bytes, so the vault may read them after
    // the builder has returned.
    Representation r;
    r.uti = "public.data";
    r.provider.backing = DragInventoryProvider::Value{[bytes] { return bytes; }};
    return r;
}

// A value of n bytes, made only when it is read.
Representation valueOfSize(uint64_t n, uint8_t fill = 0x5A) {
    Representation r;
    r.uti = "public.data";
    // The closure keeps a count and a fill byte, so describing five values of 8 MiB takes almost
    // no memory until the vault reads them.
    r.provider.backing = DragInventoryProvider::Value{[n, fill] { return Bytes(n, fill); }};
    return r;
}

// Storage class and provider are set independently. That lets a plain value be paired with the
// promised-file class, which makes it cross as a file. The name goes into the metadata, where
// normalization checks it.
Representation fileRepresentation(DragStorageClass storage, const std::string& name,
                                  DragInventoryProvider provider) {
    Representation r;
    r.uti = "public.data";
    r.storage = storage;
    r.safeFileMetadata = DragSafeFileMetadata{name, "public.data", std::nullopt};
    r.provider = std::move(provider);
    return r;
}

// A value that crosses as a file under the suggested name.
Representation valueFile(const std::string& name, Bytes bytes) {
    return fileRepresentation(DragStorageClass::promisedFile, name,
                              {DragInventoryProvider::Value{[bytes] { return bytes; }}});
}

// The pin is the length the file had when it was probed. Without one the whole file counts; zero
// is a real pin and means no bytes at all.
Representation directFileRep(const fs::path& url, std::optional<uint64_t> pinned = std::nullopt) {
    return fileRepresentation(DragStorageClass::directFile, url.filename().string(),
                              {DragInventoryProvider::DirectFile{url, pinned}});
}

// The outer list holds items and the inner ones the representations of an item. The vault numbers
// both from 1 while the manifest's vectors start at 0, so item 2 is items[1]. Generation 3
// reappears in the expected install states and in the lease keys, so change them together.
DragInventorySnapshot snapshotOf(std::vector<std::vector<Representation>> items,
                                 const DragSessionID& id = captureSession) {
    DragInventorySnapshot snapshot;
    snapshot.sessionID = id;
    snapshot.generation = 3;
    snapshot.sourceMachineID = sourceMac;
    for (auto& representations : items)
        snapshot.items.push_back({std::nullopt, std::move(representations)});
    return snapshot;
}

// A file promise that writes the files it was told into the folder it is given; holding, it waits
// for release() before it writes.
class FakePromiseReceiver final : public FilePromiseReceiving {
public:
    // With folder set, name becomes a directory and contents goes into inside.txt within it.
    struct Entry {
        std::string name;
        std::string contents;
        bool folder = false;
    };
    explicit FakePromiseReceiver(std::vector<Entry> entries, bool holds = false)
        : entries_(std::move(entries)), holds_(holds) {}

    // Packs the writing and the answer into pending_, then runs it at once unless the receiver is
    // holding. The token is ignored, so a capture that was cancelled meanwhile still gets its
    // completion, as from a source that can't be interrupted.
    void receive(const std::string& destination, const std::shared_ptr<CancellationToken>&,
                 FilePromiseReceiveContinuation completion) override {
        ++calls;
        // Kept so that a test can work out where the received files must lie.
        folder = destination;
        pending_ = [this, destination, completion] {
            FilePromiseReceiveResult result;
            for (const auto& entry : entries_) {
                const fs::path path = fs::path(destination) / entry.name;
                if (entry.folder) {
                    fs::create_directories(path);
                    writeFile(path / "inside.txt", entry.contents);
                } else {
                    writeFile(path, entry.contents);
                }
                // Paths are reported in the order of the entries, which is what choosing a file by
                // its place relies on.
                result.paths.push_back(path.string());
            }
            completion(result);
        };
        if (!holds_)
            release();
    }
    // The pending work is moved out and cleared before it runs, so a second release() does nothing
    // and a receive() made from inside the completion could set new work without losing it. The
    // explicit null is needed because a moved-from function has an unspecified state.
    void release() {
        auto deliver = std::move(pending_);
        pending_ = nullptr;
        if (deliver)
            deliver();
    }

    int calls = 0;
    std::string folder;

private:
    std::vector<Entry> entries_;
    bool holds_;
    std::function<void()> pending_;
};

// Representations that share an identity and a receiver stand for one promise and are received
// once. The index is signed so that a place before the first file can be tried. The suggested name
// "promised" does not reach the disk: the stored file keeps the name its receiver gave it.
Representation promised(std::shared_ptr<FakePromiseReceiver> receiver, uint64_t identity, int64_t entryIndex,
                        std::optional<std::string> expected = std::nullopt) {
    return fileRepresentation(
        DragStorageClass::promisedFile, "promised",
        {DragInventoryProvider::PromisedFile{identity, entryIndex, expected, receiver}});
}

// The real staging file system, which can be told to do something while it measures.
class MeasureHookFileSystem final : public DragStagingFileSystem {
public:
    explicit MeasureHookFileSystem(std::shared_ptr<DragStagingFileSystem> real) : real_(std::move(real)) {}
    // Runs at the start of each measurement for as long as it is set, before the real file system
    // touches the file.
    std::function<void()> duringMeasure;
    int measured = 0;

    fs::path createStagingDirectory() override { return real_->createStagingDirectory(); }
    bool isDirectory(const fs::path& path) override { return real_->isDirectory(path); }
    // The count goes up after the real measurement has returned, so one that throws is not
    // counted. This is how a test tells a measurement that finished from one that was cut short.
    DragStagedFileMeasurement measure(const fs::path& path, std::optional<uint64_t> limit) override {
        if (duringMeasure)
            duringMeasure();
        auto result = real_->measure(path, limit);
        ++measured;
        return result;
    }
    fs::path archiveFolder(const fs::path& folder, const fs::path& destination) override {
        return real_->archiveFolder(folder, destination);
    }
    void sweepStagingRoot(uint64_t age, const std::set<fs::path>& keeping) override {
        real_->sweepStagingRoot(age, keeping);
    }
    void removeItem(const fs::path& path) override { real_->removeItem(path); }
    fs::path createSubfolder(const fs::path& parent, const std::string& name) override {
        return real_->createSubfolder(parent, name);
    }
    void writeFile(const fs::path& path, std::span<const uint8_t> bytes) override {
        real_->writeFile(path, bytes);
    }

private:
    std::shared_ptr<DragStagingFileSystem> real_;
};

// A null error alone would not tell success from a capture that has not answered yet; done makes
// the difference.
struct CaptureOutcome {
    bool done = false;
    DragManifest manifest;
    std::exception_ptr error;
};

// Nothing is returned both for no error and for an error of another type. A test that expects
// nothing here must check separately that there was an error.
std::optional<Kind> vaultKind(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DragPayloadVaultError& e) {
        return e.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// A null error counts as not cancelled, and exceptions of other types are swallowed, so this can
// be used directly in an expectation.
bool isCancellation(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Holds a real vault and staging file system on manual queues; work moves when a helper pumps
// them. Member order matters: main is initialised from queues, and the temporary folder comes
// first so that it is removed after the vault and the file systems are gone.
struct CaptureRig {
    testsupport::TemporaryFolder temporary{"ferrovel-capture"};
    fs::path privateRoot = temporary.path() / "private";
    fs::path source = temporary.path() / "source";
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::DispatchQueue> main = queues.mainQueue();
    std::shared_ptr<ManualIdleVaultClock> clock = std::make_shared<ManualIdleVaultClock>(1000);
    std::shared_ptr<platform::PosixFileCalls> files = std::make_shared<platform::PosixFileCalls>();
    std::shared_ptr<DragHostAccessProbe> probe =
        DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<SystemDragStagingFileSystem> realStaging;
    std::shared_ptr<MeasureHookFileSystem> staging;
    std::shared_ptr<DragSourceOriginLedger> ledger;
    std::shared_ptr<SystemDragPayloadVault> vault;

    explicit CaptureRig(std::optional<DragFilesystemIdentityProbes> probes = std::nullopt) {
        // A local copy for the closure below, so that the staging file system does not depend on
        // the rig's address.
        const fs::path root = privateRoot;
        realStaging = std::make_shared<SystemDragStagingFileSystem>(
            probe, files, std::make_shared<platform::LiveProcessRunner>(),
            std::make_shared<platform::ManualClock>(),
            [root] { return platform::PrivateFolder::openOrCreate(root); });
        // The vault gets the wrapper, so a test can step in at a measurement while all other file
        // work goes to the real staging.
        staging = std::make_shared<MeasureHookFileSystem>(realStaging);
        ledger =
            DragSourceOriginLedger::make(probes ? *probes : DragFilesystemIdentityProbes::standard(files));
        vault = SystemDragPayloadVault::make(probe, staging, clock, ledger, queues);
        // The source folder must exist before the tests write into it. The private root is not
        // made here, since its opener creates it when needed.
        fs::create_directories(source);
    }

    // Starts a capture and runs all work that is ready, which may still leave it waiting on a
    // holding receiver. The outcome is shared with the completion, so it can be filled in by a
    // later pump after this call has returned.
    std::shared_ptr<CaptureOutcome> start(DragInventorySnapshot snapshot,
                                          std::shared_ptr<CancellationToken> cancel = nullptr) {
        auto outcome = std::make_shared<CaptureOutcome>();
        vault->capture(std::move(snapshot), std::move(cancel), main,
                       [outcome](DragManifest m, std::exception_ptr e) {
                           *outcome = {true, std::move(m), e};
                       });
        queues.runUntilIdle();
        return outcome;
    }
    // For captures that end within one pump. A holding promise receiver would fail the check here;
    // such a test must use start() and look at the outcome later.
    CaptureOutcome capture(DragInventorySnapshot snapshot,
                           std::shared_ptr<CancellationToken> cancel = nullptr) {
        const auto outcome = start(std::move(snapshot), std::move(cancel));
        EXPECT_TRUE(outcome->done);
        return *outcome;
    }

    // The vault's state is read on the vault's own queue, where its work runs. Capturing the
    // locals by reference is sound because the pump runs the body before this returns.
    template <typename T>
    T onVault(std::function<T()> body) {
        T out{};
        vault->queue()->async([&] { out = body(); });
        queues.runUntilIdle();
        return out;
    }
    std::optional<SystemDragPayloadVault::Session> installed(const DragSessionID& id = captureSession) {
        return onVault<std::optional<SystemDragPayloadVault::Session>>([&] { return vault->session(id); });
    }
    std::optional<DragCaptureInstallState> pending(const DragSessionID& id = captureSession) {
        return onVault<std::optional<DragCaptureInstallState>>([&] { return vault->pendingInstall(id); });
    }
    std::optional<SystemDragPayloadVault::Ownership> owned(const DragSessionID& id = captureSession) {
        return onVault<std::optional<SystemDragPayloadVault::Ownership>>(
            [&] { return vault->pendingOwnership(id); });
    }
    std::exception_ptr end(const DragSessionID& id = captureSession) {
        std::exception_ptr out;
        vault->endSession(id, main, [&](std::exception_ptr e) { out = e; });
        queues.runUntilIdle();
        return out;
    }

    // Belongs to the staging file system, which makes it under the private root. It may not exist
    // yet when no capture has written anything.
    fs::path stagingRoot() const { return privateRoot / SystemDragStagingFileSystem::rootName; }
    // Every staging folder there is (one per capture that wrote something).
    std::vector<fs::path> stagingFolders() const {
        std::vector<fs::path> out;
        // A directory iterator throws on a missing folder, and a capture that serves its files in
        // place may leave none, so absence counts as an empty list.
        if (fs::exists(stagingRoot()))
            for (const auto& entry : fs::directory_iterator(stagingRoot()))
                out.push_back(entry.path());
        return out;
    }
    // The vault holds nothing for the session: none installed, nothing pending, no staging folder.
    void expectNothingHeld(const DragSessionID& id = captureSession) {
        EXPECT_EQ(installed(id), std::nullopt);
        EXPECT_EQ(pending(id), std::nullopt);
        EXPECT_EQ(owned(id), std::nullopt);
        EXPECT_TRUE(stagingFolders().empty());
    }

    // Item and representation both count from 1. A missing session or payload is recorded as a
    // failure and an empty payload is returned, so the calling test goes on to its other checks
    // rather than reading past the end of the map.
    Payload payload(uint32_t item, uint32_t representation = 1) {
        const auto s = installed();
        EXPECT_TRUE(s);
        if (!s)
            return {};
        const auto found = s->payloads.find({captureSession, item, DragRepresentationID{representation}});
        EXPECT_NE(found, s->payloads.end());
        return found == s->payloads.end() ? Payload{} : found->second;
    }
};

fs::path urlOf(const Payload& payload) {
    if (const auto* direct = std::get_if<Payload::DirectFile>(&payload.source))
        return direct->url;
    if (const auto* promisedFile = std::get_if<Payload::PromisedFile>(&payload.source))
        return promisedFile->url;
    // A payload in memory has no path, so it gives an empty one.
    return {};
}

// Compares the paths as text, without following links or touching the disk. Seen from /s, the path
// /s/1/a is "1/a" and lies inside, while /t is "../t" and does not. Paths with no common base give
// an empty result and count as outside.
bool isInside(const fs::path& path, const fs::path& folder) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

// One value may hold 8,388,608 bytes and one more is refused. Four such values, 33,554,432 bytes,
// fit in a session together; a fifth brings the sum to 41,943,040 and is refused. The error
// carries the size that broke the limit, so the test compares the whole error and not just its
// kind.
TEST(DragPayloadVaultCapture, BoundedValuesAreHeldToTheirLimits) {
    const Representation eightMiB = valueOfSize(8 * MiB);
    struct Case {
        const char* what;
        std::vector<Representation> representations;
        std::optional<DragPayloadVaultError> expected;
    };
    const Case cases[] = {
        {"exactly 8 MiB", {eightMiB}, std::nullopt},
        {"one byte more", {valueOfSize(8 * MiB + 1)}, DragPayloadVaultError::representationTooLarge(8388609)},
        {"four values of 8 MiB", {eightMiB, eightMiB, eightMiB, eightMiB}, std::nullopt},
        {"a fifth",
         {eightMiB, eightMiB, eightMiB, eightMiB, eightMiB},
         DragPayloadVaultError::sessionValuesTooLarge(41943040)},
        {"a value written to a file counts toward neither",
         {eightMiB, eightMiB, eightMiB, eightMiB,
          fileRepresentation(DragStorageClass::promisedFile, "large.bin",
                             {DragInventoryProvider::Value{[] { return Bytes(9 * MiB, 7); }}})},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig;
        // Two items so that the value file does not displace the values of its own item.
        std::vector<Representation> values, files;
        // The order within both lists is kept, so the representation with id r is still values[r -
        // 1] after the split.
        for (const auto& r : c.representations)
            (r.storage == DragStorageClass::boundedValue ? values : files).push_back(r);
        std::vector<std::vector<Representation>> items{values};
        if (!files.empty())
            items.push_back(files);
        const auto outcome = rig.capture(snapshotOf(items));
        if (c.expected) {
            ASSERT_TRUE(outcome.error);
            try {
                // An exception of any other type is not caught here; it leaves the test body,
                // which gtest reports as a failure.
                std::rethrow_exception(outcome.error);
            } catch (const DragPayloadVaultError& e) {
                EXPECT_EQ(e, *c.expected) << e.what();
            }
            // In the case of the fifth value, four were within their limit before the refusal.
            // They must be given up too.
            rig.expectNothingHeld();
            continue;
        }
        ASSERT_EQ(outcome.error, nullptr);
        const auto installed = rig.installed();
        ASSERT_TRUE(installed);
        // Representation ids start at 1 and the manifest's vectors at 0, hence r for the payload
        // and r - 1 for the manifest.
        for (uint32_t r = 1; r <= values.size(); ++r) {
            const auto& stored = installed->payloads.at({captureSession, 1, DragRepresentationID{r}});
            ASSERT_TRUE(std::holds_alternative<Payload::Memory>(stored.source));
            const Bytes& bytes = std::get<Payload::Memory>(stored.source).bytes;
            EXPECT_EQ(stored.byteCount, bytes.size());
            EXPECT_EQ(stored.sha256, sha(bytes));
            EXPECT_EQ(outcome.manifest.items[0].representations[r - 1].declaredByteCount, bytes.size());
            EXPECT_EQ(outcome.manifest.items[0].representations[r - 1].sha256, sha(bytes));
        }
        if (!files.empty()) {
            const auto& stored = installed->payloads.at({captureSession, 2, DragRepresentationID{1}});
            ASSERT_TRUE(std::holds_alternative<Payload::PromisedFile>(stored.source));
            // The value file is hashed from what is on disk, so this also shows that all 9 MiB
            // were written, although that is above the limit for a value in memory.
            EXPECT_EQ(oracle(urlOf(stored)), described(stored));
            EXPECT_EQ(stored.byteCount, 9 * MiB);
        }
    }
}

TEST(DragPayloadVaultCapture, AValueFileTakesItsSuggestedNameOnlyAsOneNameInsideItsFolder) {
    // Names the stage that settles the case: the vault fails to write a name the folder can't
    // take, while normalization refuses a name with a path in it before the vault stores anything.
    enum class Expect { written, unavailable, notNormalized };
    struct Case {
        const char* what;
        std::string name;
        Expect expect;
    };
    // A name of 251 letters plus ".txt" is 255 bytes and can be written. With 252 letters it is
    // 256 bytes: normalization lets it pass and the write fails.
    const Case cases[] = {
        {"a plain name", "notes.txt", Expect::written},
        {"the longest name a folder takes", std::string(251, 'n') + ".txt", Expect::written},
        // Normalization lets names of up to 1,024 bytes through; a staging folder takes 255.
        {"a name one byte longer", std::string(252, 'n') + ".txt", Expect::unavailable},
        {"a name that climbs out", "../x", Expect::notNormalized},
        {"a name that is a parent", "..", Expect::notNormalized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig;
        const Bytes bytes{'h', 'e', 'l', 'l', 'o'};
        const auto outcome = rig.capture(snapshotOf({{valueFile(c.name, bytes)}}));
        // Nothing lands beside the staging folders or the temporary folder, whatever the name.
        EXPECT_FALSE(fs::exists(rig.privateRoot / "x"));
        EXPECT_FALSE(fs::exists(rig.stagingRoot() / "x"));
        EXPECT_FALSE(fs::exists(rig.temporary.path() / "x"));
        if (c.expect == Expect::unavailable) {
            EXPECT_EQ(vaultKind(outcome.error), Kind::promisedFileUnavailable);
        }
        if (c.expect == Expect::notNormalized) {
            // The error must exist before it is rethrown, since rethrowing a null exception
            // pointer is undefined.
            ASSERT_TRUE(outcome.error);
            EXPECT_THROW(std::rethrow_exception(outcome.error), DragInventoryNormalizationError);
        }
        if (c.expect != Expect::written) {
            rig.expectNothingHeld();
            continue;
        }
        ASSERT_EQ(outcome.error, nullptr);
        const auto stored = rig.payload(1);
        ASSERT_TRUE(std::holds_alternative<Payload::PromisedFile>(stored.source));
        const auto folders = rig.stagingFolders();
        ASSERT_EQ(folders.size(), 1u);
        // The path runs from the capture's staging folder through a folder for the item and
        // representation to the name. The middle folder keeps equal names of different
        // representations apart.
        EXPECT_EQ(urlOf(stored),
                  folders[0] / SystemDragPayloadVault::representationFolderName(1, DragRepresentationID{1}) /
                      c.name);
        EXPECT_EQ(oracle(urlOf(stored)), "5 " + captureHex(sha(bytes)) + "\n");
        // The session owns the staging folder as a whole, not the single file in it.
        EXPECT_EQ(rig.installed()->ownership.staging, folders[0]);
    }
}

// The declared length is the smaller of the pin and the file's size. For this 100-byte file a pin
// of 60 gives 60, a pin of 500 gives 100, no pin gives 100, and a pin of 0 gives 0.
TEST(DragPayloadVaultCapture, ADirectFileIsHashedInPlaceOverItsPinnedLength) {
    struct Case {
        const char* what;
        std::optional<uint64_t> pinned;
        uint64_t declared;
    };
    const Case cases[] = {
        {"grown after the probe", 60, 60},
        {"shorter than the probe said", 500, 100},
        {"not pinned", std::nullopt, 100},
        {"pinned at nothing", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig;
        const fs::path file = rig.source / "grown.bin";
        std::string bytes;
        // As 37 is odd, i * 37 takes a different value modulo 256 for all 100 steps. No byte
        // repeats, so a hash over a shifted or shortened stretch comes out different.
        for (int i = 0; i < 100; ++i)
            bytes.push_back(static_cast<char>(i * 37));
        writeFile(file, bytes);
        const auto outcome = rig.capture(snapshotOf({{directFileRep(file, c.pinned)}}));
        ASSERT_EQ(outcome.error, nullptr);
        const auto stored = rig.payload(1);
        EXPECT_EQ(stored.source, Payload::Source(Payload::DirectFile{file}));
        // The oracle is limited to the declared length rather than the pin, so both the length and
        // the bytes covered are checked in one comparison.
        EXPECT_EQ(oracle(file, c.declared), described(stored));
        EXPECT_EQ(outcome.manifest.items[0].representations[0].declaredByteCount, c.declared);
        EXPECT_EQ(outcome.manifest.items[0].representations[0].sha256, stored.sha256);
        // Served in place: nothing was copied into staging, and the session gives the file back unharmed.
        EXPECT_TRUE(rig.stagingFolders().empty());
        // Recorded under direct, as a file the session refers to but must not delete when it ends.
        EXPECT_EQ(rig.installed()->ownership.direct, std::vector<fs::path>{file});
        EXPECT_EQ(rig.end(), nullptr);
        EXPECT_TRUE(fs::exists(file));
    }
}

TEST(DragPayloadVaultCapture, AFolderIsZippedAndDeclaredByItsArchiveButALinkToOneIsNot) {
    CaptureRig rig;
    const fs::path album = rig.source / "Album";
    fs::create_directories(album / "nested");
    writeFile(album / "a.txt", "first\n");
    writeFile(album / "nested" / "b.txt", std::string(5000, 'b'));
    const auto outcome = rig.capture(snapshotOf({{directFileRep(album)}}));
    ASSERT_EQ(outcome.error, nullptr);
    const auto stored = rig.payload(1);
    // The archive of a dragged folder is stored as a direct file even though it lies in staging.
    // The archive of a folder received from a promise is stored as a promised file instead.
    ASSERT_TRUE(std::holds_alternative<Payload::DirectFile>(stored.source));
    const fs::path archive = urlOf(stored);
    // Listed before the session ends, because the path is needed afterwards to check that the
    // folder is gone.
    const auto folders = rig.stagingFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(archive, folders[0] /
                           SystemDragPayloadVault::representationFolderName(1, DragRepresentationID{1}) /
                           SystemDragStagingFileSystem::archiveName);
    EXPECT_EQ(oracle(archive), described(stored));
    // The length on offer is that of the archive, not the sum of the files in the folder.
    EXPECT_EQ(outcome.manifest.items[0].representations[0].declaredByteCount, fs::file_size(archive));
    // The dragged folder is given back untouched; the archive goes with the session.
    EXPECT_EQ(rig.end(), nullptr);
    EXPECT_TRUE(fs::exists(album / "a.txt"));
    EXPECT_FALSE(fs::exists(folders[0]));

    // A link is never a folder: it is measured as a file, which a folder cannot be read as.
    fs::create_directory_symlink(album, rig.source / "AlbumLink");
    // The session id can be used again because end() above has removed the installed session;
    // otherwise this capture would be refused as unavailable.
    const auto linked = rig.capture(snapshotOf({{directFileRep(rig.source / "AlbumLink")}}));
    EXPECT_NE(linked.error, nullptr);
    EXPECT_EQ(vaultKind(linked.error), std::nullopt);  // the read error itself, not an archive failure
    rig.expectNothingHeld();
}

// Both archives have the same fixed file name, so the folders named after items 1 and 2 are what
// keeps them apart. If the second overwrote the first, the first payload's digest would no longer
// match the bytes at its path.
TEST(DragPayloadVaultCapture, TwoFoldersOfOneNameKeepTwoArchivesThatMatchTheirBytes) {
    CaptureRig rig;
    const fs::path first = rig.source / "one" / "Album";
    const fs::path secondOne = rig.source / "two" / "Album";
    fs::create_directories(first);
    fs::create_directories(secondOne);
    writeFile(first / "photo.txt", "the first album");
    writeFile(secondOne / "photo.txt", std::string(20000, 's'));
    const auto outcome = rig.capture(snapshotOf({{directFileRep(first)}, {directFileRep(secondOne)}}));
    ASSERT_EQ(outcome.error, nullptr);
    const auto one = rig.payload(1);
    const auto two = rig.payload(2);
    EXPECT_NE(urlOf(one), urlOf(two));
    EXPECT_NE(one.sha256, two.sha256);
    EXPECT_EQ(oracle(urlOf(one)), described(one));
    EXPECT_EQ(oracle(urlOf(two)), described(two));
    const auto folders = rig.stagingFolders();
    // One capture makes one staging folder, however many of its items need space in it.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(isInside(urlOf(one), folders[0]));
    EXPECT_TRUE(isInside(urlOf(two), folders[0]));
}

TEST(DragPayloadVaultCapture, APromiseIsReceivedOnceAndItsFileChosenByNameThenPlace) {
    using Entry = FakePromiseReceiver::Entry;
    // These take places 0, 1 and 2, so 3 and -1 fall just outside. The third is a directory
    // holding inside.txt.
    const std::vector<Entry> entries{
        {"a.txt", "alpha"}, {"b.txt", "bravo bravo"}, {"Folder", "inside", true}};
    struct Case {
        const char* what;
        int64_t index;
        std::optional<std::string> expected;
        std::optional<std::string> chosen;  // none: promisedFileUnavailable
    };
    // With an expected name of "b.txt" and place 0, the name wins and b.txt is chosen. With
    // "zzz.txt", which no received file has, place 0 decides and a.txt is chosen.
    const Case cases[] = {
        {"by place", 1, std::nullopt, "b.txt"},
        {"the name beats the place", 0, "b.txt", "b.txt"},
        {"an unmatched name falls back to the place", 0, "zzz.txt", "a.txt"},
        {"a place past the files", 3, std::nullopt, std::nullopt},
        {"a place before them", -1, std::nullopt, std::nullopt},
        {"a received folder is archived", 2, std::nullopt, "Folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureRig rig;
        auto receiver = std::make_shared<FakePromiseReceiver>(entries);
        // Two representations of the one promise, in two items: the first takes the first file.
        const auto outcome = rig.capture(
            snapshotOf({{promised(receiver, 9, 0)}, {promised(receiver, 9, c.index, c.expected)}}));
        // Both representations carry identity 9, so one receive serves them both, even when the
        // second then finds no file to take.
        EXPECT_EQ(receiver->calls, 1);
        if (!c.chosen) {
            EXPECT_EQ(vaultKind(outcome.error), Kind::promisedFileUnavailable);
            // The first item had a valid file by then. The failure of the second must still remove
            // the whole staging folder, received files included.
            rig.expectNothingHeld();
            continue;
        }
        ASSERT_EQ(outcome.error, nullptr);
        const auto first = rig.payload(1);
        const auto secondOne = rig.payload(2);
        ASSERT_TRUE(std::holds_alternative<Payload::PromisedFile>(secondOne.source));
        EXPECT_EQ(urlOf(first), fs::path(receiver->folder) / "a.txt");
        if (*c.chosen == "Folder") {
            EXPECT_EQ(urlOf(secondOne).filename(), SystemDragStagingFileSystem::archiveName);
            // The archive goes into the folder of item 2, not beside the received files, so it
            // can't clash with a name the receiver wrote.
            EXPECT_EQ(urlOf(secondOne).parent_path().filename(),
                      SystemDragPayloadVault::representationFolderName(2, DragRepresentationID{1}));
        } else {
            EXPECT_EQ(urlOf(secondOne), fs::path(receiver->folder) / *c.chosen);
        }
        EXPECT_EQ(oracle(urlOf(secondOne)), described(secondOne));
        EXPECT_EQ(oracle(urlOf(first)), described(first));
        const auto folders = rig.stagingFolders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(isInside(receiver->folder, folders[0]));
    }
}

// The vault can't stop a receiver that is already writing, so ending the session marks the capture
// as cancelled and puts off the cleanup. The staging folder and the pending entry go when the
// receiver reports back.
TEST(DragPayloadVaultCapture, EndingTheSessionWhileTheReceiverWritesCancelsOnceItReturns) {
    CaptureRig rig;
    auto receiver =
        std::make_shared<FakePromiseReceiver>(std::vector<FakePromiseReceiver::Entry>{{"a.txt", "a"}}, true);
    // start() rather than capture(), because the holding receiver keeps the capture from answering
    // in this pump.
    const auto outcome = rig.start(snapshotOf({{promised(receiver, 4, 0)}}));
    ASSERT_FALSE(outcome->done);
    EXPECT_EQ(rig.pending(), (DragCaptureInstallState{DragCaptureInstallState::Capturing{3, true}}));
    // A second capture of the session meanwhile is refused and changes nothing.
    const auto secondOne = rig.capture(snapshotOf({{capturedValue(Bytes{1})}}));
    EXPECT_EQ(vaultKind(secondOne.error), Kind::unavailable);

    // Ending succeeds at once although the capture is still waiting. The cancelled state stays in
    // place, with generation 3, until the receiver returns.
    EXPECT_EQ(rig.end(), nullptr);
    EXPECT_EQ(rig.pending(), (DragCaptureInstallState{DragCaptureInstallState::Cancelled{3}}));
    ASSERT_EQ(rig.stagingFolders().size(), 1u);  // left to the receiver still writing into it
    EXPECT_TRUE(fs::exists(receiver->folder));

    receiver->release();
    // release() gives the vault the receiver's answer, but the capture's own completion arrives on
    // the manual main queue and needs another pump.
    rig.queues.runUntilIdle();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(isCancellation(outcome->error));
    rig.expectNothingHeld();
}

// The failing item comes last, so a folder has been archived into staging and a file taken in
// place before the error. The archive must go, while the dragged originals must stay.
TEST(DragPayloadVaultCapture, AFailureAfterOthersWereTakenGivesEverythingBack) {
    CaptureRig rig;
    const fs::path album = rig.source / "Album";
    fs::create_directories(album);
    writeFile(album / "a.txt", "kept");
    const fs::path file = rig.source / "file.txt";
    writeFile(file, "dragged");
    // The last representation never had its provider bound: its read is unavailable.
    Representation unbound;
    unbound.uti = "public.utf8-plain-text";
    const auto outcome = rig.capture(snapshotOf({{directFileRep(album)}, {directFileRep(file)}, {unbound}}));
    EXPECT_EQ(vaultKind(outcome.error), Kind::unavailable);
    rig.expectNothingHeld();
    EXPECT_TRUE(fs::exists(album / "a.txt"));
    EXPECT_TRUE(fs::exists(file));
    // A failed capture gives no manifest to look origins up with, so one is built with the same
    // session and source machine. Item 2 is the plain file, which would have an origin had the
    // capture succeeded.
    DragManifest ofSession;
    ofSession.sessionID = captureSession;
    ofSession.sourceMachineID = sourceMac;
    EXPECT_EQ(rig.ledger->origin(ofSession, 2), std::nullopt);
}

TEST(DragPayloadVaultCapture, CancellingDuringAMeasurementLetsItFinishThenThrows) {
    CaptureRig rig;
    const fs::path file = rig.source / "file.txt";
    writeFile(file, "dragged");
    auto cancel = CancellationToken::make();
    // The cancel lands after the measurement has been asked for and before the real one begins, so
    // the capture can notice it no earlier than when that measurement returns.
    rig.staging->duringMeasure = [&] { cancel->cancel(); };
    // The value file gives the capture something written in staging, so the check below also
    // covers the removal of that folder on cancellation.
    const auto outcome =
        rig.capture(snapshotOf({{valueFile("v.txt", Bytes{1})}, {directFileRep(file)}}), cancel);
    EXPECT_TRUE(isCancellation(outcome.error));
    EXPECT_EQ(rig.staging->measured, 1);  // the measurement that was under way completed
    rig.expectNothingHeld();

    // Nothing of it stands in the way of the next capture of the session.
    rig.staging->duringMeasure = nullptr;
    EXPECT_EQ(rig.capture(snapshotOf({{directFileRep(file)}})).error, nullptr);
}

TEST(DragPayloadVaultCapture, ASuccessfulCaptureInstallsIdleWithItsOriginsRecorded) {
    CaptureRig rig;
    const fs::path file = rig.source / "file.txt";
    writeFile(file, "dragged");
    const auto outcome = rig.capture(snapshotOf({{capturedValue(Bytes{1, 2, 3})}, {directFileRep(file)}}));
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(rig.pending(), std::nullopt);
    EXPECT_EQ(rig.owned(), std::nullopt);
    const auto installed = rig.installed();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->manifest, outcome.manifest);
    // No token has been handed out yet, and no lease, consumed entry or token path exists:
    // capturing alone does not start any serving.
    EXPECT_EQ(installed->nextToken, 1u);
    EXPECT_EQ(installed->activeLeases, 0);
    EXPECT_TRUE(installed->consumed.empty());
    EXPECT_TRUE(installed->tokenURLs.empty());
    // The manifest is the normalized one with measured values in place of the declared ones.
    auto expected =
        snapshotOf({{capturedValue(Bytes{1, 2, 3})}, {directFileRep(file)}}).normalized().manifest;
    // Three bytes for the value {1, 2, 3} and seven for the text "dragged". The rest comes from
    // normalizing an equal snapshot, so any other field the vault changed would show up here.
    expected.items[0].representations[0].declaredByteCount = 3;
    expected.items[0].representations[0].sha256 = sha(Bytes{1, 2, 3});
    expected.items[1].representations[0].declaredByteCount = 7;
    expected.items[1].representations[0].sha256 = sha(Bytes{'d', 'r', 'a', 'g', 'g', 'e', 'd'});
    EXPECT_EQ(outcome.manifest, expected);

    // The origin names the file by its real device and inode, and its folder likewise.
    struct stat item {
    }, parent{};
    // Asked of the system directly, so the expected identities do not pass through the probes that
    // the ledger itself uses.
    ASSERT_EQ(::stat(file.c_str(), &item), 0);
    ASSERT_EQ(::stat(rig.source.c_str(), &parent), 0);
    const auto origin = rig.ledger->origin(outcome.manifest, 2);
    ASSERT_TRUE(origin);
    // The casts are needed because the types of these fields differ between platforms, and brace
    // initialisation rejects a narrowing conversion.
    const DragFilesystemIdentity fileIdentity{static_cast<uint64_t>(item.st_dev),
                                              static_cast<uint64_t>(item.st_ino)};
    const DragFilesystemIdentity folderIdentity{static_cast<uint64_t>(parent.st_dev),
                                                static_cast<uint64_t>(parent.st_ino)};
    EXPECT_EQ(*origin, (DragSourceOrigin{captureSession, 2, sourceMac, file, fileIdentity, folderIdentity}));
    // Item 1 is a value with no file behind it, so there is no origin to record.
    EXPECT_EQ(rig.ledger->origin(outcome.manifest, 1), std::nullopt);

    // No idle timer of its own: the session outlives the idle time until its manifest is read.
    rig.clock->advance(SystemDragPayloadVault::idleExpiryNanos * 2);
    rig.queues.advance(SystemDragPayloadVault::idleExpiryNanos * 2);
    EXPECT_TRUE(rig.installed());
    // An installed session is not captured again.
    EXPECT_EQ(vaultKind(rig.capture(snapshotOf({{capturedValue(Bytes{9})}})).error), Kind::unavailable);
    // The refused capture must not have replaced the manifest of the first one.
    EXPECT_EQ(rig.installed()->manifest, outcome.manifest);

    EXPECT_EQ(rig.end(), nullptr);
    EXPECT_EQ(rig.ledger->origin(outcome.manifest, 2), std::nullopt);
}

// An origin needs the identity of both the file and its folder. Here the file has one and the
// folder has none, so no origin is recorded; the capture itself still succeeds.
TEST(DragPayloadVaultCapture, AFileThatCannotBeIdentifiedInstallsWithoutAnOrigin) {
    DragFilesystemIdentityProbes blind;
    blind.item = [](const fs::path&) {
        return std::optional<DragFilesystemIdentity>{DragFilesystemIdentity{1, 2}};
    };
    blind.directory = [](const fs::path&) { return std::optional<DragFilesystemIdentity>{}; };
    CaptureRig rig(blind);
    const fs::path file = rig.source / "file.txt";
    writeFile(file, "dragged");
    const auto outcome = rig.capture(snapshotOf({{directFileRep(file)}}));
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_TRUE(rig.installed());
    EXPECT_EQ(rig.ledger->origin(outcome.manifest, 1), std::nullopt);
}

TEST(DragPayloadVaultCapture, EndingOrDroppingTheSessionForgetsItsOrigins) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "ended");
        CaptureRig rig;
        const fs::path file = rig.source / "file.txt";
        writeFile(file, "dragged");
        const auto outcome = rig.capture(snapshotOf({{directFileRep(file)}}));
        ASSERT_EQ(outcome.error, nullptr);
        // Checked first because without a recorded origin the check after the end or drop would
        // pass without proving anything.
        ASSERT_TRUE(rig.ledger->origin(outcome.manifest, 1));
        std::exception_ptr error;
        if (drop)
            rig.vault->dropSession(captureSession, rig.main, [&](std::exception_ptr e) { error = e; });
        else
            rig.vault->endSession(captureSession, rig.main, [&](std::exception_ptr e) { error = e; });
        rig.queues.runUntilIdle();
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(rig.ledger->origin(outcome.manifest, 1), std::nullopt);
        EXPECT_EQ(rig.installed(), std::nullopt);
    }
}

TEST(DragPayloadVaultCapture, NormalizationFailuresLeaveTheVaultUntouched) {
    CaptureRig rig;
    // A snapshot without items is refused by normalization, so the error has that stage's type and
    // not the vault's.
    const auto outcome = rig.capture(snapshotOf({}));
    ASSERT_TRUE(outcome.error);
    EXPECT_THROW(std::rethrow_exception(outcome.error), DragInventoryNormalizationError);
    rig.expectNothingHeld();
}

// This store keeps the normalized manifest as it is, without measuring: the file path does not
// exist, yet the capture succeeds. The missing bytes show later, when a lease for the file is
// asked for.
TEST(InMemoryDragPayloadStore, CapturesASnapshotThroughTheCaptureInterface) {
    platform::ManualDispatchQueueFactory queues;
    auto store = InMemoryDragPayloadStore::make(std::make_shared<ManualIdleVaultClock>(5), queues);
    // Called through the interface, so the test covers what a caller sees that does not know which
    // store it has.
    DragPayloadCapturing& capturing = *store;
    std::pair<DragManifest, std::exception_ptr> out;
    capturing.capture(snapshotOf({{capturedValue(Bytes{4, 5})}, {directFileRep("/nowhere/file.txt")}}),
                      nullptr, queues.mainQueue(), [&](DragManifest m, std::exception_ptr e) {
                          out = {m, e};
                      });
    queues.runUntilIdle();
    ASSERT_EQ(out.second, nullptr);
    EXPECT_EQ(out.first, snapshotOf({{capturedValue(Bytes{4, 5})}, {directFileRep("/nowhere/file.txt")}})
                             .normalized()
                             .manifest);
    // From here on this name hides the builder function of the same name, so snapshots must be
    // built before this line.
    std::pair<DragPayloadLease, std::exception_ptr> capturedValue;
    // The key gives the session, its generation, the request, the item and the representation.
    // Generation 3 has to match what snapshotOf() put into the snapshot.
    store->issueLease({captureSession, 3, DragProviderRequestID{1}, 1, DragRepresentationID{1}},
                      queues.mainQueue(), [&](DragPayloadLease l, std::exception_ptr e) {
                          capturedValue = {l, e};
                      });
    std::pair<DragPayloadLease, std::exception_ptr> file;
    store->issueLease({captureSession, 3, DragProviderRequestID{2}, 2, DragRepresentationID{1}},
                      queues.mainQueue(), [&](DragPayloadLease l, std::exception_ptr e) {
                          file = {l, e};
                      });
    queues.runUntilIdle();
    EXPECT_EQ(capturedValue.first.source, DragPayloadLease::Source(DragPayloadLease::Memory{Bytes{4, 5}}));
    EXPECT_EQ(vaultKind(file.second), Kind::unavailable);  // a dragged file cannot be read from memory
}

namespace {

// A file promise whose source writes from a thread of its own, as a real one does; joined by join().
class ThreadedPromiseReceiver final : public FilePromiseReceiving {
public:
    void receive(const std::string& destination, const std::shared_ptr<CancellationToken>&,
                 FilePromiseReceiveContinuation completion) override {
        // The thread list is touched by whichever thread calls receive() as well as by the one
        // that calls join().
        std::lock_guard guard(lock_);
        // The closure holds its own copies of the destination and the completion, since it goes on
        // running after receive() has returned. The completion is therefore called on this new
        // thread.
        threads_.emplace_back([destination, completion] {
            const fs::path path = fs::path(destination) / "promised.txt";
            writeFile(path, "written elsewhere");
            completion({{path.string()}, nullptr});
        });
    }
    // The list is swapped out under the lock and joined outside it, so a receive() arriving
    // meanwhile is not held up. Threads added after the swap are not joined, so call this once no
    // more can come. It must be called before destruction, as destroying a joinable thread ends
    // the program.
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(threads_);
        }
        for (auto& thread : threads)
            thread.join();
    }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

}  // namespace

TEST(DragPayloadVaultCaptureConcurrency, CapturesOfSeveralSessionsInterleaveOnLiveQueues) {
    testsupport::TemporaryFolder temporary{"ferrovel-capture-live"};
    const fs::path root = temporary.path() / "private";
    platform::LiveDispatchQueueFactory factory{3};
    auto files = std::make_shared<platform::PosixFileCalls>();
    auto probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    // No folder is dragged in this test, so nothing has to be archived and the process runner
    // needs no script.
    auto staging = std::make_shared<SystemDragStagingFileSystem>(
        probe, files, std::make_shared<platform::ScriptedProcessRunner>(),
        std::make_shared<platform::ManualClock>(),
        [root] { return platform::PrivateFolder::openOrCreate(root); });
    auto ledger = DragSourceOriginLedger::make(DragFilesystemIdentityProbes::standard(files));
    auto vault = SystemDragPayloadVault::make(probe, staging, std::make_shared<ManualIdleVaultClock>(1),
                                              ledger, factory);
    // The answers come on this queue, away from the test thread, so outcomes is written and read
    // under the lock below.
    auto reply = factory.makeQueue("test.capture.reply");
    auto receiver = std::make_shared<ThreadedPromiseReceiver>();

    // Even sessions run to the end; each odd one is ended right after it starts, at its first wait.
    constexpr int captures = 8;
    std::mutex lock;
    std::vector<std::optional<CaptureOutcome>> outcomes(captures);
    for (int i = 0; i < captures; ++i) {
        // The low half runs from 1 to 8, so the eight sessions are distinct while they share one
        // vault, ledger and receiver.
        const DragSessionID id{0x4C495645'00000000ull, static_cast<uint64_t>(i + 1)};
        const fs::path file = temporary.path() / ("file-" + std::to_string(i));
        // Lengths depend on i: 103 bytes for session 3's file and 1003 for its value. A payload
        // that ended up in another session would show as a wrong length in the manifest.
        writeFile(file, std::string(static_cast<size_t>(100 + i), 'f'));
        auto snapshot = snapshotOf({{capturedValue(Bytes(static_cast<size_t>(1000 + i), 1))},
                                    {directFileRep(file)},
                                    {promised(nullptr, 1, 0)}},
                                   id);
        // promised() accepts the fake receiver's type alone, so it is given null and the threaded
        // receiver is put in afterwards.
        std::get<DragInventoryProvider::PromisedFile>(snapshot.items[2].representations[0].provider.backing)
            .receiver = receiver;
        // The index is captured by value because the loop has usually moved on by the time the
        // answer arrives.
        vault->capture(snapshot, nullptr, reply, [&, i](DragManifest m, std::exception_ptr e) {
            std::lock_guard guard(lock);
            outcomes[static_cast<size_t>(i)] = CaptureOutcome{true, std::move(m), e};
        });
        if (i % 2 == 1)
            vault->endSession(id, reply, [](std::exception_ptr) {});
    }
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::lock_guard guard(lock);
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
    }));
    // Declared outside the locked block because the completions below still count on it after that
    // block is left.
    std::atomic<int> ended{0};
    {
        std::lock_guard guard(lock);
        for (int i = 0; i < captures; ++i) {
            SCOPED_TRACE(i);
            const auto& outcome = outcomes[static_cast<size_t>(i)];
            if (!outcome) {
                ADD_FAILURE() << "the capture did not end";
                continue;
            }
            if (i % 2 == 1) {
                EXPECT_TRUE(isCancellation(outcome->error));
                continue;
            }
            EXPECT_EQ(outcome->error, nullptr);
            if (outcome->error)
                continue;
            EXPECT_EQ(outcome->manifest.items[0].representations[0].declaredByteCount, uint64_t(1000 + i));
            EXPECT_EQ(outcome->manifest.items[1].representations[0].declaredByteCount, uint64_t(100 + i));
            // The receiver's text "written elsewhere" is 17 bytes long.
            EXPECT_EQ(outcome->manifest.items[2].representations[0].declaredByteCount, 17u);
            EXPECT_TRUE(ledger->origin(outcome->manifest, 2));
            // The lock is still held while this is queued. That can't deadlock, because the
            // completion takes no lock and just counts.
            vault->endSession(outcome->manifest.sessionID, reply, [&](std::exception_ptr e) {
                EXPECT_EQ(e, nullptr);
                ended.fetch_add(1);
            });
        }
    }
    // Four of the eight sessions, those with an even index, were left to finish. If one of them
    // failed it would not be ended here, the count would stay below 4 and the wait would give up.
    EXPECT_TRUE(testsupport::waitFor([&] { return ended.load() == captures / 2; }));
    // Every staging folder went with its session, ended or cancelled.
    const fs::path stagingRoot = root / SystemDragStagingFileSystem::rootName;
    // The root itself may remain, since sessions remove their own folders and not the one that
    // holds them.
    EXPECT_TRUE(!fs::exists(stagingRoot) || fs::is_empty(stagingRoot));
    // The queues stop first, so no capture can start another receiver thread and join() then sees
    // them all.
    factory.shutDown();
    receiver->join();
}
