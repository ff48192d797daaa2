/*
 * Checks an in-memory store of drag payloads: the size limits on captured values, what a lease
 * contains or why it is refused, and when a sweep removes a session. The tests work through
 * StoreRig, whose capture and lease helpers make a call with a callback, drain the manual queues
 * and return the result with its error. vaultError turns that error into a value that can be
 * compared. A session must be captured before it can be leased from, and both helpers use the same
 * session ID.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/DragPayloadVault/InMemoryDragPayloadStore.h"
#include "platform/CryptoKit/Crypto.h"
#include "platform/Dispatch/ManualDispatch.h"

using namespace ferrovel;
using Kind = DragPayloadVaultError::Kind;
using Provider = InMemoryDragPayloadStore::Provider;

namespace {

const DragSessionID storeSession{0x4E445247'00000002ull, 9};

struct Representation {
    DragStorageClass storage;
    std::optional<size_t> valueBytes;  // none: the provider yields no value
};

// The members are built in the order written, and that order matters: main comes from the queues,
// and the store needs both the clock and the queues.
struct StoreRig {
    platform::ManualDispatchQueueFactory queues;
    std::shared_ptr<platform::DispatchQueue> main = queues.mainQueue();
    // Nothing in these tests moves the clock on from 50, which is why the sweep test tries 50 and
    // 51 as its limits.
    std::shared_ptr<ManualIdleVaultClock> clock = std::make_shared<ManualIdleVaultClock>(50);
    std::shared_ptr<InMemoryDragPayloadStore> store = InMemoryDragPayloadStore::make(clock, queues);

    // One item per representation, item IDs from 1.
    std::pair<DragManifest, std::exception_ptr> capture(const std::vector<Representation>& representations,
                                                        uint64_t generation = 1) {
        DragManifest manifest;
        manifest.sessionID = storeSession;
        manifest.generation = generation;
        InMemoryDragPayloadStore::Providers providers;
        uint32_t item = 0;
        for (const auto& r : representations) {
            ++item;
            manifest.items.push_back({item, std::nullopt, {{DragRepresentationID{1}, "public.data", r.storage,
                                                            std::nullopt, std::nullopt, std::nullopt}}});
            Provider provider;
            // Copies the size and the item number, because the function can run after the loop has
            // moved on. The bytes repeat the item number, so item 2 with 5 bytes yields five 2s
            // and a mix-up of items would show.
            if (r.valueBytes)
                provider.value = [n = *r.valueBytes, item] { return Bytes(n, static_cast<uint8_t>(item)); };
            // Registered even without a value function, which gives the store a provider that
            // yields nothing.
            providers[{storeSession, item, DragRepresentationID{1}}] = provider;
        }
        std::pair<DragManifest, std::exception_ptr> out;
        store->capture(manifest, providers, main, [&](DragManifest m, std::exception_ptr e) { out = {m, e}; });
        // Drains the queues before returning, so the callback's reference to out is still valid
        // when it runs.
        queues.runUntilIdle();
        return out;
    }

    std::pair<DragPayloadLease, std::exception_ptr> lease(uint32_t item, uint64_t generation = 1) {
        std::pair<DragPayloadLease, std::exception_ptr> out;
        // The item number doubles as the request ID, so a second call with the same item and
        // generation repeats the request in every field.
        store->issueLease(
            {storeSession, generation, DragProviderRequestID{item}, item, DragRepresentationID{1}}, main,
            [&](DragPayloadLease l, std::exception_ptr e) {
                out = {l, e};
            });
        queues.runUntilIdle();
        return out;
    }
};

std::optional<DragPayloadVaultError> vaultError(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const DragPayloadVaultError& e) {
        return e;
    } catch (...) {
        // Another type of exception has to fail the test here, since the nullopt returned below
        // would otherwise pass for success.
        ADD_FAILURE() << "not a vault error";
    }
    return std::nullopt;
}

}  // namespace

TEST(InMemoryDragPayloadStore, BoundedValuesKeepToTheirLimits) {
    // 8 × 1024 × 1024 bytes, the largest single value accepted; four of them exactly fill the
    // session limit of 33554432.
    constexpr size_t mib8 = 8388608;
    const auto value = [](size_t n) { return Representation{DragStorageClass::boundedValue, n}; };
    struct Case {
        const char* what;
        std::vector<Representation> representations;
        std::optional<DragPayloadVaultError> expected;
    };
    // Both limits are inclusive. In the fourth case each value keeps to its own limit, and the
    // last single byte brings the total to 33554433, which the error carries.
    const Case cases[] = {
        {"exactly 8 MiB", {value(mib8)}, std::nullopt},
        {"one byte more", {value(mib8 + 1)}, DragPayloadVaultError::representationTooLarge(mib8 + 1)},
        {"32 MiB in all", {value(mib8), value(mib8), value(mib8), value(mib8)}, std::nullopt},
        {"one byte over 32 MiB", {value(mib8), value(mib8), value(mib8), value(mib8), value(1)},
         DragPayloadVaultError::sessionValuesTooLarge(4 * mib8 + 1)},
        {"a value provider that yields no value", {{DragStorageClass::boundedValue, std::nullopt}},
         DragPayloadVaultError(Kind::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreRig rig;
        EXPECT_EQ(vaultError(rig.capture(c.representations).second), c.expected);
    }
}

TEST(InMemoryDragPayloadStore, AFileLeaseNeedsAProviderThatProduces) {
    StoreRig rig;
    // A provider without a value does not stop the capture of a direct file, whereas it does for a
    // bounded value. The file fails when it is leased.
    const auto captured = rig.capture({{DragStorageClass::directFile, std::nullopt},
                                       {DragStorageClass::promisedFile, 5},
                                       {DragStorageClass::boundedValue, 3}});
    ASSERT_EQ(captured.second, nullptr);
    EXPECT_EQ(vaultError(rig.lease(1).second), DragPayloadVaultError(Kind::unavailable));
    // The failed lease still counts as consumed.
    EXPECT_EQ(vaultError(rig.lease(1).second), DragPayloadVaultError(Kind::leaseAlreadyIssued));

    const auto produced = rig.lease(2);
    ASSERT_EQ(produced.second, nullptr);
    const Bytes five(5, 2);
    const auto digest = platform::SHA256::hash(five);
    EXPECT_EQ(produced.first.source, DragPayloadLease::Source(DragPayloadLease::Memory{five}));
    EXPECT_EQ(produced.first.declaredByteCount, 5u);
    // The lease of the promised file carries a digest of its bytes; that of the bounded value
    // below has none.
    EXPECT_EQ(produced.first.sha256, Bytes(digest.begin(), digest.end()));

    const auto value = rig.lease(3);
    EXPECT_EQ(value.first.source, DragPayloadLease::Source(DragPayloadLease::Memory{Bytes(3, 3)}));
    EXPECT_EQ(value.first.declaredByteCount, 3u);
    EXPECT_EQ(value.first.sha256, std::nullopt);
    // Generation 0 is older than the captured 1. Item 3 is already leased, yet the answer is
    // staleGeneration and not leaseAlreadyIssued.
    EXPECT_EQ(vaultError(rig.lease(3, 0).second), DragPayloadVaultError(Kind::staleGeneration));

    std::exception_ptr fileError;
    // The store hands out bytes in memory, so asking for a path fails even after a successful file
    // lease.
    rig.store->fileURL(storeSession, 1, rig.main,
                       [&](std::filesystem::path, std::exception_ptr e) { fileError = e; });
    rig.queues.runUntilIdle();
    EXPECT_EQ(vaultError(fileError), DragPayloadVaultError(Kind::unavailable));

    // Capturing the same session again replaces it and forgets its consumed leases.
    ASSERT_EQ(rig.capture({{DragStorageClass::boundedValue, 1}, {DragStorageClass::boundedValue, 1}, {DragStorageClass::boundedValue, 3}}).second, nullptr);
    // The same request succeeded above, so without the new capture it would be refused as
    // leaseAlreadyIssued.
    EXPECT_EQ(rig.lease(3).second, nullptr);
}

TEST(InMemoryDragPayloadStore, SweepsOnlyIdleSessionsWithoutLeases) {
    StoreRig rig;
    ASSERT_EQ(rig.capture({{DragStorageClass::boundedValue, 1}}).second, nullptr);
    ASSERT_EQ(rig.lease(1).second, nullptr);
    // Far past the last activity, so the lease is what keeps the session.
    rig.store->sweep(1000);
    rig.queues.runUntilIdle();
    // The probes use a new generation each, as repeating a request would fail with
    // leaseAlreadyIssued. A successful probe is a lease itself and has to be released before a
    // sweep can remove the session.
    EXPECT_EQ(vaultError(rig.lease(1, 2).second), std::nullopt);  // still there: a lease is out
    // One release for each lease so far, those of generations 1 and 2.
    rig.store->releaseLease(storeSession);
    rig.store->releaseLease(storeSession);
    rig.store->sweep(50);  // not strictly before the last activity
    rig.queues.runUntilIdle();
    EXPECT_EQ(vaultError(rig.lease(1, 3).second), std::nullopt);
    rig.store->releaseLease(storeSession);
    // The last activity at 50 is before 51 and no lease is out, so now the session goes.
    rig.store->sweep(51);
    rig.queues.runUntilIdle();
    EXPECT_EQ(vaultError(rig.lease(1, 4).second), DragPayloadVaultError(Kind::inactiveSession));
}
