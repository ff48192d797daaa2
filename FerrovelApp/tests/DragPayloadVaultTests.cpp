/*
 * Drives a SystemDragPayloadVault through install, lease, URL lookup, session end and sweep, on
 * manual queues so that posted work waits until a test pumps it. VaultRig owns the vault with its
 * fake clocks and file calls; its helpers post one call, run the queues until idle and return what
 * the completion delivered. Leases and manifests are answered only for an installed session, so
 * most tests install first. Vault time moves through the rig's manual clock, which lets the expiry
 * test step to the exact second.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/ManualDispatch.h"
#include "testsupport/Nanoseconds.h"
#include "testsupport/TemporaryFolder.h"

using namespace ferrovel;
namespace fs = std::filesystem;
using Kind = DragPayloadVaultError::Kind;
using Payload = SystemDragPayloadVault::StoredPayload;

namespace {

using ferrovel::nanoseconds::second;
const DragSessionID vaultSession{0x4E445247'00000001ull, 7};

// Builds three items, numbered 1 to 3, each with the single representation 1 and its optional
// fields empty. All three declare directFile, although install() stores item 2 as a promised file
// and item 3 as bytes: a lease's source follows the stored payload, not this declaration.
DragManifest vaultManifest(uint64_t generation = 2) {
    DragManifest m;
    m.sessionID = vaultSession;
    m.generation = generation;
    m.sourceMachineID = MachineID{"m-source"};
    for (uint32_t item = 1; item <= 3; ++item) {
        DragManifestItem entry;
        entry.itemID = item;
        entry.representations.push_back({DragRepresentationID{1}, "public.data", DragStorageClass::directFile,
                                         std::nullopt, std::nullopt, std::nullopt});
        m.items.push_back(entry);
    }
    return m;
}

// The request ID plays no part in whether a lease is new: with the same item, representation and
// generation, request 99 is refused just as request 1 would be.
DragRepresentationRequest vaultRequest(uint32_t item, uint64_t generation = 2, uint64_t requestID = 1) {
    return {vaultSession, generation, DragProviderRequestID{requestID}, item, DragRepresentationID{1}};
}

// The error a completion reported, as a vault error kind; none for success.
std::optional<Kind> kindOf(const std::exception_ptr& error) {
    // This test has to come first, since rethrowing a null exception_ptr is undefined behaviour.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DragPayloadVaultError& e) {
        return e.kind();
    } catch (...) {
        // The value returned here is the same as for success, so the recorded failure is what
        // keeps a foreign exception from passing unnoticed.
        ADD_FAILURE() << "not a vault error";
        return std::nullopt;
    }
}

// Members are built in declaration order, and several initialisers read earlier ones: main needs
// queues, and both paths need temporary. Teardown runs in reverse, so the rig lets go of the vault
// before the queues, and the temporary folder goes last.
struct VaultRig {
    testsupport::TemporaryFolder temporary{"ferrovel-vault"};
    fs::path privateRoot = temporary.path() / "private";
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::DispatchQueue> main = queues.mainQueue();
    // Starting at 100000 seconds leaves room to subtract: the sweep test's cutoff of an hour back
    // is 96400 seconds, not a wrapped unsigned value.
    std::shared_ptr<ManualIdleVaultClock> clock = std::make_shared<ManualIdleVaultClock>(100000 * second);
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    std::shared_ptr<platform::ManualClock> wallClock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<DragHostAccessProbe> probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::allowAndRecord);
    std::shared_ptr<SystemDragStagingFileSystem> staging;
    std::shared_ptr<SystemDragPayloadVault> vault;
    fs::path directFile = temporary.path() / "dragged.txt";
    fs::path stagingFolder;

    VaultRig() {
        // A local copy lets the lambda own its path instead of pointing back into the rig.
        const fs::path root = privateRoot;
        staging = std::make_shared<SystemDragStagingFileSystem>(
            probe, files, std::make_shared<platform::ScriptedProcessRunner>(), wallClock,
            [root] { return platform::PrivateFolder::openOrCreate(root); });
        vault = SystemDragPayloadVault::make(probe, staging, clock, nullptr, queues);
        // The unnamed stream closes at the end of the statement, so all 16 bytes are on disk
        // before anything reads them. install() declares that same count.
        std::ofstream(directFile) << "the dragged file";
    }

    // The idle clock and the queue deadlines are separate and must move together. The clock goes
    // first, so work that falls due in the second call already reads the new time.
    void advance(uint64_t nanos) {
        clock->advance(nanos);
        queues.advance(nanos);
    }

    // Installs the manifest as capture does: item 1 a dragged file, item 2 a staged file, item 3 bytes.
    void install(uint64_t generation = 2) {
        // The staging, recording and install calls are made on the vault's own queue, as the
        // session lookup in installed() is. Capturing this is sound because the queues are drained
        // before install() returns.
        vault->queue()->async([this, generation] {
            stagingFolder = vault->stagingDirectory(vaultSession);
            std::ofstream(stagingFolder / "promised.bin") << "promised";
            vault->recordDirectFile(directFile, vaultSession);
            SystemDragPayloadVault::Payloads payloads;
            // The digests are 32 repeated bytes, not hashes of the contents. A lease that carries
            // them therefore shows that the stored digest was passed on and not computed afresh.
            payloads[{vaultSession, 1, DragRepresentationID{1}}] = {Payload::DirectFile{directFile}, 16,
                                                                    Bytes(32, 1)};
            payloads[{vaultSession, 2, DragRepresentationID{1}}] = {
                Payload::PromisedFile{stagingFolder / "promised.bin"}, 8, Bytes(32, 2)};
            payloads[{vaultSession, 3, DragRepresentationID{1}}] = {Payload::Memory{Bytes{1, 2, 3}}, 3,
                                                                    Bytes(32, 3)};
            vault->installSession(vaultSession, vaultManifest(generation), std::move(payloads));
        });
        queues.runUntilIdle();
    }

    // Asks whether a manifest of the given generation is the current one. The default pair reads
    // as a success with an empty manifest, so the done flag proves that the completion really ran.
    std::pair<DragManifest, std::optional<Kind>> current(uint64_t generation = 2) {
        std::pair<DragManifest, std::optional<Kind>> out;
        bool done = false;
        vault->currentManifest(vaultManifest(generation), main, [&](DragManifest m, std::exception_ptr e) {
            out = {m, kindOf(e)};
            done = true;
        });
        queues.runUntilIdle();
        EXPECT_TRUE(done);
        return out;
    }

    // The completion writes to locals by reference, which holds only because the queues are
    // drained before the return.
    std::pair<DragPayloadLease, std::optional<Kind>> lease(const DragRepresentationRequest& r) {
        std::pair<DragPayloadLease, std::optional<Kind>> out;
        vault->issueLease(r, main, [&](DragPayloadLease l, std::exception_ptr e) { out = {l, kindOf(e)}; });
        queues.runUntilIdle();
        return out;
    }

    // Takes the bare token number, so a test can also ask for one that was never issued.
    std::pair<fs::path, std::optional<Kind>> url(uint64_t token) {
        std::pair<fs::path, std::optional<Kind>> out;
        vault->fileURL(vaultSession, token, main, [&](fs::path p, std::exception_ptr e) {
            out = {p, kindOf(e)};
        });
        queues.runUntilIdle();
        return out;
    }

    // Hands back the raw exception, because a staging folder that can't be removed is reported as
    // a std::system_error, which kindOf() would count as a test failure.
    std::exception_ptr end() {
        std::exception_ptr out;
        vault->endSession(vaultSession, main, [&](std::exception_ptr e) { out = e; });
        queues.runUntilIdle();
        return out;
    }

    // Reads the session on the vault queue and returns a copy, or nothing when the session is
    // gone. Later changes don't show in it, so call again after each step.
    std::optional<SystemDragPayloadVault::Session> installed() {
        std::optional<SystemDragPayloadVault::Session> out;
        vault->queue()->async([&] { out = vault->session(vaultSession); });
        queues.runUntilIdle();
        return out;
    }
};

}  // namespace

// A lease is unique per item, representation and generation. File and promise leases draw their
// tokens from one counter, and fileURL() turns a token back into a path until the session ends.
TEST(DragPayloadVault, LeasesOncePerGenerationWithConsecutiveTokens) {
    VaultRig rig;
    EXPECT_EQ(rig.lease(vaultRequest(1)).second, Kind::inactiveSession);
    rig.install();
    EXPECT_EQ(rig.current(2).first, vaultManifest(2));
    // The manifest check wants an exact match: with generation 2 installed, both 1 and 3 are
    // stale.
    EXPECT_EQ(rig.current(1).second, Kind::staleGeneration);
    EXPECT_EQ(rig.current(3).second, Kind::staleGeneration);

    const auto first = rig.lease(vaultRequest(1));
    ASSERT_EQ(first.second, std::nullopt);
    EXPECT_EQ(first.first.source, DragPayloadLease::Source(DragPayloadLease::ProductionFileToken{1}));
    EXPECT_EQ(first.first.declaredByteCount, 16u);
    EXPECT_EQ(first.first.sha256, Bytes(32, 1));
    EXPECT_EQ(rig.lease(vaultRequest(1, 2, 99)).second, Kind::leaseAlreadyIssued);
    EXPECT_EQ(rig.lease(vaultRequest(1, 1)).second, Kind::staleGeneration);
    EXPECT_EQ(rig.lease({vaultSession, 2, DragProviderRequestID{5}, 1, DragRepresentationID{9}}).second,
              Kind::unknownRepresentation);

    const auto promised = rig.lease(vaultRequest(2));
    EXPECT_EQ(promised.first.source, DragPayloadLease::Source(DragPayloadLease::ProductionPromiseToken{2}));
    const auto memory = rig.lease(vaultRequest(3));
    EXPECT_EQ(memory.first.source, DragPayloadLease::Source(DragPayloadLease::Memory{Bytes{1, 2, 3}}));
    // Unlike the manifest check, a lease accepts a generation above the installed one and counts
    // as new there. Its token is 3: the first file took 1 and the promise 2, while the memory
    // lease and the refused requests used none.
    const auto again = rig.lease(vaultRequest(1, 3));
    ASSERT_EQ(again.second, std::nullopt);
    EXPECT_EQ(again.first.source, DragPayloadLease::Source(DragPayloadLease::ProductionFileToken{3}));

    EXPECT_EQ(rig.url(1).first, rig.directFile);
    EXPECT_EQ(rig.url(2).first, rig.stagingFolder / "promised.bin");
    EXPECT_EQ(rig.url(3).first, rig.directFile);
    EXPECT_EQ(rig.url(4).second, Kind::unavailable);
    // Four requests succeeded: items 1, 2 and 3, then item 1 again at generation 3. The memory
    // lease counts although it has no token, and refusals don't count.
    EXPECT_EQ(rig.installed()->activeLeases, 4);

    // These releases aren't pumped here; they run when end() drains the queues.
    for (int i = 0; i < 4; ++i)
        rig.vault->releaseLease(vaultSession);
    EXPECT_EQ(rig.end(), nullptr);
    EXPECT_EQ(rig.url(1).second, Kind::unavailable);
    EXPECT_FALSE(rig.installed());
    EXPECT_EQ(rig.end(), nullptr);  // an unknown session ends without error
}

// The idle period starts at the last release, not at install: 599 seconds later the session still
// stands, and one more second makes 600 and removes it.
TEST(DragPayloadVault, ExpiresSixHundredSecondsAfterTheLastLeaseIsReleased) {
    VaultRig rig;
    rig.install();
    rig.current();
    ASSERT_TRUE(rig.lease(vaultRequest(2)).second == std::nullopt);
    EXPECT_EQ(rig.queues.nextDeadlineNanos(), std::nullopt);  // no timer while a lease is out
    // Far longer than the idle period, to show that time spent under a lease doesn't count towards
    // expiry.
    rig.advance(5000 * second);
    ASSERT_TRUE(rig.installed());

    rig.vault->releaseLease(vaultSession);
    rig.queues.runUntilIdle();
    rig.vault->releaseLease(vaultSession);  // a count of 0 changes nothing
    rig.queues.runUntilIdle();
    rig.advance(599 * second);
    ASSERT_TRUE(rig.installed());
    EXPECT_TRUE(fs::exists(rig.stagingFolder));
    rig.advance(1 * second);
    EXPECT_FALSE(rig.installed());
    EXPECT_FALSE(fs::exists(rig.stagingFolder));
    // The staging folder belongs to the vault and goes with the session, but the dragged file is
    // only referenced and must survive.
    EXPECT_TRUE(fs::exists(rig.directFile));
    EXPECT_EQ(rig.queues.nextDeadlineNanos(), std::nullopt);
}

// When the staging folder can't be deleted, the session stays behind as a remainder that still
// knows the folder, so that a later sweep can try again.
TEST(DragPayloadVault, AStagingFolderThatCannotGoKeepsTheSessionUntilALaterSweep) {
    VaultRig rig;
    rig.install();
    rig.lease(vaultRequest(3));
    rig.vault->releaseLease(vaultSession);
    rig.files->failCall(platform::FileCalls::Call::unlinkAt, EACCES, 0, 1000);
    const auto error = rig.end();
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), std::system_error);
    const auto remainder = rig.installed();
    ASSERT_TRUE(remainder);
    // The remainder has let go of the direct file but keeps the staging path and one recorded
    // failure. Of the three payloads the two file-backed ones are left.
    EXPECT_EQ(remainder->ownership.direct, std::vector<fs::path>{});
    EXPECT_EQ(remainder->ownership.staging, rig.stagingFolder);
    EXPECT_EQ(remainder->ownership.failed.size(), 1u);
    EXPECT_EQ(remainder->payloads.size(), 2u);  // the in-memory bytes are freed
    // No timer is set to retry the removal; the explicit sweep below does it.
    EXPECT_EQ(rig.queues.nextDeadlineNanos(), std::nullopt);
    EXPECT_TRUE(fs::exists(rig.directFile));

    // With error 0 and zero counts the deletions go through again, as the vanished folder shows.
    rig.files->failCall(platform::FileCalls::Call::unlinkAt, 0, 0, 0);
    rig.advance(10 * second);
    // The cutoff is the present, 100010 seconds, while the session was last used at 100000, so it
    // counts as old.
    rig.vault->sweep(rig.clock->nowNanos());
    rig.queues.runUntilIdle();
    EXPECT_FALSE(rig.installed());
    EXPECT_FALSE(fs::exists(rig.stagingFolder));
    EXPECT_TRUE(fs::exists(rig.directFile));
}

// Ending a session that is still being captured turns its pending state into Cancelled with the
// same number, 4, instead of erasing it. The staging folder is removed at once unless a promise is
// still being written into it.
TEST(DragPayloadVault, EndingACaptureInProgressCancelsIt) {
    struct Case {
        const char* what;
        bool waitingForPromise;
        bool folderStays;
    };
    const Case cases[] = {{"while a promise is written", true, true}, {"otherwise", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaultRig rig;
        fs::path folder;
        rig.vault->queue()->async([&] {
            rig.vault->setPendingInstall(
                vaultSession,
                DragCaptureInstallState{DragCaptureInstallState::Capturing{4, c.waitingForPromise}});
            folder = rig.vault->stagingDirectory(vaultSession);
            // A second request for the same session must return the same folder, not create
            // another.
            EXPECT_EQ(rig.vault->stagingDirectory(vaultSession), folder);
        });
        rig.queues.runUntilIdle();
        EXPECT_EQ(rig.end(), nullptr);
        std::optional<DragCaptureInstallState> state;
        rig.vault->queue()->async([&] { state = rig.vault->pendingInstall(vaultSession); });
        rig.queues.runUntilIdle();
        EXPECT_EQ(state, DragCaptureInstallState{DragCaptureInstallState::Cancelled{4}});
        EXPECT_EQ(fs::exists(folder), c.folderStays);
    }
}

// Both folders are made equally old, so age can't be what separates them: the installed session's
// ownership spares one, and the other is removed.
TEST(DragPayloadVault, SweepLeavesRecentSessionsAndOwnedFoldersButRemovesAbandonedOnes) {
    VaultRig rig;
    rig.install();
    // An abandoned staging folder, last written two hours ago.
    const auto abandoned = rig.staging->createStagingDirectory();
    fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::last_write_time(rig.stagingFolder, fs::file_time_type::clock::now() - std::chrono::hours(2));
    // File times come from the real system clock, so the fake wall clock must match it or the
    // folders' ages would come out wrong. The vault's idle clock is separate and stays as it is.
    rig.wallClock->setWallClockMs(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    // A cutoff an hour back: the session is newer, the age is an hour.
    rig.vault->sweep(rig.clock->nowNanos() - 3600 * second);
    rig.queues.runUntilIdle();
    EXPECT_TRUE(rig.installed());
    EXPECT_TRUE(fs::exists(rig.stagingFolder));
    EXPECT_FALSE(fs::exists(abandoned));
}

TEST(DragPayloadVault, StoredDigestsReplaceTheDeclaredOnes) {
    SystemDragPayloadVault::Payloads payloads;
    payloads[{vaultSession, 1, DragRepresentationID{1}}] = {Payload::Memory{}, 42, Bytes(32, 9)};
    // Missing stored values leave the declared ones in place: item 2 keeps its 5, while item 1
    // takes 42 and its digest. Item 3 has no payload at all and comes out unchanged.
    payloads[{vaultSession, 2, DragRepresentationID{1}}] = {Payload::Memory{}, std::nullopt, std::nullopt};
    DragManifest given = vaultManifest();
    given.items[1].representations[0].declaredByteCount = 5;
    const auto out = SystemDragPayloadVault::manifestWithStoredDigests(given, payloads);
    EXPECT_EQ(out.items[0].representations[0].declaredByteCount, 42u);
    EXPECT_EQ(out.items[0].representations[0].sha256, Bytes(32, 9));
    EXPECT_EQ(out.items[1].representations[0].declaredByteCount, 5u);
    EXPECT_EQ(out.items[2], given.items[2]);
}

// Completions must arrive on the vault queue, and the flag is and-ed in each callback so that a
// single wrong one leaves it false.
TEST(DragPayloadVault, DigestsRunOffTheVaultQueueAndAnswerOnIt) {
    VaultRig rig;
    std::optional<DragStagedFileMeasurement> measured;
    std::optional<std::pair<Bytes, Bytes>> value;
    std::optional<Kind> failure;
    bool allOnVaultQueue = true;
    rig.vault->queue()->async([&] {
        // The length of 3 limits the digest to the start of the 16-byte file, so the expected hash
        // is that of "the".
        rig.vault->digestFile(rig.directFile, 3, [&](DragStagedFileMeasurement m, std::exception_ptr e) {
            allOnVaultQueue = allOnVaultQueue && rig.vault->queue()->isCurrent();
            EXPECT_EQ(e, nullptr);
            measured = m;
        });
        rig.vault->digestValue([] { return Bytes{'a', 'b', 'c'}; }, [&](std::pair<Bytes, Bytes> v, std::exception_ptr e) {
            allOnVaultQueue = allOnVaultQueue && rig.vault->queue()->isCurrent();
            EXPECT_EQ(e, nullptr);
            value = v;
        });
        // An exception thrown by the producer must reach the completion as its error and not
        // escape into the queue.
        rig.vault->digestValue([]() -> Bytes { throw DragPayloadVaultError(Kind::unavailable); },
                               [&](std::pair<Bytes, Bytes>, std::exception_ptr e) { failure = kindOf(e); });
    });
    rig.queues.runUntilIdle();
    EXPECT_TRUE(allOnVaultQueue);
    ASSERT_TRUE(measured && value);
    const auto the = platform::SHA256::hash(Bytes{'t', 'h', 'e'});
    EXPECT_EQ(*measured, (DragStagedFileMeasurement{3, Bytes(the.begin(), the.end())}));
    const auto abc = platform::SHA256::hash(Bytes{'a', 'b', 'c'});
    EXPECT_EQ(value->first, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(value->second, Bytes(abc.begin(), abc.end()));
    EXPECT_EQ(failure, Kind::unavailable);
}

// Only the vault is rebuilt with the denying probe; the staging keeps the allowing one, so
// installing still works. A release must lower the count even when the time can't be read, or the
// lease would be held for good.
TEST(DragPayloadVault, ARefusedClockBoundaryFailsTheManifestButNotTheRelease) {
    VaultRig rig;
    rig.probe = DragHostAccessProbe::make(DragHostAccessProbe::Mode::denyAndRecord);
    rig.vault = SystemDragPayloadVault::make(rig.probe, rig.staging, rig.clock, nullptr, rig.queues);
    rig.install();
    // current() can't be used here, because Denied is not a vault error and kindOf() would record
    // a failure.
    EXPECT_THROW(std::rethrow_exception([&] {
                     std::exception_ptr out;
                     rig.vault->currentManifest(vaultManifest(), rig.main,
                                                [&](DragManifest, std::exception_ptr e) { out = e; });
                     rig.queues.runUntilIdle();
                     return out;
                 }()),
                 DragHostAccessProbe::Denied);
    ASSERT_EQ(rig.lease(vaultRequest(3)).second, std::nullopt);
    rig.vault->releaseLease(vaultSession);
    rig.queues.runUntilIdle();
    EXPECT_EQ(rig.installed()->activeLeases, 0);
    // The session is idle, yet no expiry timer has been set.
    EXPECT_EQ(rig.queues.nextDeadlineNanos(), std::nullopt);
}
