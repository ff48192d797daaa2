/*
 * Runs a coordinated store against scripted peers and checks the tree it presents: a root, a
 * directory per device, the device's shares, and below them the host's own nodes. A topology
 * applied to the store decides what is reachable. A call that needs the host goes through a
 * RemoteDriveStore into the peer's multiplexer, and the scripted reply comes back inside the same
 * send, so the single-threaded tests need no waiting. Expected IDs are offsets from the root's ID
 * and depend on the order of topology changes and first lookups, so inserting a lookup shifts the
 * later ones. Closing the handles of a vanished share is separate work that waits on an executor
 * until the test runs it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Client/CoordinatedDriveStore.h"
#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace coordinatedstoretest {

using Kind = DriveStoreError::Kind;

const UUID storeShareA = *UUID::parse("A0000000-0000-4000-8000-000000000001");
const UUID storeShareB = *UUID::parse("B0000000-0000-4000-8000-000000000002");
const UUID storeShareC = *UUID::parse("C0000000-0000-4000-8000-000000000003");

// The sizes tell the replies apart: 5 comes from a stat, 1 and 2 from a listing, 0 from a create.
DriveNodeAttributesWire fileWire(uint64_t size) {
    return DriveNodeAttributesWire{DriveNodeAttributesWire::fileKind, size, 10.0, 20.0, 0, 1};
}

// One peer's drive channel as a script: every request is recorded and answered at once from inside
// the send. Its host lists "a.txt" (node 7) and "b.txt" (node 8) in every directory, opens node n as
// handle 40 + n, reads "hello", answers stats with size 5 (or, while `failStats`, an offline error) and
// renames with `renameReply`.
struct ScriptedPeer {
    // Guards `sent`, which reader threads append to in the threaded test. Tests that change
    // `failStats` or `renameReply`, or read `sent` directly, do so between calls on one thread.
    // The mutex also makes the peer impossible to copy or move, which keeps the `this` captured by
    // the send callback valid.
    std::mutex mutex;
    std::vector<DriveMessage> sent;
    bool failStats = false;
    // Takes the request's operation ID so that a replacement can answer with any message type,
    // even one that does not belong to a rename, and still be matched to the waiting call.
    std::function<DriveMessage(DriveOperationID)> renameReply = [](DriveOperationID id) {
        return DriveMessage(DriveRenameResult{id});
    };
    std::shared_ptr<DriveMultiplexer> mux;

    ScriptedPeer() {
        mux = DriveMultiplexer::make(
            16, 10'000'000'000, 15'000'000'000, 0, [] { return uint64_t{1'000}; },
            [this](const DriveMessage& message) {
                // The reply is complete and the lock in answer() released before handleInbound
                // runs. Holding the mutex across it would deadlock if handling a reply sent
                // another message on this thread.
                std::optional<DriveMessage> reply = answer(message);
                if (reply)
                    mux->handleInbound(*reply);
                return true;
            });
    }
    // Stores made by share() keep the multiplexer alive through their shared pointer, but its
    // callback points at this peer, so nothing may be sent through it once the peer is gone.
    ~ScriptedPeer() { mux->cancelAll(DriveMultiplexer::Error::offline); }

    std::optional<DriveMessage> answer(const DriveMessage& m) {
        std::lock_guard lock(mutex);
        // Recorded before the reply is chosen, so requests answered with an error count as well.
        sent.push_back(m);
        // Dereferenced without a check: a message carrying no operation ID must not be sent to
        // this peer.
        const DriveOperationID id = *m.operationID();
        if (const auto* open = m.as<DriveOpenRequest>())
            return DriveOpenResult{id, storeShareA, 40 + open->nodeID, 9};
        if (m.as<DriveCloseRequest>())
            return DriveCloseResult{id};
        if (m.as<DriveReadRequest>())
            return DriveReadResult{id, testing::bytesOf("hello")};
        if (m.as<DriveStatRequest>()) {
            if (failStats)
                return DriveError{id, DriveRPCErrorCode::offline, "offline"};
            return DriveStatResult{id, storeShareA, fileWire(5)};
        }
        if (m.as<DriveEnumerateRequest>())
            return DriveEnumerateResult{
                id, storeShareA, std::nullopt, {{7, "a.txt", fileWire(1)}, {8, "b.txt", fileWire(2)}}};
        // The new node is 50 whatever the name or directory, so two creates through one peer would
        // yield the same host node.
        if (const auto* create = m.as<DriveCreateFileRequest>())
            return DriveCreateFileResult{id, storeShareA, {50, create->name, fileWire(0)}};
        if (m.as<DriveRenameRequest>())
            return renameReply(id);
        // Echoes the requested date, which lets a test see its own value come back. The kind is a
        // directory because the test that uses this sets the date of a share root.
        if (const auto* set = m.as<DriveSetAttributesRequest>()) {
            auto changed = DriveNodeAttributesWire{DriveNodeAttributesWire::directoryKind, 0, 10.0, 20.0, 0, 2};
            if (set->modificationDate)
                changed.modificationDate = *set->modificationDate;
            return DriveSetAttributesResult{id, storeShareA, changed};
        }
        return DriveError{id, DriveRPCErrorCode::unsupported, "unsupported"};
    }

    // Makes a new store at each call, even for a share ID used before, while the channel stays the
    // peer's. Two calls with one ID thus model a renamed share, and calls on two peers model a
    // share that moved to another channel. The root passed here is host node 1, the number
    // requests carry when they address the share root.
    std::shared_ptr<RemoteDriveStore> share(const UUID& shareID, const std::string& name) {
        return RemoteDriveStore::make(
            DriveManifestShare{shareID, name, false, {9000, 800, 70, 60, 4096, 2048}}, DriveNodeID{1}, mux);
    }
    // Copies the recorded requests of one type in sending order, so the result does not change
    // when more requests follow.
    template <typename Request>
    std::vector<Request> requests() {
        std::lock_guard lock(mutex);
        std::vector<Request> out;
        for (const auto& message : sent)
            if (const auto* request = message.as<Request>())
                out.push_back(*request);
        return out;
    }
};

// A store made without a clock, whose background closes stay in `closes` until a test calls
// runAll. The members are initialised in this order and each needs the one before it: the store
// takes the executor, and `base` reads the store's root.
struct StoreRig {
    std::shared_ptr<testing::ManualServingExecutor> closes =
        std::make_shared<testing::ManualServingExecutor>();
    std::shared_ptr<CoordinatedDriveStore> store = CoordinatedDriveStore::make(closes);
    uint64_t base = store->root().rawValue;

    // With one peer and one share, k = 2 is the device, 3 the share root and 4 the first host node
    // looked up. k = 1 belongs to no device, since the first device gets 2.
    DriveNodeID id(uint64_t k) const { return DriveNodeID{base + k}; }
    std::vector<std::string> names(DriveNodeID directory) {
        std::vector<std::string> out;
        for (const auto& entry : store->enumerate(directory, std::nullopt, 100).entries)
            out.push_back(entry.name);
        return out;
    }
    double stamp(DriveNodeID node) { return store->attributes(node).modificationDate; }
};

// Hands over the given store object itself, so applying a snapshot of the same object again leaves
// its handles open.
DriveCoordinatorShareSnapshot snapshot(const std::shared_ptr<RemoteDriveStore>& remote) {
    return {remote->share().shareID, remote->share().displayName, remote};
}

TEST(CoordinatedDriveStore, StartsEmptyWithARootInTheAllowedRange) {
    StoreRig rig;
    EXPECT_GE(rig.base, 1u);
    EXPECT_LT(rig.base, uint64_t{1} << 62);
    const DriveNodeAttributes root = rig.store->attributes(rig.store->root());
    EXPECT_EQ(root, (DriveNodeAttributes{DriveNodeKind::directory, 0, 0.0, 0.0, 0, 1}));
    EXPECT_EQ(rig.store->enumerate(rig.store->root(), std::nullopt, 10), DriveDirectoryPage{});
    EXPECT_DRIVE_ERROR(rig.store->lookup("anything", rig.store->root()), notFound);
    EXPECT_EQ(rig.store->capacity(), defaultDriveCapacity());
    // The root is the one node known before a topology arrives; IDs after it are refused until
    // they are issued.
    EXPECT_DRIVE_ERROR(rig.store->attributes(rig.id(1)), notFound);
}

TEST(CoordinatedDriveStore, IssuesIDsInTopologyOrderAndKeepsThemWhenTheSameTopologyComesAgain) {
    StoreRig rig;
    ScriptedPeer p1, p2;
    const auto beta = p1.share(storeShareB, "Beta");
    const auto alpha = p1.share(storeShareA, "Alpha");
    const auto gamma = p2.share(storeShareC, "Gamma");
    // Both the peers and Office's shares are written in reverse here, so the IDs 2 to 6 expected
    // below cannot come from the order of this literal.
    const DriveTopology topology{{"peer-2", {"Studio", {snapshot(gamma)}}},
                                 {"peer-1", {"Office", {snapshot(beta), snapshot(alpha)}}}};
    rig.store->applyTopology(topology);

    // Smallest peer ID first, its shares by name, then the next peer.
    EXPECT_EQ(rig.store->lookup("Office", rig.store->root()).id, rig.id(2));
    EXPECT_EQ(rig.store->lookup("Alpha", rig.id(2)).id, rig.id(3));
    EXPECT_EQ(rig.store->lookup("Beta", rig.id(2)).id, rig.id(4));
    EXPECT_EQ(rig.store->lookup("Studio", rig.store->root()).id, rig.id(5));
    EXPECT_EQ(rig.store->lookup("Gamma", rig.id(5)).id, rig.id(6));
    EXPECT_EQ(rig.names(rig.store->root()), (std::vector<std::string>{"Office", "Studio"}));
    EXPECT_EQ(rig.store->capacity().totalBytes, 9000u) << "a share's manifest capacity";
    // Without a clock the date only counts changes; listing entries and stats of synthetic
    // directories carry the same one.
    const auto listed = rig.store->enumerate(rig.store->root(), std::nullopt, 10).entries;
    const double stamp = rig.stamp(rig.store->root());
    // One change so far, counted as one microsecond from zero.
    EXPECT_DOUBLE_EQ(stamp, 1e-6);
    EXPECT_EQ(listed[0].attributes.modificationDate, stamp);

    // Host nodes get their ID at the first lookup, after the five that the topology took. The
    // identity includes the share: host node 7 becomes 7 under Alpha and 8 under Beta.
    const DriveNodeID file = rig.store->lookup("a.txt", rig.id(3)).id;
    EXPECT_EQ(file, rig.id(7));
    EXPECT_EQ(rig.store->lookup("a.txt", rig.id(4)).id, rig.id(8)) << "the same host node in another share";
    const DriveHandleID handle = rig.store->open(file, DriveOpenMode::read());
    // The client numbers handles itself from 1; the host's handle for this file is 40 + 7 = 47.
    EXPECT_EQ(handle, DriveHandleID{1});

    // Capturing starts after the first topology, so the line checked below can only come from the
    // repeated one. Its 8 identities are the root, 2 devices, 3 shares and the 2 files looked up.
    testsupport::TraceCapture trace;
    rig.store->applyTopology(topology);
    EXPECT_EQ(rig.stamp(rig.store->root()), stamp);
    EXPECT_EQ(rig.store->lookup("Gamma", rig.id(5)).id, rig.id(6));
    EXPECT_EQ(rig.store->read(handle, 0, 10), testing::bytesOf("hello")) << "the handle stays";
    EXPECT_EQ(rig.closes->pending(), 0u);
    EXPECT_TRUE(
        trace.has("drive: rebuild devices=2 shares=3 [Office:2 Studio:1] identities=8 closedHandles=0"));
}

TEST(CoordinatedDriveStore, ARenamedShareKeepsItsIDAndMovesTheStampByOneMicrosecond) {
    StoreRig rig;
    ScriptedPeer peer;
    const auto projects = peer.share(storeShareA, "Projects");
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(projects)}}}});
    const double rootStamp = rig.stamp(rig.store->root());
    const double deviceStamp = rig.stamp(rig.id(2));

    const auto renamed = peer.share(storeShareA, "Work");
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(renamed)}}}});
    EXPECT_EQ(rig.names(rig.id(2)), std::vector<std::string>{"Work"});
    EXPECT_EQ(rig.store->lookup("Work", rig.id(2)).id, rig.id(3));
    // The root still lists just "Office", yet its date moves too: the synthetic directories share
    // one stamp.
    EXPECT_DOUBLE_EQ(rig.stamp(rig.store->root()), rootStamp + 1e-6);
    EXPECT_DOUBLE_EQ(rig.stamp(rig.id(2)), deviceStamp + 1e-6);
}

TEST(CoordinatedDriveStore, FoldersOfMacsAndSharesAreDatedWhenTheTopologyLastChanged) {
    auto closes = std::make_shared<testing::ManualServingExecutor>();
    // 1 March 2026 12:00:00 UTC
    auto clock = std::make_shared<platform::ManualClock>(0, 1'772'366'400'000ull);
    const auto store = CoordinatedDriveStore::make(closes, clock);
    ScriptedPeer peer;
    const auto projects = peer.share(storeShareA, "Projects");
    store->applyTopology({{"peer-1", {"Office", {snapshot(projects)}}}});
    // Converts from seconds since 1970 to seconds since 1 January 2001 UTC, the reference date of
    // Apple's file dates: 1,772,366,400 - 978,307,200 = 794,059,200.
    const double changed = 1'772'366'400.0 - 978'307'200.0;
    const DriveDirectoryEntry office = store->lookup("Office", store->root());
    EXPECT_DOUBLE_EQ(office.attributes.modificationDate, changed);
    EXPECT_DOUBLE_EQ(store->attributes(office.id).modificationDate, changed);
    EXPECT_DOUBLE_EQ(store->enumerate(office.id, std::nullopt, 10).entries.at(0).attributes.modificationDate,
                     changed);

    // The same topology again keeps the date; a change takes the clock's time, always later.
    clock->setWallClockMs(1'772'366'460'000ull);
    store->applyTopology({{"peer-1", {"Office", {snapshot(projects)}}}});
    EXPECT_DOUBLE_EQ(store->attributes(store->root()).modificationDate, changed);
    store->applyTopology({{"peer-1", {"Office", {snapshot(peer.share(storeShareA, "Work"))}}}});
    EXPECT_DOUBLE_EQ(store->attributes(store->root()).modificationDate, changed + 60);
    clock->setWallClockMs(1'772'366'000'000ull);  // set back
    store->applyTopology({{"peer-1", {"Office", {snapshot(projects)}}}});
    // The clock now reads 460 seconds before the previous change, so the store takes the old stamp
    // plus one microsecond instead. EXPECT_DOUBLE_EQ tolerates four representable steps, about 0.5
    // microseconds at this size, so it can still tell the two stamps apart.
    EXPECT_DOUBLE_EQ(store->attributes(store->root()).modificationDate, changed + 60 + 1e-6);
}

TEST(CoordinatedDriveStore, APeerThatLeavesAndReturnsKeepsItsIDsButLosesAndClosesItsHandles) {
    StoreRig rig;
    ScriptedPeer peer;
    const auto share = peer.share(storeShareA, "Projects");
    const DriveTopology present{{"peer-1", {"Office", {snapshot(share)}}}};
    rig.store->applyTopology(present);
    const DriveNodeID file = rig.store->lookup("b.txt", rig.id(3)).id;
    const DriveHandleID handle = rig.store->open(file, DriveOpenMode::read());

    testsupport::TraceCapture trace;
    rig.store->applyTopology({});
    // The 4 identities are the root, the device, the share and "b.txt". They are counted although
    // nothing is listed any more, which is what lets the IDs return later.
    EXPECT_TRUE(trace.has("rebuild devices=0 shares=0 [] identities=4 closedHandles=1"));
    EXPECT_DRIVE_ERROR(rig.store->read(handle, 0, 10), staleHandle);
    EXPECT_TRUE(rig.names(rig.store->root()).empty());
    EXPECT_TRUE(rig.names(rig.id(2)).empty()) << "a device that left lists nothing";
    EXPECT_DRIVE_ERROR(rig.store->lookup("Projects", rig.id(2)), notFound);
    // A departed device still answers as an empty directory because its level is synthetic,
    // whereas the share and its file need the host and report offline.
    EXPECT_EQ(rig.store->attributes(rig.id(2)).kind, DriveNodeKind::directory);
    EXPECT_DRIVE_ERROR(rig.store->attributes(file), offline);
    EXPECT_DRIVE_ERROR(rig.store->enumerate(rig.id(3), std::nullopt, 10), offline);

    ASSERT_EQ(rig.closes->pending(), 1u) << "the close runs in the background";
    EXPECT_TRUE(peer.requests<DriveCloseRequest>().empty());
    rig.closes->runAll();
    const auto closes = peer.requests<DriveCloseRequest>();
    ASSERT_EQ(closes.size(), 1u);
    // The client's handle 1 has to be translated back to the host's own number, 40 + 8.
    EXPECT_EQ(closes[0].handleID, 48u) << "the host's handle of node 8";

    rig.store->applyTopology(present);
    EXPECT_EQ(rig.store->lookup("Office", rig.store->root()).id, rig.id(2));
    EXPECT_EQ(rig.store->lookup("Projects", rig.id(2)).id, rig.id(3));
    EXPECT_EQ(rig.store->lookup("b.txt", rig.id(3)).id, file);
    // The share is back, but its old handle was dropped for good and a reader has to open the file
    // again.
    EXPECT_DRIVE_ERROR(rig.store->read(handle, 0, 10), staleHandle);
    EXPECT_EQ(rig.store->open(file, DriveOpenMode::read()), DriveHandleID{2})
        << "client handles are never reused";
}

TEST(CoordinatedDriveStore, AShareReboundToANewStoreDropsItsHandles) {
    StoreRig rig;
    // Both peers answer alike, so the same share and host node 7 are found behind either channel;
    // just the recorded requests show which one was used.
    ScriptedPeer oldChannel, newChannel;
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(oldChannel.share(storeShareA, "Projects"))}}}});
    const DriveNodeID file = rig.store->lookup("a.txt", rig.id(3)).id;
    const DriveHandleID handle = rig.store->open(file, DriveOpenMode::read());

    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(newChannel.share(storeShareA, "Projects"))}}}});
    EXPECT_DRIVE_ERROR(rig.store->read(handle, 0, 10), staleHandle);
    rig.closes->runAll();
    EXPECT_EQ(oldChannel.requests<DriveCloseRequest>().size(), 1u) << "closed on the store that opened it";
    // The ID depends on the share and the host's node, not on the store that reaches them, so it
    // survives the rebinding.
    EXPECT_EQ(rig.store->lookup("a.txt", rig.id(3)).id, file);
    EXPECT_EQ(rig.store->read(rig.store->open(file, DriveOpenMode::read()), 0, 10),
              testing::bytesOf("hello"));
    // The read with the stale handle is not among these: it was refused before it reached the new
    // channel.
    EXPECT_EQ(newChannel.requests<DriveReadRequest>().size(), 1u);
}

// Unlike an empty topology, the offline switch leaves the tree and the handles in place and
// refuses calls while it is on.
TEST(CoordinatedDriveStore, OfflineRefusesEverythingButLocksAndKeepsItsHandles) {
    StoreRig rig;
    ScriptedPeer peer;
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(peer.share(storeShareA, "Projects"))}}}});
    const DriveNodeID file = rig.store->lookup("a.txt", rig.id(3)).id;
    const DriveHandleID handle = rig.store->open(file, DriveOpenMode::read());
    // The lookup and the open above have already sent requests, so the check at the end compares
    // against this count and not against zero.
    const size_t sentBefore = peer.sent.size();

    rig.store->setOffline(true);
    CoordinatedDriveStore& s = *rig.store;
    const DriveNodeID r = s.root();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"capacity", [&] { s.capacity(); }},
        {"attributes", [&] { s.attributes(r); }},
        {"setAttributes", [&] { s.setAttributes({}, file); }},
        {"lookup", [&] { s.lookup("Office", r); }},
        {"enumerate", [&] { s.enumerate(r, std::nullopt, 1); }},
        {"open", [&] { s.open(file, DriveOpenMode::read()); }},
        {"close", [&] { s.close(handle); }},
        {"read", [&] { s.read(handle, 0, 1); }},
        {"write", [&] { s.write(handle, 0, {}); }},
        {"createFile", [&] { s.createFile("x", rig.id(3)); }},
        {"createDirectory", [&] { s.createDirectory("x", rig.id(3)); }},
        {"remove", [&] { s.remove("a.txt", rig.id(3)); }},
        {"rename", [&] { s.rename(rig.id(3), "a.txt", rig.id(3), "c.txt"); }},
        {"listExtendedAttributes", [&] { s.listExtendedAttributes(file); }},
        {"extendedAttribute", [&] { s.extendedAttribute("x", file); }},
        {"setExtendedAttribute", [&] { s.setExtendedAttribute("x", {}, file); }},
        {"removeExtendedAttribute", [&] { s.removeExtendedAttribute("x", file); }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_DRIVE_ERROR(call(), offline);
    }
    // Locks are unsupported whether or not the store is offline, so that answer takes precedence.
    EXPECT_DRIVE_ERROR(s.lock(handle, {}, 0, 1, true), unsupported);
    EXPECT_DRIVE_ERROR(s.unlock(handle, {}, 0, 1), unsupported);
    EXPECT_EQ(peer.sent.size(), sentBefore) << "nothing reached the host";

    rig.store->setOffline(false);
    // The close refused while offline did not use up the handle either: it still reads, and the
    // close below is the one that ends it.
    EXPECT_EQ(s.read(handle, 0, 10), testing::bytesOf("hello"));
    s.close(handle);
    EXPECT_DRIVE_ERROR(s.close(handle), staleHandle);
}

TEST(CoordinatedDriveStore, PagesTheRootByTheLastDevicesIDAndEndsAtACursorWhoseDeviceLeft) {
    StoreRig rig;
    // Peer IDs in the opposite order of the names, and an NFC name among them.
    rig.store->applyTopology({{"p1", {"Zeta", {}}}, {"p2", {"Mid", {}}}, {"p3", {"E\xCC\x81t\xC3\xA9", {}}}});
    const DriveNodeID root = rig.store->root();
    std::vector<std::string> seen;
    std::optional<DriveDirectoryCursor> cursor;
    for (int page = 0; page < 3; ++page) {
        // IDs follow the peers (Zeta 2, Mid 3, the accented name 4) while pages follow the names,
        // so the cursors run 3, then 2. A cursor marks a place in the name order and is not a
        // lower bound for IDs.
        const DriveDirectoryPage p = rig.store->enumerate(root, cursor, 1);
        ASSERT_EQ(p.entries.size(), 1u);
        seen.push_back(p.entries[0].name);
        // With three devices and one entry per page, the third page is the last and must carry no
        // cursor, or a caller would ask for a page that is not there.
        if (page < 2) {
            ASSERT_TRUE(p.nextCursor);
            EXPECT_EQ(p.nextCursor->rawValue, p.entries[0].id.rawValue);
        } else {
            EXPECT_FALSE(p.nextCursor);
        }
        cursor = p.nextCursor;
    }
    // By the scalars of the composed form: "\u00C9" sorts after "Z".
    EXPECT_EQ(seen, (std::vector<std::string>{"Mid", "Zeta", "E\xCC\x81t\xC3\xA9"}));
    EXPECT_EQ(rig.store->lookup("\xC3\x89t\xC3\xA9", root).id, rig.id(4)) << "canonically equal names match";

    const DriveDirectoryPage first = rig.store->enumerate(root, std::nullopt, 1);
    ASSERT_EQ(first.entries.at(0).name, "Mid");
    rig.store->applyTopology({{"p1", {"Zeta", {}}}, {"p3", {"E\xCC\x81t\xC3\xA9", {}}}});
    // The place of "Mid" can no longer be found, so the listing ends with an empty page and no
    // cursor instead of failing or starting again.
    EXPECT_EQ(rig.store->enumerate(root, first.nextCursor, 1), DriveDirectoryPage{});
    EXPECT_EQ(rig.store->enumerate(root, std::nullopt, 0), DriveDirectoryPage{});
}

TEST(CoordinatedDriveStore, RefusesChangesToTheSyntheticLevelsWithoutAskingTheHost) {
    StoreRig rig;
    ScriptedPeer peer;
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(peer.share(storeShareA, "Projects"))}}}});
    CoordinatedDriveStore& s = *rig.store;
    // These three are the levels the store answers for itself. The share root is the border:
    // creating in it and renaming within it go to the host, while opening it or touching its
    // extended attributes does not.
    const DriveNodeID root = s.root(), device = rig.id(2), shareRoot = rig.id(3);
    struct Row {
        const char* what;
        std::function<void()> call;
        Kind expected;
    };
    const std::vector<Row> rows = {
        {"open the root", [&] { s.open(root, DriveOpenMode::read()); }, Kind::isDirectory},
        {"open a device", [&] { s.open(device, DriveOpenMode::read()); }, Kind::isDirectory},
        {"open a share root", [&] { s.open(shareRoot, DriveOpenMode::read()); }, Kind::isDirectory},
        {"set on the root", [&] { s.setAttributes({}, root); }, Kind::readOnly},
        {"create in the root", [&] { s.createFile("x", root); }, Kind::readOnly},
        {"create a directory in a device", [&] { s.createDirectory("x", device); }, Kind::readOnly},
        {"remove from a device", [&] { s.remove("Projects", device); }, Kind::readOnly},
        {"rename out of the root", [&] { s.rename(root, "Office", shareRoot, "x"); }, Kind::readOnly},
        {"rename into a device", [&] { s.rename(shareRoot, "a.txt", device, "x"); }, Kind::readOnly},
        {"read an attribute of a share root", [&] { s.extendedAttribute("x", shareRoot); }, Kind::notFound},
        {"read an attribute of a device", [&] { s.extendedAttribute("x", device); }, Kind::notFound},
        {"set an attribute on a share root", [&] { s.setExtendedAttribute("x", {}, shareRoot); },
         Kind::readOnly},
        {"remove an attribute from the root", [&] { s.removeExtendedAttribute("x", root); }, Kind::readOnly},
        {"a node never issued", [&] { s.attributes(rig.id(99)); }, Kind::notFound},
        {"an unknown rename source before a synthetic target", [&] { s.rename(rig.id(99), "a", root, "b"); },
         Kind::notFound},
    };
    // The expected kind differs from row to row, so the error is caught and compared by hand. A
    // call that returns normally must be reported explicitly, or the row would pass.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            row.call();
            ADD_FAILURE() << "no error";
        } catch (const DriveStoreError& error) {
            EXPECT_EQ(error, DriveStoreError(row.expected)) << error.what();
        }
    }
    // Listing extended attributes on a synthetic level gives an empty list, where reading a single
    // one gives notFound.
    EXPECT_TRUE(s.listExtendedAttributes(shareRoot).empty());
    EXPECT_TRUE(s.listExtendedAttributes(root).empty());
    EXPECT_TRUE(peer.sent.empty());
}

TEST(CoordinatedDriveStore, RenamesInsideOneShareOnlyAndMapsTheHostsAnswer) {
    StoreRig rig;
    ScriptedPeer peer;
    rig.store->applyTopology(
        {{"peer-1",
          {"Office",
           {snapshot(peer.share(storeShareA, "Alpha")), snapshot(peer.share(storeShareB, "Beta"))}}}});
    CoordinatedDriveStore& s = *rig.store;
    const DriveNodeID alpha = rig.id(3), beta = rig.id(4);
    // The script describes "b.txt" as a file, but it serves as the target folder here: the rename
    // passes on its node ID, 8, and the scripted host accepts it.
    const DriveNodeID folder = s.lookup("b.txt", alpha).id;

    s.rename(alpha, "a.txt", folder, "c.txt");
    const auto renames = peer.requests<DriveRenameRequest>();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].shareID, storeShareA);
    EXPECT_EQ(renames[0].sourceDirectoryNodeID, 1u) << "the share store's own root";
    EXPECT_EQ(renames[0].destinationDirectoryNodeID, 8u);
    EXPECT_EQ(renames[0].sourceName, "a.txt");
    EXPECT_EQ(renames[0].destinationName, "c.txt");
    EXPECT_EQ(s.lookup("b.txt", alpha).id, folder) << "no identity changes";

    // The peer still answers renames with success at this point, so crossDevice comes from the
    // store's own check. One peer and one channel for both shares do not make them one volume.
    EXPECT_DRIVE_ERROR(s.rename(alpha, "a.txt", beta, "a.txt"), crossDevice);
    peer.renameReply = [](DriveOperationID id) {
        return DriveMessage(DriveError{id, DriveRPCErrorCode::alreadyExists, ""});
    };
    EXPECT_DRIVE_ERROR(s.rename(alpha, "a.txt", alpha, "b.txt"), alreadyExists);
    // A host error that has no rename meaning of its own for the caller ends as unsupported.
    peer.renameReply = [](DriveOperationID id) {
        return DriveMessage(DriveError{id, DriveRPCErrorCode::shareNotFound, ""});
    };
    EXPECT_DRIVE_ERROR(s.rename(alpha, "a.txt", alpha, "b.txt"), unsupported);
    // The operation ID matches but the message type belongs to a close. The rename must fail with
    // an error and not take it for success.
    peer.renameReply = [](DriveOperationID id) { return DriveMessage(DriveCloseResult{id}); };
    EXPECT_DRIVE_ERROR(s.rename(alpha, "a.txt", alpha, "b.txt"), unsupported);
}

TEST(CoordinatedDriveStore, ForwardsIntoAShareRootAndFallsBackToSyntheticAttributesThere) {
    StoreRig rig;
    ScriptedPeer peer;
    rig.store->applyTopology({{"peer-1", {"Office", {snapshot(peer.share(storeShareA, "Projects"))}}}});
    const DriveNodeID shareRoot = rig.id(3);

    const DriveDirectoryEntry created = rig.store->createFile("new.txt", shareRoot);
    EXPECT_EQ(created.id, rig.id(4));
    EXPECT_EQ(created.name, "new.txt");
    EXPECT_EQ(peer.requests<DriveCreateFileRequest>().at(0).directoryNodeID, 1u);
    // The create's answer stands for the new file's first stat.
    const size_t stats = peer.requests<DriveStatRequest>().size();
    EXPECT_EQ(rig.store->attributes(created.id).kind, created.attributes.kind);
    EXPECT_EQ(peer.requests<DriveStatRequest>().size(), stats);
    // Size 5 is the scripted stat; the synthetic attributes would give 0.
    EXPECT_EQ(rig.store->attributes(shareRoot).size, 5u) << "the host's answer while it gives one";
    EXPECT_EQ(rig.store->setAttributes({.modificationDate = 123.5}, shareRoot).modificationDate, 123.5);
    const auto sets = peer.requests<DriveSetAttributesRequest>();
    ASSERT_EQ(sets.size(), 1u) << "the share root's dates are the host folder's";
    EXPECT_EQ(sets[0].nodeID, 1u);
    EXPECT_EQ(sets[0].modificationDate, 123.5);

    peer.failStats = true;
    testsupport::TraceCapture trace;
    // With the host failing, the share root takes the same attributes as the store's root, date
    // included, so it remains a directory that can be shown.
    EXPECT_EQ(rig.store->attributes(shareRoot), rig.store->attributes(rig.store->root()));
    EXPECT_TRUE(trace.has("drive: share-root attrs fell back to synthetic peer=peer-1 share=" +
                          storeShareA.uuidString() + " error=offline"));
    EXPECT_DRIVE_ERROR(rig.store->attributes(created.id), offline);  // below the share root it passes
}

// Readers open, read and close through the store while the topology drops, restores and rebinds the
// share under them: every call ends in data or in the errors a changing tree gives.
TEST(CoordinatedDriveStoreThreads, TopologyChangesWhileReadsRun) {
    auto closes = std::make_shared<PooledDriveServingExecutor>(2);
    auto store = CoordinatedDriveStore::make(closes);
    ScriptedPeer first, second;
    // The same share ID over two channels, so switching from one to the other is a rebinding that
    // drops open handles.
    const auto a = first.share(storeShareA, "Projects");
    const auto b = second.share(storeShareA, "Projects");
    store->applyTopology({{"peer-1", {"Office", {snapshot(a)}}}});
    const DriveNodeID shareRoot{store->root().rawValue + 3};
    // Looked up before the readers start. They use this one ID throughout, which works because IDs
    // outlive topology changes.
    const DriveNodeID file = store->lookup("a.txt", shareRoot).id;

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done.load()) {
                try {
                    // The topology may change between any two of these calls. An error then skips
                    // the remaining ones, including the close, and the loop starts over with a new
                    // handle.
                    const DriveHandleID handle = store->open(file, DriveOpenMode::read());
                    if (store->read(handle, 0, 5) == testing::bytesOf("hello"))
                        ++reads;
                    store->close(handle);
                    store->enumerate(store->root(), std::nullopt, 10);
                } catch (const DriveStoreError& error) {
                    if (error != DriveStoreError(Kind::staleHandle) &&
                        error != DriveStoreError(Kind::offline))
                        ++unexpected;
                }
            }
        });
    // Until the readers got through a good number of reads among the changes (bounded either way).
    for (int round = 0; round < 50'000 && reads.load() < 300; ++round) {
        // Even rounds bind `b`, odd rounds `a`, and each third round also removes the peer: 0
        // binds `b` and drops it, 1 binds `a`, 2 binds `b`, 3 binds `a` and drops it.
        store->applyTopology({{"peer-1", {"Office", {snapshot(round % 2 ? a : b)}}}});
        if (round % 3 == 0)
            store->applyTopology({});
    }
    // The last round may have left the tree empty. Restoring the share lets the readers succeed
    // and the final lookup find its file.
    store->applyTopology({{"peer-1", {"Office", {snapshot(a)}}}});
    // Needed when the loop above ran out of rounds: it waits until at least one read has come
    // through.
    EXPECT_TRUE(testsupport::waitFor([&] { return reads.load() > 0; }));
    // Must be set before the joins, since the readers loop until they see it.
    done = true;
    for (auto& reader : readers)
        reader.join();
    // Stopped while both peers still exist, because background closes are sent through their
    // channels.
    closes->stop();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(store->lookup("a.txt", shareRoot).id, file);
}

}  // namespace coordinatedstoretest
}  // namespace ferrovel
