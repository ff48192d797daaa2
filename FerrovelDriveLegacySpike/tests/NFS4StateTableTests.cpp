/*
 * Drives the NFSv4 state table directly, without a server around it: clients, opens, byte-range
 * locks, owner sequence IDs, staged side-file buffers and declared lengths. Tests start from a
 * fixture whose manual clock supplies the time, so lease and eviction limits can be hit to the
 * millisecond. Control runs in the order a client needs: set up a client, confirm it, register an
 * open, confirm that if asked, then lock, release or close with the newest stateid. Refusals
 * arrive as thrown errors and are compared as status values, while drive handles and locks to be
 * given back arrive as return values. The last test mixes these calls at random and keeps its own
 * books on the handles.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include "FerrovelDriveLegacySpike/NFS4/NFS4StateTable.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {
namespace {

using testing::bytesOf;

// Turns a throwing call into a value that can be compared: ok means that f returned, any other
// status is the one carried by the error. Exceptions of other types pass through and fail the
// test. What the table returns is lost here, so callers that need it assign it inside the lambda.
NFS4Status tableStatusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const NFS4Error& e) {
        return e.status();
    }
    return NFS4Status::ok;
}

// A table with the product's lease on a manual wall clock, and helpers for confirmed clients and opens.
struct Fixture {
    platform::ManualClock clock;
    NFS4StateTable table{NFS4Limits::leaseSeconds};
    // The table is handed the time with each call that needs it, so a test moves time by setting
    // the clock and reading now() again.
    uint64_t now() const { return clock.wallClockMs(); }

    // Sets up and confirms in one go. The verifier is the same for each call, and the list of
    // released opens that the confirmation returns is dropped, so a test that wants that list
    // calls the table itself.
    uint64_t client(const std::string& owner) {
        const auto r = table.setClientID(bytesOf("v"), bytesOf(owner), now());
        table.confirmClientID(r.clientID, r.confirm, now());
        return r.clientID;
    }
    // A confirmed open of node n by owner, holding drive handle n.
    NFS4StateID open(uint64_t clientID, const std::string& owner, uint64_t n, uint32_t access = 1) {
        // The flag before the last argument asks for an upgrade of an existing open, and the last
        // argument is the access the drive handle itself was opened with. Here the two accesses
        // are equal, so the handle covers what the open asks for.
        auto r = table.registerOpen(clientID, bytesOf(owner), DriveNodeID{n}, DriveShareID::exportRoot,
                                    DriveHandleID{n}, access, 0, false, access);
        // The first open of a new owner comes back needing confirmation, later ones of that owner
        // do not. Callers therefore get seqid 2 for a new owner, since confirming advances the
        // stateid, and can use the result at once.
        return r.needsConfirm ? table.confirmOpen(r.stateID) : r.stateID;
    }
};

NFS4HeldLock heldLock(const DriveLockOwner& owner, uint64_t offset, uint64_t length) {
    return {owner, offset, length};
}

TEST(NFS4StateTable, ClientsAreSetUpConfirmedRenewedAndLimited) {
    Fixture f;
    // The owner string may have 1,024 bytes: 1,025 is refused and the next line passes with
    // exactly 1,024.
    EXPECT_EQ(tableStatusOf([&] { f.table.setClientID({}, Bytes(1025, 'o'), f.now()); }), NFS4Status::inval);
    const auto first = f.table.setClientID(bytesOf("boot1"), Bytes(1024, 'o'), f.now());
    // Same owner with a different verifier and no confirmation in between: the client ID stays,
    // but a new confirm value replaces the first, which is why confirming with the old one is
    // refused below.
    const auto again = f.table.setClientID(bytesOf("boot2"), Bytes(1024, 'o'), f.now());
    EXPECT_EQ(first.clientID, again.clientID);
    EXPECT_NE(first.confirm, again.confirm);
    EXPECT_EQ(tableStatusOf([&] { f.table.confirmClientID(first.clientID, first.confirm, f.now()); }),
              NFS4Status::staleClientID);
    // Setting a client up is not enough to renew it; the ID counts as stale until it is confirmed.
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(first.clientID, f.now()); }), NFS4Status::staleClientID);
    EXPECT_EQ(tableStatusOf([&] { f.table.confirmClientID(first.clientID, again.confirm, f.now()); }),
              NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(first.clientID, f.now()); }), NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(999, f.now()); }), NFS4Status::staleClientID);

    // The table fills with confirmed clients and as many unconfirmed ones as it keeps.
    for (int i = 1; i < 256; ++i) {
        // With the client above, i = 1 to 255 makes 256 entries. The last
        // maximumUnconfirmedClients values of i stay unconfirmed, which is exactly the cap, so the
        // 257th owner meets a full table and not the cap on its own.
        if (i < 256 - static_cast<int>(NFS4StateTable::maximumUnconfirmedClients))
            f.client("c" + std::to_string(i));
        else
            f.table.setClientID({}, bytesOf("c" + std::to_string(i)), f.now());
    }
    EXPECT_EQ(tableStatusOf([&] { f.table.setClientID({}, bytesOf("257th"), f.now()); }),
              NFS4Status::resource);
    // Unconfirmed clients older than a lease make room at the next SETCLIENTID.
    f.clock.setWallClockMs(f.now() + 3'600'001);
    // The client is 3,600,001 ms old here, 1 ms past its lease, and renewing still works because
    // nothing has swept the table. A throw would escape and fail the test.
    f.table.renew(first.clientID, f.now());
    EXPECT_EQ(tableStatusOf([&] { f.table.setClientID({}, bytesOf("257th"), f.now()); }), NFS4Status::ok);
}

// A flood of SETCLIENTIDs that are never confirmed holds at most the unconfirmed cap, and a new
// client gets in once the oldest of them is past the eviction age, even when the flood keeps setting
// its old ones up again. Confirmed clients are never evicted for it.
TEST(NFS4StateTable, UnconfirmedClientsAreCappedAndTheOldestMakesRoomForANewOne) {
    Fixture f;
    const uint64_t start = f.now();
    std::vector<NFS4StateTable::ClientRegistration> flood;
    // 300 attempts with the clock standing still: the first maximumUnconfirmedClients succeed and
    // the rest must fail with resource, so the two counts add up to 300.
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        try {
            flood.push_back(f.table.setClientID({}, bytesOf("flood" + std::to_string(i)), f.now()));
        } catch (const NFS4Error& e) {
            EXPECT_EQ(e.status(), NFS4Status::resource);
            ++refused;
        }
    }
    EXPECT_EQ(flood.size(), NFS4StateTable::maximumUnconfirmedClients);
    EXPECT_EQ(refused, 300 - static_cast<int>(NFS4StateTable::maximumUnconfirmedClients));
    EXPECT_EQ(tableStatusOf([&] { f.table.setClientID({}, bytesOf("kernel"), f.now()); }),
              NFS4Status::resource);
    // Setting the oldest up again does not make it younger.
    f.clock.setWallClockMs(start + 60'000);
    // This succeeds although the cap is reached, because a known owner reuses its entry and adds
    // none.
    f.table.setClientID({}, bytesOf("flood0"), f.now());
    // Exactly the eviction age is not old enough. The limit is strict, so the same request passes
    // 1 ms later.
    f.clock.setWallClockMs(start + NFS4StateTable::unconfirmedEvictionAgeMs);
    EXPECT_EQ(tableStatusOf([&] { f.table.setClientID({}, bytesOf("kernel"), f.now()); }),
              NFS4Status::resource);
    f.clock.setWallClockMs(start + NFS4StateTable::unconfirmedEvictionAgeMs + 1);
    NFS4StateTable::ClientRegistration kernel;
    EXPECT_EQ(tableStatusOf([&] { kernel = f.table.setClientID({}, bytesOf("kernel"), f.now()); }),
              NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] { f.table.confirmClientID(kernel.clientID, kernel.confirm, f.now()); }),
              NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(kernel.clientID, f.now()); }), NFS4Status::ok);
    // The one that made room was the oldest of the flood.
    EXPECT_EQ(tableStatusOf([&] { f.table.confirmClientID(flood[0].clientID, flood[0].confirm, f.now()); }),
              NFS4Status::staleClientID);
    // The whole flood was set up at one clock time, so this client is as old as those around it.
    // That it can still be confirmed shows that only the room needed was made, not that everything
    // past the age was dropped.
    EXPECT_EQ(tableStatusOf([&] { f.table.confirmClientID(flood[1].clientID, flood[1].confirm, f.now()); }),
              NFS4Status::ok);

    // A table of confirmed clients alone stays as it is, however old they are.
    Fixture full;
    std::vector<uint64_t> confirmed;
    // Fills each slot with a confirmed client, so no entry is left that age alone could push out;
    // ten eviction ages later the newcomer is still refused.
    for (int i = 0; i < NFS4Limits::clients; ++i)
        confirmed.push_back(full.client("c" + std::to_string(i)));
    full.clock.setWallClockMs(full.now() + NFS4StateTable::unconfirmedEvictionAgeMs * 10);
    EXPECT_EQ(tableStatusOf([&] { full.table.setClientID({}, bytesOf("kernel"), full.now()); }),
              NFS4Status::resource);
    // Renewing each one proves that the refused request did not remove a confirmed client on its
    // way.
    for (uint64_t id : confirmed)
        EXPECT_EQ(tableStatusOf([&] { full.table.renew(id, full.now()); }), NFS4Status::ok);
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
}

// A client that restarts comes back with the same owner string, and everything it held before must
// be let go. The test gives it one open, one lock and one declared length, then checks that the
// confirmation returns what the drive has to release and that the old stateids are dead.
TEST(NFS4StateTable, ConfirmingAConfirmedClientAgainReleasesAllItsState) {
    Fixture f;
    const uint64_t c = f.client("laptop");
    const NFS4StateID open = f.open(c, "o1", 10);
    // The drive-side lock owner has to be obtained first, because the lock handed to registerLock
    // carries it.
    const DriveLockOwner owner = f.table.driveLockOwner(c, bytesOf("l1"));
    const NFS4StateID lockID =
        f.table.registerLock(open, bytesOf("l1"), std::nullopt, heldLock(owner, 0, 10));
    f.table.declareSideFileLength(DriveNodeID{10}, 50, c);
    // Same boot verifier: still a fresh start.
    const auto r = f.table.setClientID(bytesOf("v"), bytesOf("laptop"), f.now());
    const auto released = f.table.confirmClientID(r.clientID, r.confirm, f.now());
    ASSERT_EQ(released.size(), 1u);
    // The released open carries its locks along, so the caller can unlock and close on the drive
    // without asking the table, which no longer knows the stateids.
    EXPECT_EQ(released[0],
              (NFS4ReleasedOpen{DriveHandleID{10}, {heldLock(owner, 0, 10)}, c, DriveNodeID{10}}));
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(open, false); }), NFS4Status::badStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.lockSnapshot(lockID); }), NFS4Status::badStateID);
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{10}), std::nullopt);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(c, f.now()); }), NFS4Status::ok);  // still confirmed
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
}

TEST(NFS4StateTable, LeasesExpireStrictlyAfterTheirLength) {
    Fixture f;
    const uint64_t kept = f.client("kept");
    const uint64_t gone = f.client("gone");
    f.open(gone, "o", 3);
    f.table.declareSideFileLength(DriveNodeID{3}, 9, gone);
    // A length declared for client 0 belongs to no client, so no lease takes it away: node 4 keeps
    // its 9 after the sweep while node 3 loses it with its client.
    f.table.declareSideFileLength(DriveNodeID{4}, 9, 0);
    const uint64_t start = f.now();
    f.clock.setWallClockMs(start + 1);
    // Renewing at start + 1 makes the difference: at start + 3,600,001 this client is 3,600,000 ms
    // old, exactly the lease, and stays, while the other is 1 ms over and goes.
    f.table.renew(kept, f.now());
    f.clock.setWallClockMs(start + 3'600'001);  // kept: exactly 3600 s; gone: 3600.001 s
    // Expiry happens in the sweep. It returns the opens of expired clients, and a client is
    // unknown to renew afterwards.
    const auto released = f.table.sweepExpired(f.now());
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].clientID, gone);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(kept, f.now()); }), NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] { f.table.renew(gone, f.now()); }), NFS4Status::staleClientID);
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{3}), std::nullopt);
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{4}), 9);
    // The owner may come back as a new client.
    EXPECT_NE(f.table.setClientID({}, bytesOf("gone"), f.now()).clientID, gone);
}

TEST(NFS4StateTable, StateIDsAreValidatedByBootTagIndexAndSeqid) {
    Fixture f;
    const uint64_t c = f.client("c");
    // The owner is new, so the helper confirms the open and its seqid is 2. The copy named behind
    // then gets 1, a real old value; starting from 1 it would get 0, which means whatever is
    // current.
    const NFS4StateID open = f.open(c, "o", 1);
    NFS4StateID shortOther = open, longOther = open, otherTable = open, ahead = open, behind = open,
                any = open;
    shortOther.other.pop_back();
    longOther.other.push_back(0);
    // The first byte is part of what ties a stateid to one table, so a single flipped bit there
    // gives staleStateID and not badStateID. The client can thus tell a state from another run
    // from one that is merely wrong.
    otherTable.other[0] ^= 1;
    ahead.seqid += 1;
    behind.seqid -= 1;
    any.seqid = 0;
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(shortOther, false); }), NFS4Status::badStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(longOther, false); }), NFS4Status::badStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(otherTable, false); }), NFS4Status::staleStateID);
    // A seqid ahead of the table was never handed out and is bad; one behind it was, and is
    // reported as old.
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(ahead, false); }), NFS4Status::badStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(behind, false); }), NFS4Status::oldStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(any, false); }), NFS4Status::ok);

    EXPECT_TRUE(NFS4StateID::anonymous().isSpecial());
    EXPECT_TRUE(NFS4StateID::bypass().isSpecial());
    // The seqid plays no part in recognizing a special stateid: 5 with twelve zero bytes still
    // counts.
    EXPECT_TRUE((NFS4StateID{5, Bytes(12, 0)}.isSpecial()));
    // Eleven zero bytes and one 0xFF are neither of the two special patterns, so all twelve bytes
    // must be looked at.
    Bytes mixed(12, 0);
    mixed[11] = 0xFF;
    EXPECT_FALSE((NFS4StateID{0, mixed}.isSpecial()));
    EXPECT_FALSE(open.isSpecial());
    // State seqids skip 0 when they wrap, because 0 in a request means the current one. Owner
    // sequence IDs differ: they do wrap to 0.
    EXPECT_EQ(nextStateSeqid(0xFFFF'FFFF), 1u);
    // The second argument says whether special stateids are accepted. With true the result is an
    // anonymous snapshot with read and write access (3) on the export root; with false the same
    // kind of stateid is refused below.
    const auto anonymous = f.table.openSnapshot(NFS4StateID::bypass(), true);
    EXPECT_TRUE(anonymous.isAnonymous);
    EXPECT_EQ(anonymous.shareAccess, 3u);
    EXPECT_EQ(anonymous.share, DriveShareID::exportRoot);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(NFS4StateID::anonymous(), false); }),
              NFS4Status::badStateID);
}

TEST(NFS4StateTable, OwnerSeqidsAcceptTheNextOrReplayTheLast) {
    Fixture f;
    const uint64_t c = f.client("c");
    // An empty result means go ahead and run the operation, bytes are the recorded reply to send
    // again, and a throw means that the number fits neither. Checking alone records nothing;
    // recordOwnerReply does that.
    EXPECT_EQ(f.table.checkOwnerSeqid(c, bytesOf("o"), 77, false), std::nullopt);  // unknown owner: any
    EXPECT_TRUE(
        f.table.recordOwnerReply(c, bytesOf("o"), NFS4OwnerKind::open, 0xFFFF'FFFF, testing::words({18, 0})));
    EXPECT_EQ(f.table.checkOwnerSeqid(c, bytesOf("o"), 0, false), std::nullopt);  // wraps to 0
    EXPECT_EQ(f.table.checkOwnerSeqid(c, bytesOf("o"), 0xFFFF'FFFF, false), testing::words({18, 0}));
    EXPECT_EQ(tableStatusOf([&] { f.table.checkOwnerSeqid(c, bytesOf("o"), 5, false); }),
              NFS4Status::badSeqID);
    EXPECT_EQ(f.table.checkOwnerSeqid(c, bytesOf("o"), 5, true), std::nullopt);  // lock owners are apart
    EXPECT_EQ(tableStatusOf([&] { f.table.checkOwnerSeqid(c, Bytes(1025, 'o'), 1, false); }),
              NFS4Status::inval);
    EXPECT_EQ(tableStatusOf([&] { f.table.checkOwnerSeqid(99, bytesOf("o"), 1, false); }),
              NFS4Status::staleClientID);
    // Records 63 lock owners, lock0 to lock62. Below, lock0 only updates its entry, lock63 is the
    // 64th and fits, and lock64 is the 65th and is turned away. The open owner recorded above does
    // not use up one of these 64 places.
    for (int i = 0; i < 63; ++i) {
        f.table.recordOwnerReply(c, bytesOf("lock" + std::to_string(i)), NFS4OwnerKind::lock, 1, {});
    }
    EXPECT_TRUE(f.table.recordOwnerReply(c, bytesOf("lock0"), NFS4OwnerKind::lock, 2, {}));
    EXPECT_TRUE(f.table.recordOwnerReply(c, bytesOf("lock63"), NFS4OwnerKind::lock, 1, {}));
    EXPECT_FALSE(f.table.recordOwnerReply(c, bytesOf("lock64"), NFS4OwnerKind::lock, 1, {}));
    // An unknown client makes recording return false, where checkOwnerSeqid throws staleClientID
    // for it.
    EXPECT_FALSE(f.table.recordOwnerReply(99, bytesOf("o"), NFS4OwnerKind::open, 1, {}));
}

TEST(NFS4OpenState, JoinUpgradeConfirmAndClose) {
    Fixture f;
    const uint64_t c = f.client("c");
    // A new owner's first open must be confirmed before READ or CLOSE may use it.
    const auto first = f.table.registerOpen(c, bytesOf("o"), DriveNodeID{1}, DriveShareID::exportRoot,
                                            DriveHandleID{1}, 1, 1, false, 1);
    EXPECT_TRUE(first.needsConfirm);
    EXPECT_EQ(tableStatusOf([&] { f.table.openSnapshot(first.stateID, false); }), NFS4Status::badStateID);
    EXPECT_EQ(tableStatusOf([&] { f.table.closeOpen(first.stateID); }), NFS4Status::badStateID);
    // Confirming advances the seqid from 1 to 2 and keeps the other bytes, so the unconfirmed
    // stateid must not be used again.
    const NFS4StateID confirmed = f.table.confirmOpen(first.stateID);
    EXPECT_EQ(confirmed.seqid, 2u);
    EXPECT_FALSE(f.table
                     .registerOpen(c, bytesOf("o"), DriveNodeID{2}, DriveShareID::exportRoot,
                                   DriveHandleID{2}, 1, 0, false, 1)
                     .needsConfirm);

    // Joined: no new access bits.
    const auto joined = f.table.existingOpen(c, bytesOf("o"), DriveNodeID{1}, 1, 2);
    ASSERT_EQ(joined.kind, NFS4StateTable::ExistingOpen::Kind::joined);
    EXPECT_EQ(joined.stateID.other, confirmed.other);
    EXPECT_EQ(joined.stateID.seqid, 3u);
    // Upgradable while it holds no lock; the handle opened read-only cannot carry the upgrade.
    const auto up = f.table.existingOpen(c, bytesOf("o"), DriveNodeID{1}, 2, 0);
    EXPECT_EQ(up.kind, NFS4StateTable::ExistingOpen::Kind::upgradable);
    EXPECT_EQ(up.shareAccess, 3u);
    // Handle 11 was opened with access 1 and cannot serve 3, so the table makes a separate open
    // instead. Handle 1 stays in use by the first open and is not reported as superseded.
    const auto notInPlace = f.table.registerOpen(c, bytesOf("o"), DriveNodeID{1}, DriveShareID::exportRoot,
                                                 DriveHandleID{11}, 2, 0, true, 1);
    EXPECT_NE(notInPlace.stateID.other, confirmed.other);
    EXPECT_EQ(notInPlace.supersededHandle, std::nullopt);
    f.table.closeOpen(notInPlace.stateID);
    // Handle 21 covers access 3, so it takes the place of handle 1 in the same state. From here
    // the caller owns handle 1 again and must close it, as the table no longer mentions it
    // anywhere else.
    const auto inPlace = f.table.registerOpen(c, bytesOf("o"), DriveNodeID{1}, DriveShareID::exportRoot,
                                              DriveHandleID{21}, 2, 0, true, 3);
    EXPECT_EQ(inPlace.stateID.other, confirmed.other);
    EXPECT_EQ(inPlace.supersededHandle, DriveHandleID{1});
    const auto snapshot = f.table.openSnapshot(inPlace.stateID, false);
    EXPECT_EQ(snapshot.driveHandle, DriveHandleID{21});
    EXPECT_EQ(snapshot.shareAccess, 3u);

    const DriveLockOwner lo = f.table.driveLockOwner(c, bytesOf("l"));
    const NFS4StateID lockID =
        f.table.registerLock(inPlace.stateID, bytesOf("l"), std::nullopt, heldLock(lo, 0, 1));
    EXPECT_EQ(f.table.existingOpen(c, bytesOf("o"), DriveNodeID{1}, 4, 0).kind,
              NFS4StateTable::ExistingOpen::Kind::none);  // holds a lock: no upgrade
    // A lock stateid also leads to the open it was taken through, so I/O may present either one.
    // Closing accepts the open's own stateid alone.
    EXPECT_EQ(f.table.openSnapshot(lockID, false).driveHandle, DriveHandleID{21});
    EXPECT_EQ(tableStatusOf([&] { f.table.closeOpen(lockID); }), NFS4Status::badStateID);
    EXPECT_EQ(f.table.anyOpenHandle(DriveNodeID{1}), DriveHandleID{21});
    // Closing returns the last stateid, one seqid higher, and the handle with its locks. The lock
    // state dies with the open, and no handle for the node remains.
    const auto [closedID, released] = f.table.closeOpen(inPlace.stateID);
    EXPECT_EQ(closedID.seqid, inPlace.stateID.seqid + 1);
    EXPECT_EQ(released, (NFS4ReleasedOpen{DriveHandleID{21}, {heldLock(lo, 0, 1)}, c, DriveNodeID{1}}));
    EXPECT_EQ(tableStatusOf([&] { f.table.lockSnapshot(lockID); }), NFS4Status::badStateID);
    EXPECT_EQ(f.table.anyOpenHandle(DriveNodeID{1}), std::nullopt);
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
}

TEST(NFS4OpenState, OpenStateAndOwnerLimits) {
    Fixture f;
    const uint64_t c = f.client("c");
    // 64 opens over 63 owners: i = 63 reuses owner0. The refusal that follows uses a known owner,
    // with room for one more owner, so it can come only from the limit on open states.
    for (uint64_t i = 0; i < 64; ++i)
        f.open(c, "owner" + std::to_string(i % 63), 100 + i);
    EXPECT_EQ(tableStatusOf([&] { f.open(c, "owner1", 999); }), NFS4Status::resource);

    const uint64_t d = f.client("d");
    std::vector<NFS4StateID> opens;
    for (uint64_t i = 0; i < 64; ++i)
        opens.push_back(f.open(d, "owner" + std::to_string(i), i));
    // Closing an open does not forget its owner. With a free open slot but 64 known owners, a new
    // owner is refused and a known one gets through, which separates the two limits.
    f.table.closeOpen(opens[0]);  // 63 open states, still 64 owners
    EXPECT_EQ(tableStatusOf([&] { f.open(d, "owner65", 500); }), NFS4Status::resource);
    EXPECT_EQ(tableStatusOf([&] { f.open(d, "owner3", 500); }), NFS4Status::ok);
    EXPECT_EQ(tableStatusOf([&] {
                  f.table.registerOpen(99, bytesOf("o"), DriveNodeID{1}, DriveShareID::exportRoot,
                                       std::nullopt, 1, 0, false, 1);
              }),
              NFS4Status::staleClientID);
}

TEST(NFS4LockState, LocksAreRecordedAsGrantedAndReleasedExactly) {
    Fixture f;
    const uint64_t c = f.client("c");
    const NFS4StateID open = f.open(c, "o", 5);
    const DriveLockOwner lo = f.table.driveLockOwner(c, bytesOf("l"));
    // Asking again for the same client and owner gives the same drive lock owner, so locks taken
    // at different times compare equal.
    EXPECT_EQ(f.table.driveLockOwner(c, bytesOf("l")), lo);
    const NFS4StateID a = f.table.registerLock(open, bytesOf("l"), std::nullopt, heldLock(lo, 0, 10));
    // The same range is recorded a second time and not merged, because the drive granted it twice
    // and must get two unlocks. Both calls share one lock state, whose seqid goes from 1 to 2.
    const NFS4StateID b = f.table.registerLock(open, bytesOf("l"), std::nullopt, heldLock(lo, 0, 10));
    EXPECT_EQ(a.other, b.other);
    EXPECT_EQ(a.seqid, 1u);
    EXPECT_EQ(b.seqid, 2u);
    EXPECT_TRUE(f.table.stillHolds(c, DriveNodeID{5}, lo, 0, 10));
    // The range has to match: a lock of 0 to 10 does not count as holding 11 bytes.
    EXPECT_FALSE(f.table.stillHolds(c, DriveNodeID{5}, lo, 0, 11));
    // A range never recorded: nothing removed, the seqid still advances.
    auto r = f.table.releaseLock(b, 5, 10);
    EXPECT_EQ(r.stateID.seqid, 3u);
    EXPECT_EQ(r.owner, lo);
    EXPECT_EQ(r.driveHandle, DriveHandleID{5});
    f.table.releaseLock(r.stateID, 0, 10);
    EXPECT_TRUE(f.table.stillHolds(c, DriveNodeID{5}, lo, 0, 10));  // two identical locks, two releases
    f.table.releaseLock(NFS4StateID{0, a.other}, 0, 10);
    EXPECT_FALSE(f.table.stillHolds(c, DriveNodeID{5}, lo, 0, 10));
    // The lock state outlives its last lock and can be used again. The open stateid is unchanged
    // from when it was created, so locking moves the lock's seqid and not the open's.
    const auto snapshot = f.table.lockSnapshot(NFS4StateID{0, a.other});
    EXPECT_EQ(snapshot.openStateID, open);
    EXPECT_EQ(snapshot.lockOwnerID, bytesOf("l"));
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);

    // The 257th held lock of a client is refused even with the lock state in place.
    for (int i = 0; i < 256; ++i)
        f.table.registerLock(open, bytesOf("l"), std::nullopt, heldLock(lo, i, 1));
    EXPECT_EQ(
        tableStatusOf([&] { f.table.registerLock(open, bytesOf("l"), std::nullopt, heldLock(lo, 999, 1)); }),
        NFS4Status::resource);

    // Releasing the owner gives back the drive locks of opens with a handle, and forgets the rest.
    const auto noHandle = f.table.registerOpen(c, bytesOf("o"), DriveNodeID{6}, DriveShareID::exportRoot,
                                               std::nullopt, 1, 0, false, 1);
    const uint64_t d = f.client("d");
    const NFS4StateID dOpen = f.open(d, "o", 7);
    const DriveLockOwner dl = f.table.driveLockOwner(d, bytesOf("l"));
    f.table.registerLock(dOpen, bytesOf("l"), std::nullopt, heldLock(dl, 1, 2));
    const NFS4StateID plain = f.open(d, "o", 8);
    // This open has no drive handle, so there is nothing on the drive to unlock for it. Its lock
    // is left out of the returned pairs but removed from the table all the same.
    const auto sideOpen = f.table.registerOpen(d, bytesOf("o"), DriveNodeID{9}, DriveShareID::exportRoot,
                                               std::nullopt, 1, 0, false, 1);
    f.table.registerLock(sideOpen.stateID, bytesOf("l"), std::nullopt, heldLock(dl, 3, 4));
    const auto pairs = f.table.releaseLockOwner(d, bytesOf("l"));
    EXPECT_EQ(pairs,
              (std::vector<std::pair<DriveHandleID, NFS4HeldLock>>{{DriveHandleID{7}, heldLock(dl, 1, 2)}}));
    EXPECT_FALSE(f.table.stillHolds(d, DriveNodeID{9}, dl, 3, 4));
    // An owner the table has never seen gives an empty list and no error.
    EXPECT_TRUE(f.table.releaseLockOwner(d, bytesOf("never")).empty());
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
    (void)noHandle;
    (void)plain;
}

TEST(NFS4LockState, LockOwnerAndLockStateLimits) {
    Fixture f;
    const uint64_t c = f.client("c");
    std::vector<NFS4StateID> opens;
    for (uint64_t i = 0; i < 64; ++i)
        opens.push_back(f.open(c, "o", i));
    // Asking for a drive lock owner creates it, so this loop alone uses up the 64 places. Owners
    // already known, such as l0, are still answered when the table is full.
    for (int i = 0; i < 64; ++i)
        f.table.driveLockOwner(c, bytesOf("l" + std::to_string(i)));
    EXPECT_EQ(tableStatusOf([&] { f.table.driveLockOwner(c, bytesOf("l64")); }), NFS4Status::resource);
    const DriveLockOwner lo = f.table.driveLockOwner(c, bytesOf("l0"));
    // A lock state belongs to one pair of open and lock owner. l0 through 64 opens makes 64
    // states, so l1 through opens[0] would need another, while l0 through opens[0] finds its own
    // and moves to seqid 2.
    for (uint64_t i = 0; i < 64; ++i)
        f.table.registerLock(opens[i], bytesOf("l0"), std::nullopt, heldLock(lo, i, 1));
    // A 65th lock state (same owner, through an open that has none) is refused; reusing one is fine.
    EXPECT_EQ(tableStatusOf(
                  [&] { f.table.registerLock(opens[0], bytesOf("l1"), std::nullopt, heldLock(lo, 0, 1)); }),
              NFS4Status::resource);
    EXPECT_EQ(f.table.registerLock(opens[0], bytesOf("l0"), std::nullopt, heldLock(lo, 0, 1)).seqid, 2u);
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
}

TEST(NFS4SideFileState, BuffersAndDeclaredLengthsAreBounded) {
    Fixture f;
    const uint64_t c = f.client("c");
    std::vector<NFS4StateID> opens;
    for (uint64_t i = 0; i < 17; ++i) {
        // The top bit marks the side file of a node. Open number 3 is on (1 << 63) | 3, and its
        // staged buffer is looked up below under the plain base node 3.
        opens.push_back(f.open(c, "o", (1ull << 63) | i));
    }
    // One byte over 1 MiB is too big for a single buffer, whatever room is left in total. Running
    // out of the total gives nospc instead.
    EXPECT_EQ(tableStatusOf([&] { f.table.setAppleDoubleBuffer(Bytes(1'048'577, 1), opens[0]); }),
              NFS4Status::fbig);
    for (size_t i = 0; i < 16; ++i)
        f.table.setAppleDoubleBuffer(Bytes(1'048'576, static_cast<uint8_t>(i)), opens[i]);
    f.table.setAppleDoubleBuffer(Bytes(1'048'576, 0x55), opens[3]);  // a replacement does not count twice
    EXPECT_EQ(f.table.stagedAppleDoubleBytes(), 16 * 1'048'576);
    // The total stands at 16 MiB, so even one byte more is refused, and node 16 must then have no
    // staged buffer at all.
    EXPECT_EQ(tableStatusOf([&] { f.table.setAppleDoubleBuffer(Bytes(1, 1), opens[16]); }),
              NFS4Status::nospc);
    EXPECT_EQ(f.table.stagedAppleDouble(DriveNodeID{3}), Bytes(1'048'576, 0x55));
    EXPECT_EQ(f.table.stagedAppleDouble(DriveNodeID{16}), std::nullopt);
    // A staged buffer lives as long as its open: closing drops it and gives its 1 MiB back to the
    // total.
    f.table.closeOpen(opens[0]);
    EXPECT_EQ(f.table.stagedAppleDoubleBytes(), 15 * 1'048'576);

    // A declared length is cut to 1 MiB, the largest buffer that could be staged: 5 MiB reads back
    // as 1,048,576.
    f.table.declareSideFileLength(DriveNodeID{0}, 5 * 1'048'576, c);
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{0}), 1'048'576);
    // Bases 1 to 1,023 and base 0 make 1,024 entries, the most that are kept.
    for (uint64_t base = 1; base < 1024; ++base)
        f.table.declareSideFileLength(DriveNodeID{base}, base, 0);
    // Base 0 was the oldest and becomes the newest, so base 1 is the one to go when base 5000
    // arrives.
    f.table.declareSideFileLength(DriveNodeID{0}, 7, c);  // re-declaring evicts nothing and makes it newest
    EXPECT_EQ(f.table.declaredSideFileLengthCount(), 1024u);
    f.table.declareSideFileLength(DriveNodeID{5000}, 1, 0);  // the 1,025th base evicts the oldest
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{1}), std::nullopt);
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{0}), 7);
    f.table.clearSideFileLength(DriveNodeID{0});
    EXPECT_EQ(f.table.declaredSideFileLength(DriveNodeID{0}), std::nullopt);
    EXPECT_EQ(f.table.invariantViolation(), std::nullopt);
}

// Thousands of random steps over a few clients, owners and nodes. After every step the table's own
// invariants hold, no stateid handed out carries seqid 0, and every drive handle comes back for release
// exactly once, and only if it was registered.
TEST(NFS4StateTable, RandomSequencesKeepTheInvariants) {
    Fixture f;
    // The seed is fixed, so the generator gives the same numbers in each run.
    std::mt19937_64 rng(0x5EED'F00Dull);
    // A remainder from 0 to n - 1. n must not be 0, which is why steps that pick from a map first
    // test that it is not empty.
    const auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    const std::vector<std::string> clientNames{"alpha", "beta", "gamma"};
    std::map<std::string, uint64_t> confirmed;                         // name to confirmed client
    std::map<uint64_t, std::pair<Bytes, std::string>> pendingConfirm;  // unconfirmed: confirm and name
    std::map<Bytes, NFS4StateID> opens, lockStates;                    // latest stateid seen of each
    // The books on drive handles: what the table accepted, and what it gave back. At the end the
    // two sets must be equal.
    std::set<uint64_t> registered, handedBack;
    uint64_t nextHandle = 1;
    std::map<uint32_t, int> refusals;  // by status
    std::array<int, 16> successes{};

    // An ASSERT inside a lambda leaves only the lambda. The test itself stops at the
    // HasFatalFailure check after the step.
    const auto issued = [&](const NFS4StateID& id) {
        ASSERT_NE(id.seqid, 0u);
        ASSERT_EQ(id.other.size(), 12u);
    };
    const auto giveBack = [&](const std::optional<DriveHandleID>& handle) {
        if (!handle)
            return;
        ASSERT_TRUE(registered.contains(handle->rawValue)) << handle->rawValue;
        ASSERT_TRUE(handedBack.insert(handle->rawValue).second) << "handed back twice: " << handle->rawValue;
    };
    const auto giveBackAll = [&](const std::vector<NFS4ReleasedOpen>& released) {
        for (const auto& r : released)
            giveBack(r.driveHandle);
    };
    const auto anyClient = [&]() -> std::optional<uint64_t> {
        if (confirmed.empty())
            return std::nullopt;
        auto it = confirmed.begin();
        std::advance(it, static_cast<long>(pick(confirmed.size())));
        return it->second;
    };
    const auto owner = [&] { return bytesOf("owner" + std::to_string(pick(3))); };
    const auto lockOwner = [&] { return bytesOf("lock" + std::to_string(pick(3))); };
    // Half of the picks are side files of the same six base nodes, so opens, staged buffers and
    // declared lengths meet on the same nodes.
    const auto node = [&] {
        return DriveNodeID{pick(2) ? pick(6) : (NFS4StateTable::sideFileBit | pick(6))};
    };
    // Mostly the latest stateid, sometimes seqid 0 (whatever is current) or an old seqid.
    std::pair<std::map<Bytes, NFS4StateID>*, Bytes> lastPicked;  // forgotten once the table says it is gone
    // Picks a remembered stateid; the map must not be empty. One in ten gets seqid 0 and one in
    // ten the previous seqid, where 1 becomes 0 and so means current as well. The pick is noted so
    // that the catch block can forget a state that is gone.
    const auto anyOf = [&](std::map<Bytes, NFS4StateID>& ids) {
        auto it = ids.begin();
        std::advance(it, static_cast<long>(pick(ids.size())));
        NFS4StateID id = it->second;
        lastPicked = {&ids, id.other};
        if (const uint64_t roll = pick(10); roll == 0) {
            id.seqid = 0;
        } else if (roll == 1) {
            id.seqid -= 1;
        }
        return id;
    };
    // Entries are keyed by the bytes that stay fixed for a state, so a newer seqid replaces the
    // older one.
    const auto seen = [&](std::map<Bytes, NFS4StateID>& ids, const NFS4StateID& id) {
        issued(id);
        ids[id.other] = id;
    };

    for (int step = 0; step < 5'000; ++step) {
        const uint64_t op = pick(16);
        lastPicked = {nullptr, {}};
        try {
            if (op == 0) {
                const std::string name = clientNames[pick(clientNames.size())];
                const auto r =
                    f.table.setClientID(bytesOf("v" + std::to_string(pick(2))), bytesOf(name), f.now());
                pendingConfirm[r.clientID] = {r.confirm, name};
            } else if (op == 1 && !pendingConfirm.empty()) {
                auto it = pendingConfirm.begin();
                std::advance(it, static_cast<long>(pick(pendingConfirm.size())));
                const uint64_t id = it->first;
                const auto [confirm, name] = it->second;
                // Removed before the call, so a confirmation that is refused is not tried again. A
                // confirmation that succeeds for a known client gives back the handles of its
                // earlier life.
                pendingConfirm.erase(it);
                giveBackAll(f.table.confirmClientID(id, confirm, f.now()));
                confirmed[name] = id;
            } else if (op == 2) {
                if (auto c = anyClient())
                    f.table.renew(*c, f.now());
            } else if (op <= 5) {
                // Kinds 3 to 5 open files, and so does kind 1 when nothing waits for confirmation.
                // Without a client the step ends early and counts neither as a success nor as a
                // refusal.
                auto c = anyClient();
                if (!c)
                    continue;
                const Bytes o = owner();
                const DriveNodeID n = node();
                const uint32_t access = static_cast<uint32_t>(1 + pick(3));
                const auto existing = f.table.existingOpen(*c, o, n, access, 0);
                if (existing.kind == NFS4StateTable::ExistingOpen::Kind::joined) {
                    seen(opens, existing.stateID);
                } else {
                    const bool upgrade = existing.kind == NFS4StateTable::ExistingOpen::Kind::upgradable;
                    // The number is used up even if the table refuses the open. It enters the set
                    // of registered handles only after registerOpen returns, so a refused handle
                    // is not expected back.
                    const uint64_t handle = nextHandle++;
                    // For an upgrade the handle claims the whole union, which lets the table swap
                    // it in place and hand back the old one.
                    const uint32_t handleAccess = upgrade ? existing.shareAccess : access;
                    auto r = f.table.registerOpen(*c, o, n, DriveShareID::exportRoot, DriveHandleID{handle},
                                                  access, 0, upgrade, handleAccess);
                    registered.insert(handle);
                    issued(r.stateID);
                    giveBack(r.supersededHandle);
                    seen(opens, r.needsConfirm ? f.table.confirmOpen(r.stateID) : r.stateID);
                }
            } else if (op == 6 && !opens.empty()) {
                auto [closed, released] = f.table.closeOpen(anyOf(opens));
                // The stateid of the closed open is remembered on purpose of the later steps:
                // using it again gives badStateID, and then the entry is dropped.
                seen(opens, closed);
                giveBack(released.driveHandle);
            } else if (op <= 8 && !opens.empty()) {
                const NFS4StateID open = anyOf(opens);
                const auto [clientID, ownerID] = f.table.openOwner(open, false);
                const Bytes lo = lockOwner();
                const DriveLockOwner dl = f.table.driveLockOwner(clientID, lo);
                std::optional<NFS4StateID> existingLock;
                // The lock stateid is picked without regard to the open and the owner, so it may
                // belong to others and be refused.
                if (!lockStates.empty() && pick(2))
                    existingLock = anyOf(lockStates);
                seen(lockStates,
                     f.table.registerLock(open, lo, existingLock, heldLock(dl, pick(4) * 10, 10)));
            } else if (op == 9 && !lockStates.empty()) {
                seen(lockStates, f.table.releaseLock(anyOf(lockStates), pick(4) * 10, 10).stateID);
            } else if (op == 10) {
                if (auto c = anyClient())
                    f.table.releaseLockOwner(*c, lockOwner());
            } else if (op == 11 && !opens.empty()) {
                // One in eight is 1,048,577 bytes, one over the limit. Of the rest, three in four
                // have 1,048,500 to 1,048,575 bytes and the others at most 75, so both the large
                // and the tiny sizes are staged.
                f.table.setAppleDoubleBuffer(
                    Bytes(pick(8) == 0 ? 1'048'577 : (pick(4) != 0) * 1'048'500 + pick(76), 0xAD),
                    anyOf(opens));
            } else if (op == 12) {
                f.table.declareSideFileLength(node(), pick(3'000'000), anyClient().value_or(0));
            } else if (op == 13) {
                const uint64_t leaseMs = 1'000ull * NFS4Limits::leaseSeconds;
                // One step in six jumps by one to almost two leases, the rest by less than a
                // quarter of one. Clients thus expire now and then but live long enough to gather
                // state.
                f.clock.setWallClockMs(f.now() +
                                       (pick(6) == 0 ? leaseMs + pick(leaseMs) : pick(leaseMs / 4)));
                const auto released = f.table.sweepExpired(f.now());
                giveBackAll(released);
                // Expired clients are known here only through their released opens. One without
                // opens stays in the map, and its later use gives staleClientID, one of the
                // refusals counted at the end.
                std::set<uint64_t> gone;
                for (const auto& r : released)
                    gone.insert(r.clientID);
                std::erase_if(confirmed, [&](const auto& e) { return gone.contains(e.second); });
            } else if (op == 14) {
                f.table.stagedAppleDouble(node());
                f.table.anyOpenHandle(node());
            } else if (!opens.empty()) {
                f.table.openSnapshot(anyOf(opens), pick(2));
            }
            ++successes[op];
        } catch (const NFS4Error& e) {
            // Only badStateID means that the state is gone for good. After an old seqid or a full
            // table the entry is still valid and stays.
            if (e.status() == NFS4Status::badStateID && lastPicked.first)
                lastPicked.first->erase(lastPicked.second);
            refusals[e.status().rawValue] +=
                1;  // stale, old or refused: a refusal changes nothing, which the checks below see
        }
        if (HasFatalFailure())
            return;
        ASSERT_EQ(f.table.invariantViolation(), std::nullopt) << "after step " << step;
        // Trims the test's own memory of stateids, not the table. Handles of forgotten opens still
        // come back through a close, a new confirmation or a sweep.
        for (auto* ids : {&opens, &lockStates}) {
            if (ids->size() > 300)
                ids->erase(ids->begin());
        }
    }
    // 5,000 steps over 16 kinds give about 312 draws of each, so more than 50 successes shows that
    // no kind was nearly always refused. The refusal counts below do the same for the error paths.
    for (size_t op = 0; op < successes.size(); ++op)
        EXPECT_GT(successes[op], 50) << "step kind " << op;
    for (const NFS4Status status :
         {NFS4Status::badStateID, NFS4Status::oldStateID, NFS4Status::staleClientID, NFS4Status::fbig}) {
        EXPECT_GT(refusals[status.rawValue], 10) << status.rawValue;
    }
    // Once every lease runs out, every registered handle has come back exactly once.
    f.clock.setWallClockMs(f.now() + 2'000ull * NFS4Limits::leaseSeconds);
    giveBackAll(f.table.sweepExpired(f.now()));
    // giveBack has already ruled out doubles and unknown handles, so equal sets mean that none was
    // lost either.
    EXPECT_EQ(handedBack, registered);
    EXPECT_GT(registered.size(), 500u);
    EXPECT_EQ(f.table.stagedAppleDoubleBytes(), 0);
}

}  // namespace
}  // namespace ferrovel
