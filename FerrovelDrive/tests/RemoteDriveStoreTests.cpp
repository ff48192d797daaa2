/*
 * Checks how the client's store turns calls into wire requests and replies back into results or
 * store errors, and which calls it answers without asking the host. Each Host joins a store to a
 * real multiplexer whose send function records the message and lets a script answer it on the
 * spot. Calls on the store block until their request ends, so a test that withholds an answer
 * makes the call on another thread and answers, times out or cancels it from its own. Most checks
 * compare sentCount before and after a call, since an unchanged count is the proof that kept data
 * was used. Where a size or node number could come from two sources, the scripts give each source
 * a different value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelDrive/Client/DefaultDriveCapacity.h"
#include "FerrovelDrive/Client/DriveObservationTrace.h"
#include "FerrovelDrive/Client/RemoteDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "testsupport/TemporaryFolder.h"
#include "testsupport/TraceCapture.h"
#include "testsupport/Wait.h"

namespace ferrovel {
namespace {

using Kind = DriveStoreError::Kind;
using Script = std::function<std::optional<DriveMessage>(const DriveMessage&)>;

const UUID remoteShareID = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Ten seconds, given to the multiplexer as its time limit for metadata requests. The timeout test
// moves the clock by exactly this much.
constexpr uint64_t remoteMetadataNanos = 10'000'000'000;

// The two parameters are what decides whether a write is refused locally. The other figures are
// fixed and come back unchanged from capacity().
DriveManifestShare shareWith(bool readOnly, uint32_t maximumWriteBytes) {
    return DriveManifestShare{
        remoteShareID, "Projects", readOnly, {1000, 500, 40, 20, 1'048'576, maximumWriteBytes}};
}

// The kind can be overridden to send values that do not convert to a node kind, such as the 0 and
// 9 used below.
DriveNodeAttributesWire remoteAttributes(uint64_t size, uint8_t kind = DriveNodeAttributesWire::fileKind) {
    return DriveNodeAttributesWire{kind, size, 10.0, 20.0, 0, 1};
}

// A remote store over a real multiplexer whose channel is a script: each request is recorded and,
// when the script answers it, the answer arrives from inside the send (the host answering at once).
// A script that answers none leaves the request pending for a test that answers it later.
struct Host {
    // Guards sent and script, because a send runs on whichever thread made the call. Tests that
    // assign script without the lock do so before their first request.
    std::mutex mutex;
    std::vector<DriveMessage> sent;
    Script script;
    // When false, the channel refuses a message after recording it, so a failed send still counts
    // in sentCount.
    bool acceptSends = true;
    // Time in nanoseconds, which moves only when a test adds to it. Atomic because the
    // multiplexer's clock callback may read it from another thread.
    std::atomic<uint64_t> clock{1'000};
    std::shared_ptr<DriveMultiplexer> mux;
    std::shared_ptr<RemoteDriveStore> store;

    // Both callbacks capture this, so a Host has to stay where it was built for as long as the
    // multiplexer can call them.
    explicit Host(DriveManifestShare share = shareWith(false, 2'000'000), int64_t maxInFlight = 16) {
        mux = DriveMultiplexer::make(
            maxInFlight, remoteMetadataNanos, 15'000'000'000, 0, [this] { return clock.load(); },
            [this](const DriveMessage& message) {
                // The script is copied under the lock and run after the lock is released.
                // handleInbound re-enters the multiplexer from inside the send, and if that leads
                // to another send, taking the non-recursive mutex again would deadlock.
                Script answer;
                {
                    std::lock_guard lock(mutex);
                    sent.push_back(message);
                    answer = script;
                }
                // Returning false tells the multiplexer that the send failed, which the store
                // reports as offline.
                if (!acceptSends)
                    return false;
                // With no script, or one that returns nothing, the send still succeeds and the
                // request stays pending.
                if (answer)
                    if (auto reply = answer(message))
                        mux->handleInbound(*reply);
                return true;
            });
        store = RemoteDriveStore::make(std::move(share), DriveNodeID{1}, mux);
    }
    // Ends what is still pending while the members used by the callbacks are alive.
    ~Host() { mux->cancelAll(DriveMultiplexer::Error::offline); }

    size_t sentCount() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
    // Returns a copy and needs at least one recorded message. A pointer from as<>() on the result
    // is good only within the same expression unless the copy is kept in a variable.
    DriveMessage last() {
        std::lock_guard lock(mutex);
        return sent.back();
    }
    // A host that opens every node as handle 40 + node (generation 9), writes and closes everything,
    // answers stats with size 5 and reads with `readBytes` bytes.
    void serveDefaults(size_t readBytes = 10, uint32_t bytesWritten = 0) {
        // Replaces the script for the requests that follow. bytesWritten 0 makes the host report
        // the size of the data it got; any other value is reported as it is, even when it exceeds
        // the data.
        std::lock_guard lock(mutex);
        script = [readBytes, bytesWritten](const DriveMessage& m) -> std::optional<DriveMessage> {
            const DriveOperationID id = *m.operationID();
            // The handle number depends on the node, so opening node 2 gives 42 and node 3 gives
            // 43.
            if (const auto* open = m.as<DriveOpenRequest>())
                return DriveOpenResult{id, remoteShareID, 40 + open->nodeID, 9};
            if (m.as<DriveCloseRequest>())
                return DriveCloseResult{id};
            if (m.as<DriveReadRequest>())
                return DriveReadResult{id, Bytes(readBytes, 0xAB)};
            // The size reported is the end of the written range: 50 bytes at offset 100 give 150.
            if (const auto* write = m.as<DriveWriteRequest>())
                return DriveWriteResult{id, bytesWritten ? bytesWritten : uint32_t(write->data.size()),
                                        remoteAttributes(write->offset + write->data.size())};
            // Stats say 5, a size that none of the writes in these tests produce, so a 5 means
            // that the host was asked.
            if (m.as<DriveStatRequest>())
                return DriveStatResult{id, remoteShareID, remoteAttributes(5)};
            if (m.as<DriveSetAttributesRequest>())
                return DriveSetAttributesResult{id, remoteShareID, remoteAttributes(0)};
            // Requests not handled above, such as listings, creates and removes, stay pending. A
            // test that makes one under this script would block in the call.
            return std::nullopt;
        };
    }
    // Gives the same reply to every request whatever its kind, which lets a test send an error or
    // a result of the wrong type.
    void answerWith(std::function<DriveMessage(DriveOperationID)> reply) {
        std::lock_guard lock(mutex);
        script = [reply](const DriveMessage& m) -> std::optional<DriveMessage> {
            return reply(*m.operationID());
        };
    }
};

TEST(RemoteDriveStore, RefusesLocallyAndConvertsReplies) {
    // Each row runs against its own Host, so its count starts at 0. sentAfter includes the opens a
    // row needs to get a handle.
    struct Row {
        const char* what;
        DriveManifestShare share;
        std::function<void(Host&)> run;
        size_t sentAfter;  // requests that reached the multiplexer
    };
    const Bytes megabyte(1'048'576, 1);
    const Row rows[] = {
        {"a read-only share refuses an open for writing", shareWith(true, 4096),
         [](Host& h) {
             // The refusal comes from the share's readOnly flag, as its write limit of 4096 is not
             // 0.
             EXPECT_DRIVE_ERROR(h.store->open(DriveNodeID{2}, DriveOpenMode::readWrite()), readOnly);
         },
         0},
        {"maximumWriteBytes 0 refuses an open for writing but sends a read-only open", shareWith(false, 0),
         [](Host& h) {
             // Here the share is not marked read-only; the limit of 0 alone makes it so. The one
             // request counted is the read-only open that follows.
             EXPECT_DRIVE_ERROR(h.store->open(DriveNodeID{2}, DriveOpenMode::write()), readOnly);
             EXPECT_EQ(h.store->open(DriveNodeID{2}, DriveOpenMode::read()), DriveHandleID{42});
             EXPECT_EQ(h.last().as<DriveOpenRequest>()->mode, 1);
         },
         1},
        {"a write on a handle never opened is stale before the read-only check", shareWith(true, 0),
         [](Host& h) { EXPECT_DRIVE_ERROR(h.store->write(DriveHandleID{42}, 0, {}), staleHandle); }, 0},
        {"a write on a known handle of a read-only share is refused before the size check",
         shareWith(true, 4096),
         [&](Host& h) {
             // 5000 bytes are also over the limit of 4096, so getting readOnly and not invalidName
             // shows which check comes first.
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::read());
             EXPECT_DRIVE_ERROR(h.store->write(handle, 0, Bytes(5000)), readOnly);
         },
         1},
        {"1,048,576 bytes are sent and 1,048,577 refused", shareWith(false, 2'000'000),
         [&](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::readWrite());
             // The share allows 2,000,000, so the refusal one byte further on comes from the fixed
             // limit of 1,048,576. The three requests are the open, this write and the empty one.
             EXPECT_EQ(h.store->write(handle, 0, megabyte), 1'048'576);
             EXPECT_DRIVE_ERROR(h.store->write(handle, 0, Bytes(1'048'577)), invalidName);
             EXPECT_EQ(h.store->write(handle, 0, {}), 0);  // empty data is sent
         },
         3},
        {"the share's own write cap", shareWith(false, 4096),
         [](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::write());
             // The smaller of the two limits applies: 4097 is one over the share's 4096 and far
             // below the fixed limit.
             EXPECT_DRIVE_ERROR(h.store->write(handle, 0, Bytes(4097)), invalidName);
         },
         1},
        {"modes travel as 7, 6 and 1 with the host's handle number", shareWith(false, 4096),
         [](Host& h) {
             EXPECT_EQ(h.store->open(DriveNodeID{2}, DriveOpenMode::readWrite()), DriveHandleID{42});
             EXPECT_EQ(h.last().as<DriveOpenRequest>()->mode, 7);
             h.store->open(DriveNodeID{3}, DriveOpenMode::write());
             EXPECT_EQ(h.last().as<DriveOpenRequest>()->mode, 6);
             h.store->open(DriveNodeID{4}, DriveOpenMode::read());
             EXPECT_EQ(h.last().as<DriveOpenRequest>()->mode, 1);
         },
         3},
        {"reads echo the handle and generation; length 0 gives nothing, a long reply is cut",
         shareWith(false, 4096),
         [](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::read());
             // A read of length 0 still goes to the host: the three requests are the open and both
             // reads. The host answers each read with 10 bytes, which are cut to 0 here and to 4
             // below.
             EXPECT_TRUE(h.store->read(handle, 0, 0).empty());
             EXPECT_EQ(h.store->read(handle, 7, 4).size(), 4u);
             // The operation number is taken from the message itself, as the test does not choose
             // it. The other fields must be handle 42, generation 9, offset 7 and length 4.
             EXPECT_EQ(*h.last().as<DriveReadRequest>(),
                       (DriveReadRequest{h.last().as<DriveReadRequest>()->operationID, remoteShareID, 42, 9,
                                         7, 4}));
         },
         3},
        {"counts the wire cannot carry are refused before sending", shareWith(false, 4096),
         [](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::read());
             EXPECT_DRIVE_ERROR(h.store->read(handle, 0, -1), invalidName);
             // 2 to the power of 32 is one more than an unsigned 32-bit count can hold, so
             // narrowing it would ask for 0 bytes.
             EXPECT_DRIVE_ERROR(h.store->read(handle, 0, int64_t{1} << 32), invalidName);
             EXPECT_DRIVE_ERROR(h.store->enumerate(DriveNodeID{1}, std::nullopt, int64_t{1} << 32),
                                invalidName);
         },
         1},
        {"bytesWritten above the data sent gives the data's size", shareWith(false, 4096),
         [](Host& h) {
             // Replaces the script the loop installed with one claiming 4000 bytes written. The
             // store must not report more than the 100 it was given.
             h.serveDefaults(10, 4000);
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::write());
             EXPECT_EQ(h.store->write(handle, 0, Bytes(100)), 100);
         },
         2},
        {"a handle closed twice: the second close sends nothing", shareWith(false, 4096),
         [](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::read());
             h.store->close(handle);
             EXPECT_EQ(
                 *h.last().as<DriveCloseRequest>(),
                 (DriveCloseRequest{h.last().as<DriveCloseRequest>()->operationID, remoteShareID, 42, 9}));
             // The first close forgot the handle, so this close and the read after it fail
             // locally, leaving the count at the open and one close.
             EXPECT_DRIVE_ERROR(h.store->close(handle), staleHandle);
             EXPECT_DRIVE_ERROR(h.store->read(handle, 0, 1), staleHandle);
         },
         2},
        {"a close whose send fails is offline and still forgets the handle", shareWith(false, 4096),
         [](Host& h) {
             const DriveHandleID handle = h.store->open(DriveNodeID{2}, DriveOpenMode::read());
             h.acceptSends = false;
             // The failed close was recorded before it was refused, so it is the second request.
             // Trying again is stale and sends nothing, which means a close cannot be retried
             // after a lost channel.
             EXPECT_DRIVE_ERROR(h.store->close(handle), offline);
             h.acceptSends = true;
             EXPECT_DRIVE_ERROR(h.store->close(handle), staleHandle);
         },
         2},
        {"codes without a store counterpart become unsupported, the others map", shareWith(false, 4096),
         [](Host& h) {
             for (const auto code : {DriveRPCErrorCode::staleOperation, DriveRPCErrorCode::internalError,
                                     DriveRPCErrorCode::shareNotFound}) {
                 // Three stats, one remove and one create make the five requests expected.
                 h.answerWith([code](DriveOperationID id) { return DriveError{id, code, "x"}; });
                 EXPECT_DRIVE_ERROR(h.store->attributes(DriveNodeID{2}), unsupported);
             }
             h.answerWith([](DriveOperationID id) {
                 return DriveError{id, DriveRPCErrorCode::staleHandle, "x"};
             });
             EXPECT_DRIVE_ERROR(h.store->remove("a", DriveNodeID{1}), staleHandle);
             h.answerWith([](DriveOperationID id) {
                 return DriveError{id, DriveRPCErrorCode::noSpace, "x"};
             });
             EXPECT_DRIVE_ERROR(h.store->createFile("a", DriveNodeID{1}), noSpace);
         },
         5},
        {"a reply of the wrong case is unsupported", shareWith(false, 4096),
         [](Host& h) {
             // A read result answers both a stat and a rename. The store must check the type of
             // the reply and not take any non-error for success.
             h.answerWith([](DriveOperationID id) { return DriveReadResult{id, Bytes(3)}; });
             EXPECT_DRIVE_ERROR(h.store->attributes(DriveNodeID{2}), unsupported);
             EXPECT_DRIVE_ERROR(h.store->rename(DriveNodeID{1}, "a", DriveNodeID{1}, "b"), unsupported);
         },
         2},
        {"kind 0 in a listing fails the whole page; no cursor asks for the start", shareWith(false, 4096),
         [](Host& h) {
             h.answerWith([](DriveOperationID id) {
                 return DriveEnumerateResult{
                     id,
                     remoteShareID,
                     std::nullopt,
                     {{5, "good", remoteAttributes(1)}, {6, "bad", remoteAttributes(1, 0)}}};
             });
             // The good entry is not returned on its own: a caller given part of a page could not
             // tell that a name was left out.
             EXPECT_DRIVE_ERROR(h.store->enumerate(DriveNodeID{1}, std::nullopt, 10), unsupported);
             EXPECT_EQ(h.last().as<DriveEnumerateRequest>()->cursor, 0u);
             EXPECT_EQ(h.last().as<DriveEnumerateRequest>()->limit, 10u);
         },
         1},
        {"a listing converts entries and its cursor", shareWith(false, 4096),
         [](Host& h) {
             h.answerWith([](DriveOperationID id) {
                 return DriveEnumerateResult{
                     id,
                     remoteShareID,
                     77,
                     {{5, "d", remoteAttributes(0, DriveNodeAttributesWire::directoryKind)}}};
             });
             // The cursor passes through both ways: 12 goes out as given, and the host's 77 comes
             // back as the place to continue from.
             const DriveDirectoryPage page = h.store->enumerate(DriveNodeID{1}, DriveDirectoryCursor{12}, 1);
             EXPECT_EQ(h.last().as<DriveEnumerateRequest>()->cursor, 12u);
             ASSERT_EQ(page.entries.size(), 1u);
             EXPECT_EQ(page.entries[0].id, DriveNodeID{5});
             EXPECT_EQ(page.entries[0].attributes.kind, DriveNodeKind::directory);
             EXPECT_EQ(page.nextCursor, DriveDirectoryCursor{77});
         },
         1},
        {"set attributes carries only the present fields", shareWith(false, 4096),
         [](Host& h) {
             h.store->setAttributes(DriveAttributeUpdate{12, std::nullopt, 3.5, std::nullopt},
                                    DriveNodeID{2});
             // Kept in a variable because the pointer below refers into it over several
             // statements.
             const DriveMessage last = h.last();
             const auto* sent = last.as<DriveSetAttributesRequest>();
             EXPECT_EQ(sent->size, 12u);
             EXPECT_EQ(sent->creationDate, std::nullopt);
             EXPECT_EQ(sent->modificationDate, 3.5);
             EXPECT_EQ(sent->flags, std::nullopt);
         },
         1},
        {"locks, capacity and root never reach the wire", shareWith(false, 4096),
         [](Host& h) {
             // Handle 1 was never opened, yet the answer is unsupported and not staleHandle:
             // locking is refused whatever the handle.
             EXPECT_DRIVE_ERROR(h.store->lock(DriveHandleID{1}, {}, 0, 0, true), unsupported);
             EXPECT_DRIVE_ERROR(h.store->unlock(DriveHandleID{1}, {}, 0, 0), unsupported);
             EXPECT_EQ(h.store->capacity(), (DriveCapacity{1000, 500, 40, 20, 1'048'576, 4096}));
             EXPECT_EQ(h.store->root(), DriveNodeID{1});
         },
         0},
        {"a multiplexer that takes no request is hostBusy", shareWith(false, 4096),
         [](Host&) {
             // This row builds its own Host with room for no request at all, and the Host passed
             // in stays unused. With room for one, a second request waits instead, as the next
             // test shows.
             Host full(shareWith(false, 4096), 0);
             EXPECT_DRIVE_ERROR(full.store->attributes(DriveNodeID{2}), hostBusy);
             EXPECT_EQ(full.sentCount(), 0u);
         },
         0},
        {"a cancelled multiplexer is offline", shareWith(false, 4096),
         [](Host& h) {
             // The cancellation happens before the call, so it holds for later requests too and
             // not just for those pending at the time.
             h.mux->cancelAll(DriveMultiplexer::Error::channelClosed);
             EXPECT_DRIVE_ERROR(h.store->listExtendedAttributes(DriveNodeID{2}), offline);
         },
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Declared inside the loop so that handles, kept attributes and counts do not carry over
        // between rows.
        Host host(row.share);
        host.serveDefaults();
        row.run(host);
        EXPECT_EQ(host.sentCount(), row.sentAfter);
    }
}

TEST(RemoteDriveStore, ARequestToAFullMultiplexerWaitsForTheRequestBeforeItToEnd) {
    // With room for a single request, the pending stat fills the multiplexer.
    Host host(shareWith(false, 4096), 1);
    std::atomic<bool> answering{false};
    host.script = [&](const DriveMessage& m) -> std::optional<DriveMessage> {
        if (!answering)
            return std::nullopt;  // the first stat stays pending
        return DriveStatResult{*m.operationID(), remoteShareID, remoteAttributes(5)};
    };
    auto first = std::async(std::launch::async, [&] { return host.store->attributes(DriveNodeID{2}).size; });
    // Makes sure that the stat of node 2 holds the only place before the second call starts;
    // otherwise the two could swap roles.
    ASSERT_TRUE(testsupport::waitFor([&] { return host.sentCount() == 1; }));
    auto second = std::async(std::launch::async, [&] { return host.store->attributes(DriveNodeID{3}).size; });
    // The second waits for room: it is not sent while the first is pending, and not refused.
    EXPECT_EQ(host.sentCount(), 1u);
    // Must be set before the first stat is answered. That answer lets the second request out, and
    // if the script still held back, second.get() would wait for a reply that does not come.
    answering = true;
    const DriveMessage pending = host.last();
    // Size 7 here against 5 from the script shows that each caller got the reply to its own
    // request.
    host.mux->handleInbound(DriveStatResult{*pending.operationID(), remoteShareID, remoteAttributes(7)});
    EXPECT_EQ(first.get(), 7u);
    EXPECT_EQ(second.get(), 5u);
    EXPECT_EQ(host.sentCount(), 2u);
}

TEST(RemoteDriveStore, ATimedOutRequestIsOffline) {
    Host host;
    std::optional<Kind> thrown;
    // The Host has no script, so the stat stays pending and would block the test's own thread.
    std::thread caller([&] {
        try {
            host.store->attributes(DriveNodeID{2});
        } catch (const DriveStoreError& e) {
            thrown = e.kind();
        }
    });
    EXPECT_TRUE(testsupport::waitFor([&] { return host.mux->pendingCount() == 1; }));
    // The clock reaches exactly the request's time limit, but the request ends only when
    // reapDeadlines looks at it.
    host.clock += remoteMetadataNanos;
    host.mux->reapDeadlines();
    EXPECT_TRUE(testsupport::waitFor([&] { return host.mux->pendingCount() == 0; }));
    host.mux->cancelAll(DriveMultiplexer::Error::channelClosed);  // frees the caller should reaping not have
    // Joining first makes it safe to read thrown, which the other thread writes.
    caller.join();
    EXPECT_EQ(thrown, Kind::offline);
}

TEST(RemoteDriveStore, AnswersAStatRightAfterAWriteFromTheWritesReply) {
    Host host;
    host.serveDefaults();
    const DriveHandleID a = host.store->open(DriveNodeID{2}, DriveOpenMode::write());
    const DriveHandleID b = host.store->open(DriveNodeID{3}, DriveOpenMode::write());

    // The reply says 150, the end of the written range. The store keeps those attributes for one
    // stat of the node, in what is called the slot below.
    host.store->write(a, 100, Bytes(50));
    size_t before = host.sentCount();
    EXPECT_EQ(host.store->attributes(DriveNodeID{2}).size, 150u);  // from the slot
    EXPECT_EQ(host.sentCount(), before);
    EXPECT_EQ(host.store->attributes(DriveNodeID{2}).size, 5u);  // taken once only
    EXPECT_EQ(host.sentCount(), before + 1);

    // A request that changes nothing (another node's stat, a read) leaves the slot; one that may
    // change attributes (another node's write) empties it.
    host.store->write(a, 0, Bytes(10));
    // The two requests expected are the stat of node 3 and the read; the stat of node 2 between
    // them and the check adds none.
    before = host.sentCount();
    host.store->attributes(DriveNodeID{3});
    host.store->read(b, 0, 4);
    EXPECT_EQ(host.store->attributes(DriveNodeID{2}).size, 10u);  // from the slot
    EXPECT_EQ(host.sentCount(), before + 2);
    host.store->write(a, 0, Bytes(10));
    // The write to node 3 takes the slot, so node 2's size of 10 is gone and its stat has to be
    // sent.
    host.store->write(b, 0, Bytes(1));
    before = host.sentCount();
    host.store->attributes(DriveNodeID{2});
    EXPECT_EQ(host.sentCount(), before + 1);

    // A write's reply whose kind does not convert still succeeds and keeps nothing.
    host.answerWith([](DriveOperationID id) { return DriveWriteResult{id, 4, remoteAttributes(4, 9)}; });
    // Kind 9 cannot be converted. Failing the write over that would report an error for data the
    // host has accepted, so only the attributes are dropped.
    EXPECT_EQ(host.store->write(b, 0, Bytes(4)), 4);
    host.serveDefaults();
    before = host.sentCount();
    host.store->attributes(DriveNodeID{3});
    EXPECT_EQ(host.sentCount(), before + 1);
}

TEST(RemoteDriveStore, KeepsNoAttributesOfAWriteAnsweredAfterALaterRequestWasSent) {
    Host host;
    host.serveDefaults();
    const DriveHandleID handle = host.store->open(DriveNodeID{2}, DriveOpenMode::write());
    {
        // The block releases the lock before the writer thread starts, as that thread's send needs
        // the same mutex.
        std::lock_guard lock(host.mutex);
        host.script = [](const DriveMessage& m) -> std::optional<DriveMessage> {
            // Holding the write back while other requests are answered lets a later request
            // overtake it.
            if (m.as<DriveWriteRequest>())
                return std::nullopt;  // held back, answered below
            return DriveSetAttributesResult{*m.operationID(), remoteShareID, remoteAttributes(0)};
        };
    }
    std::thread writer([&] {
        try {
            host.store->write(handle, 0, Bytes(8));
        } catch (const DriveStoreError& e) {
            ADD_FAILURE() << e.what();
        }
    });
    // Recorded and tested instead of asserted: an ASSERT would leave the function with the writer
    // thread still joinable, which terminates the program.
    const bool writeSent = testsupport::waitFor([&] { return host.mux->pendingCount() == 1; });
    EXPECT_TRUE(writeSent);
    if (writeSent) {
        const DriveOperationID writeID = *host.last().operationID();
        // Goes out after the write and is answered before it. It concerns node 3, yet it is enough
        // to keep the write's attributes for node 2 from being stored.
        host.store->setAttributes(DriveAttributeUpdate{0}, DriveNodeID{3});
        host.mux->handleInbound(DriveWriteResult{writeID, 8, remoteAttributes(8)});
    } else {
        // Frees the writer so that the join below can finish.
        host.mux->cancelAll(DriveMultiplexer::Error::offline);
    }
    writer.join();

    host.serveDefaults();
    const size_t before = host.sentCount();
    // A size of 8 would mean that the late write reply had been kept; 5 comes from a new stat.
    EXPECT_EQ(host.store->attributes(DriveNodeID{2}).size, 5u);
    EXPECT_EQ(host.sentCount(), before + 1);
}

// A host listing `count` entries named "file-<n>", plus a last one spelt `lastName`, 512 a page.
Script listingScript(size_t count, std::string lastName) {
    // Cursors are plain indexes and entry i has node 100 + i. With 1200 entries and 512 a page,
    // the pages start at 0, 512 and 1024, and the last one holds 176.
    return [count, lastName](const DriveMessage& m) -> std::optional<DriveMessage> {
        const auto* request = m.as<DriveEnumerateRequest>();
        // Leaves other requests pending, so a test that also sends stats or removes wraps this
        // script in one that answers them.
        if (!request)
            return std::nullopt;
        DriveEnumerateResult result{request->operationID, remoteShareID, std::nullopt, {}};
        const size_t start = request->cursor;
        // The end is clamped to count, so a cursor past the last entry gives an empty page.
        const size_t end = std::min<size_t>(start + request->limit, count);
        for (size_t i = start; i < end; ++i)
            result.entries.push_back(
                {100 + i, i + 1 == count ? lastName : "file-" + std::to_string(i), remoteAttributes(1)});
        // Only a page that stops short of the end has a cursor; its absence ends the listing.
        if (end < count)
            result.cursor = end;
        return DriveMessage(result);
    };
}

TEST(RemoteDriveStore, LooksNamesUpPageByPageUnderCanonicalEquivalence) {
    Host host;
    host.script = listingScript(1200, "caf\xC3\xA9");
    // The host spells the name with one precomposed character, the caller with an e and a
    // combining accent. They must match though their bytes differ. As the entry is the last of
    // 1200, finding it takes all three pages.
    const DriveDirectoryEntry found = host.store->lookup("cafe\xCC\x81", DriveNodeID{1});
    EXPECT_EQ(found.id, DriveNodeID{100 + 1199});
    ASSERT_EQ(host.sentCount(), 3u);
    for (const auto& sent : host.sent)
        EXPECT_EQ(sent.as<DriveEnumerateRequest>()->limit, 512u);
    EXPECT_EQ(host.sent[2].as<DriveEnumerateRequest>()->cursor, 1024u);

    EXPECT_DRIVE_ERROR(host.store->lookup("Caf\xC3\xA9", DriveNodeID{1}), notFound);  // case matters
}

TEST(RemoteDriveStore, AListedFolderAnswersLookupsAndStatsWhileItsPagesAreFreshAndNoChangeWentOut) {
    Host host;
    const Script listing = listingScript(1200, "caf\xC3\xA9");
    // Stats report size 5 while listed entries have size 1, so the size tells whether a stat was
    // answered by the host or from the listing.
    host.script = [listing](const DriveMessage& m) -> std::optional<DriveMessage> {
        if (m.as<DriveStatRequest>())
            return DriveStatResult{*m.operationID(), remoteShareID, remoteAttributes(5)};
        if (m.as<DriveRemoveRequest>())
            return DriveRemoveResult{*m.operationID()};
        return listing(m);
    };
    const DriveNodeID folder{1};
    std::optional<DriveDirectoryCursor> cursor;
    // Runs the body first because an empty cursor means both the start before the loop and the end
    // after it.
    do
        cursor = host.store->enumerate(folder, cursor, 512).nextCursor;
    while (cursor);
    ASSERT_EQ(host.sentCount(), 3u);

    // Fresh: names found or missing, and stats of the entries, without a request.
    EXPECT_EQ(host.store->lookup("file-0", folder).id, DriveNodeID{100});
    EXPECT_EQ(host.store->lookup("file-600", folder).id, DriveNodeID{700});
    EXPECT_EQ(host.store->lookup("cafe\xCC\x81", folder).id, DriveNodeID{1299});
    // Calling a name missing without a request takes all three pages, since any of them could have
    // held it.
    EXPECT_DRIVE_ERROR(host.store->lookup("file-1200", folder), notFound);
    EXPECT_EQ(host.store->attributes(DriveNodeID{700}).size, 1u);
    EXPECT_EQ(host.sentCount(), 3u);

    // Stale: a name costs its page, asked again from where it started, which is then fresh again.
    host.clock += RemoteDriveStore::keptListingNanos;
    EXPECT_EQ(host.store->lookup("file-600", folder).id, DriveNodeID{700});
    ASSERT_EQ(host.sentCount(), 4u);
    // Entry 600 lies on the page that starts at 512, so only that page is fetched again and not
    // the whole folder.
    EXPECT_EQ(host.last().as<DriveEnumerateRequest>()->cursor, 512u);
    EXPECT_EQ(host.last().as<DriveEnumerateRequest>()->limit, 512u);
    EXPECT_EQ(host.store->lookup("file-601", folder).id, DriveNodeID{701});
    EXPECT_EQ(host.store->attributes(DriveNodeID{701}).size, 1u);
    EXPECT_EQ(host.sentCount(), 4u);
    // Node 100 is on the first page, which was not fetched again.
    EXPECT_EQ(host.store->attributes(DriveNodeID{100}).size, 5u);  // its page is not fresh: a stat
    EXPECT_EQ(host.sentCount(), 5u);
    // A missing name is missing only while the whole listing is fresh: else the page where it sorts is
    // asked again, and as this host does not list in name order ("caf\xC3\xA9" last), the folder too.
    EXPECT_DRIVE_ERROR(host.store->lookup("file-1200", folder), notFound);
    // Four more requests: one for the page where the name would sort, then the three pages of the
    // whole folder.
    EXPECT_EQ(host.sentCount(), 9u);

    // A change going out drops what was kept.
    host.store->remove("file-3", folder);
    // Counted after the remove, so the one request is the lookup's. File-0 was known before the
    // change and now has to be asked for again.
    const size_t beforeLookup = host.sentCount();
    EXPECT_EQ(host.store->lookup("file-0", folder).id, DriveNodeID{100});
    EXPECT_EQ(host.sentCount(), beforeLookup + 1);
}

// A folder this store made was empty then: while fresh, a name it did not put there is missing with no
// request and a name it put there is asked for; its freshness runs from the last name put there up to
// a bound from its making, and a host that already has a name ends it.
TEST(RemoteDriveStore, AFolderItMadeAnswersForTheNamesItDidNotPutThereWhileFresh) {
    Host host;
    // Made folders and files are numbered from 50 up, so they cannot be confused with node 90,
    // which only the listing gives out.
    uint64_t nextNode = 50;
    host.script = [&nextNode](const DriveMessage& m) -> std::optional<DriveMessage> {
        const DriveOperationID id = *m.operationID();
        if (const auto* made = m.as<DriveCreateDirectoryRequest>())
            return DriveCreateDirectoryResult{
                id,
                remoteShareID,
                {nextNode++, made->name, remoteAttributes(0, DriveNodeAttributesWire::directoryKind)}};
        if (const auto* created = m.as<DriveCreateFileRequest>()) {
            if (created->name == "taken")
                return DriveError{id, DriveRPCErrorCode::alreadyExists, "alreadyExists"};
            return DriveCreateFileResult{id, remoteShareID, {nextNode++, created->name, remoteAttributes(0)}};
        }
        // The same single entry is listed for every folder, so a lookup that does reach the host
        // costs one request and finds a.txt or nothing.
        if (m.as<DriveEnumerateRequest>())
            return DriveEnumerateResult{
                id, remoteShareID, std::nullopt, {{90, "a.txt", remoteAttributes(0)}}};
        return std::nullopt;
    };
    // Returns how many requests the call caused, which separates a name known to be missing (0)
    // from one the host was asked about (1). Both end in notFound.
    const auto asks = [&](const std::function<void()>& call) {
        const size_t before = host.sentCount();
        call();
        return host.sentCount() - before;
    };

    const DriveNodeID made = host.store->createDirectory("new", DriveNodeID{1}).id;
    EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("a.txt", made), notFound); }), 0u);
    host.store->createFile("a.txt", made);
    EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("b.txt", made), notFound); }), 0u);
    // Node 90 and not 51, the number the create returned: the name is looked up at the host and
    // not answered from the create's reply.
    EXPECT_EQ(asks([&] { EXPECT_EQ(host.store->lookup("a.txt", made).id, DriveNodeID{90}); }), 1u);

    // Each name put there keeps it fresh a while longer, never past the bound from its making.
    const DriveNodeID busy = host.store->createDirectory("busy", DriveNodeID{1}).id;
    // Half the time a listing stays fresh, so each new file arrives before the freshness from the
    // one before has run out.
    const uint64_t step = RemoteDriveStore::keptListingNanos / 2;
    for (uint64_t waited = step; waited < RemoteDriveStore::madeFolderNanos; waited += step) {
        host.clock += step;
        host.store->createFile("f" + std::to_string(waited), busy);
        EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("x", busy), notFound); }), 0u) << waited;
    }
    // The last file was made only one step ago, which would still be fresh. The folder's age has
    // now reached madeFolderNanos, and that bound wins.
    host.clock += step;
    EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("x", busy), notFound); }), 1u);

    // Left alone it ages as a kept listing does; a name the host has already ends it at once.
    const DriveNodeID idle = host.store->createDirectory("idle", DriveNodeID{1}).id;
    host.clock += RemoteDriveStore::keptListingNanos;
    EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("x", idle), notFound); }), 1u);
    const DriveNodeID shared = host.store->createDirectory("shared", DriveNodeID{1}).id;
    // The host already has a name this store did not put there, so the folder can no longer be
    // taken as empty before its own files.
    EXPECT_DRIVE_ERROR(host.store->createFile("taken", shared), alreadyExists);
    EXPECT_EQ(asks([&] { EXPECT_DRIVE_ERROR(host.store->lookup("x", shared), notFound); }), 1u);
}

TEST(RemoteDriveStore, ANameOutsideAFreshListingCostsTheOnePageWhereItSorts) {
    Host host;
    // The last name fits the numbering here, so the whole listing is in order. That lets a page
    // stand for a range of names, and one page is then enough to call a name missing.
    const Script listing = listingScript(1200, "file-1199");  // in name order, digits by value
    host.script = [listing](const DriveMessage& m) -> std::optional<DriveMessage> {
        if (m.as<DriveRemoveRequest>())
            return DriveRemoveResult{*m.operationID()};
        return listing(m);
    };
    const DriveNodeID folder{1};
    std::optional<DriveDirectoryCursor> cursor;
    do
        cursor = host.store->enumerate(folder, cursor, 512).nextCursor;
    while (cursor);
    host.clock += RemoteDriveStore::keptListingNanos;
    host.store->remove("file-3", folder);  // a change: the listing only tells where names sort now

    struct Case {
        const char* name;
        std::optional<uint64_t> found;  // the entry's node, or missing
        uint64_t askedFrom;             // the cursor of the one page asked
    };
    // Entry i has node 100 + i, so file-1100 is node 1200 on the page from 1024, and file-513 is
    // node 613 on the page from 512. Rows share one store, so a page fetched for one row is known
    // to those after it.
    const Case cases[] = {
        {"file-1100", 1200, 1024},  // a listed name on a page gone stale by the change
        {"file-513", 613, 512},
        {"file-600a", std::nullopt, 512},   // between two names of a page
        {"file-9999", std::nullopt, 1024},  // after the folder's last name
        {"aaa", std::nullopt, 0},           // before its first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = host.sentCount();
        if (c.found)
            EXPECT_EQ(host.store->lookup(c.name, folder).id, DriveNodeID{*c.found});
        else
            EXPECT_DRIVE_ERROR(host.store->lookup(c.name, folder), notFound);
        // One request even for missing names: the kept order rules out the other pages.
        ASSERT_EQ(host.sentCount(), before + 1);
        EXPECT_EQ(host.last().as<DriveEnumerateRequest>()->cursor, c.askedFrom);
    }

    // Once other folders' listings have taken its place, the folder's pages still say where to ask.
    for (uint64_t other = 0; other < RemoteDriveStore::keptListingLimit; ++other)
        host.store->enumerate(DriveNodeID{1000 + other}, std::nullopt, 2000);
    const size_t beforeEvicted = host.sentCount();
    EXPECT_EQ(host.store->lookup("file-1100", folder).id, DriveNodeID{1200});
    ASSERT_EQ(host.sentCount(), beforeEvicted + 1);
    EXPECT_EQ(host.last().as<DriveEnumerateRequest>()->cursor, 1024u);

    // Without any listing kept the folder is read from its start.
    Host cold;
    cold.script = listingScript(1200, "file-1199");
    // The same missing name cost one request above; with no idea of the order, all three pages
    // must be read.
    EXPECT_DRIVE_ERROR(cold.store->lookup("file-600a", folder), notFound);
    EXPECT_EQ(cold.sentCount(), 3u);
}

TEST(RemoteDriveStore, AOnePageFolderAskedAgainAnswersMissingNamesWhileFreshOnceMore) {
    // A file manager asks the same missing names (a trash folder, a hidden list) for every file.
    Host host;
    host.script = listingScript(3, "file-2");
    const DriveNodeID folder{1};
    EXPECT_FALSE(host.store->enumerate(folder, std::nullopt, 512).nextCursor);
    // Ages the listing so that the first lookup has to go to the host again.
    host.clock += RemoteDriveStore::keptListingNanos;
    // The first name fetches the folder's only page, which makes the whole listing fresh. The
    // other three lookups, including the repeated one, are then answered from it.
    for (const char* missing : {".Trash", ".Trash-0", ".hidden", ".Trash"}) {
        SCOPED_TRACE(missing);
        EXPECT_DRIVE_ERROR(host.store->lookup(missing, folder), notFound);
    }
    EXPECT_EQ(host.sentCount(), 2u);  // the listing, and its one page once more
    EXPECT_EQ(host.store->lookup("file-1", folder).id, DriveNodeID{101});
    EXPECT_EQ(host.sentCount(), 2u);
}

TEST(RemoteDriveStore, StopsALookupThatAHostWouldKeepGoingForEver) {
    // Each reply moves the cursor forward but brings no entries, so nothing in it looks wrong.
    // Only the page limit ends the search.
    Host endless;
    endless.script = [](const DriveMessage& m) -> std::optional<DriveMessage> {
        const auto* request = m.as<DriveEnumerateRequest>();
        return DriveEnumerateResult{request->operationID, remoteShareID, request->cursor + 1, {}};
    };
    EXPECT_DRIVE_ERROR(endless.store->lookup("x", DriveNodeID{1}), staleCursor);
    EXPECT_EQ(endless.sentCount(), RemoteDriveStore::lookupPageLimit);

    // The first reply points to 5, and the page at 5 points to 5 again. A cursor that does not
    // move is noticed on the second request, long before the limit.
    Host repeating;
    repeating.script = [](const DriveMessage& m) -> std::optional<DriveMessage> {
        return DriveEnumerateResult{*m.operationID(), remoteShareID, 5, {}};
    };
    EXPECT_DRIVE_ERROR(repeating.store->lookup("x", DriveNodeID{1}), staleCursor);
    EXPECT_EQ(repeating.sentCount(), 2u);
}

TEST(RemoteDriveStore, TracesRefusalsMutationsAndStatAnswers) {
    // The observations outlive a single store. The tests above use the same share and node 2, and
    // a size left over from them could silence a line expected here.
    DriveObservationTrace::resetForTests();
    Host host(shareWith(false, 4096));
    host.serveDefaults();
    Host readOnly(shareWith(true, 4096));
    testsupport::TraceCapture trace;

    EXPECT_DRIVE_ERROR(readOnly.store->open(DriveNodeID{2}, DriveOpenMode::write()), readOnly);
    const DriveHandleID handle = host.store->open(DriveNodeID{2}, DriveOpenMode::write());
    host.store->write(handle, 0, Bytes(7));
    host.store->attributes(DriveNodeID{2});  // from the slot
    // The slot gave 7 and the host says 5, and it is this change that gets the line traced
    // straight away.
    host.store->attributes(DriveNodeID{2});  // from the wire, a new size: traced at once
    host.store->attributes(DriveNodeID{2});  // the same size soon after: silent
    host.answerWith([](DriveOperationID id) {
        return DriveError{id, DriveRPCErrorCode::notFound, "notFound"};
    });
    EXPECT_DRIVE_ERROR(host.store->remove("gone", DriveNodeID{1}), notFound);
    host.acceptSends = false;
    EXPECT_DRIVE_ERROR(host.store->createFile("n", DriveNodeID{1}), offline);
    host.acceptSends = true;
    // Without this the close would be answered with the notFound error set above.
    host.serveDefaults();
    host.store->close(handle);

    // The whole list is compared, so an additional line fails as well. Neither the repeated stat
    // nor the successful close appears in it.
    EXPECT_EQ(trace.messages("drive"),
              (std::vector<std::string>{
                  "client refused open(write) before the wire share=E621E1F8 node=2 readOnly=true "
                  "maxWriteBytes=4096",
                  "client open(write) share=E621E1F8 node=2 \u2192 ok",
                  "client write share=E621E1F8 handle=42 off=0 len=7 \u2192 ok",
                  "client-local stat share=E621E1F8 node=2 size=7",
                  "client stat share=E621E1F8 node=2 size=5",
                  "client remove share=E621E1F8 name=gone dir=1 \u2192 refused code=notFound notFound",
                  "client createFile share=E621E1F8 name=n dir=1 \u2192 failed offline",
              }));
    // The close forgot the node's observation.
    EXPECT_EQ(DriveObservationTrace::observeSize(remoteShareID, 2, 99, 0), std::nullopt);
}

TEST(DefaultDriveCapacity, IsTheRootVolumesSizeButNeverBelow64GiB) {
    // 64 times 1,073,741,824 bytes.
    constexpr uint64_t floor = 68'719'476'736;
    // A volume of 500 GB keeps its size, while 32 GB, 0 and an unknown size are all raised to the
    // floor. The row equal to the floor covers the boundary.
    const std::pair<std::optional<uint64_t>, uint64_t> rows[] = {
        {500'107'862'016, 500'107'862'016},
        {32'000'000'000, floor},
        {floor, floor},
        {0, floor},
        {std::nullopt, floor},
    };
    for (const auto& [volume, total] : rows) {
        // The total is also used as the second figure, and the write limit is 0, which a store
        // takes as read-only.
        EXPECT_EQ(driveCapacityForVolume(volume),
                  (DriveCapacity{total, total, 1'000'000, 1'000'000, 1'048'576, 0}));
    }

    platform::FaultyFileCalls files;
    testsupport::TemporaryFolder folder;
    const auto size = volumeTotalBytes(files, folder.path().c_str());
    // An assertion, because the next line reads the value.
    ASSERT_TRUE(size.has_value());
    EXPECT_GT(*size, 0u);
    // From here the system call is made to fail with EIO, which must give no value instead of a
    // size of 0.
    files.failCall(platform::FileCalls::Call::fstatvfs, EIO);
    EXPECT_EQ(volumeTotalBytes(files, folder.path().c_str()), std::nullopt);
    EXPECT_EQ(volumeTotalBytes(files, (folder.path() / "missing").c_str()), std::nullopt);

    EXPECT_GE(defaultDriveCapacity().totalBytes, floor);
    EXPECT_EQ(defaultDriveCapacity().maximumWriteBytes, 0u);
    // Both calls return a reference to the same object, so callers may hold on to it.
    EXPECT_EQ(&defaultDriveCapacity(), &defaultDriveCapacity());
}

}  // namespace
}  // namespace ferrovel
