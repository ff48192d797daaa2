/*
 * Runs one set of checks on DriveStoreAdapter twice, over an in-memory store and over a temporary
 * local folder. A request passes from ask() into adapter->handle(), waits on the manual executor,
 * reaches the store through a hooked wrapper, and comes back as a recorded reply found by its
 * operation ID. The wrapper logs store calls and lets a test replace or interrupt them. Tests
 * about admission and invalidation call handle() directly, so that jobs stay queued until the test
 * runs them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDrive/Serving/DriveStoreAdapter.h"
#include "FerrovelDrive/tests/DriveServingTestSupport.h"
#include "FerrovelDrive/tests/LocalFolderDriveStoreTestSupport.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"
#include "platform/Foundation/Clock.h"
#include "testsupport/TraceCapture.h"

namespace ferrovel {
namespace {

using Code = DriveRPCErrorCode;
using testing::HookedDriveStore;
using testing::ManualServingExecutor;
using testing::RecordedReplies;

// The first group of this ID, 6F1C2A4E, is what the read-only trace line prints, so changing it
// means changing that expected text too.
const UUID adapterShareID = *UUID::parse("6F1C2A4E-0B3D-4C5E-8F70-112233445566");
const UUID foreignShare = *UUID::parse("00000000-1111-4222-8333-444444444444");

struct StoreKind {
    std::string name;
    bool localFolder = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoreKind. Without it a failing case would show its parameter as raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* os) {
    *os << kind.name;
}

// One adapter over a watched store (in memory or a temporary folder), on an executor that runs jobs
// only when the test says, recording every reply.
class DriveStoreAdapterTable : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        if (GetParam().localFolder) {
            folder = std::make_unique<testing::ServedFolder>();
            base = folder->makeStore();
        } else {
            base = std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::empty);
        }
        // The adapter sees only the wrapper. Fixture files are made directly on base, so they
        // trigger no hook and add nothing to the recorded calls.
        store = std::make_shared<HookedDriveStore>(base);
        adapter = makeAdapter(false);
    }

    // The tests below depend on these limits: 256 open handles and 16 requests in flight for one
    // peer, 1'048'576 bytes for one read or write, and 512 entries for one listing. Changing a
    // number here means changing the tests that step just past it.
    std::shared_ptr<DriveStoreAdapter> makeAdapter(bool readOnly,
                                                   std::optional<int64_t> cursors = std::nullopt) {
        return DriveStoreAdapter::make(store, adapterShareID, "Projects", readOnly, 256, 16, 1'048'576,
                                       1'048'576, 512, cursors,
                                       DriveServingEnvironment{executor, nullptr, clock}, replies.sink());
    }

    // Gives the request a fresh operation ID (and this share, unless it names one), runs every job,
    // and returns the one reply it got.
    template <typename Request>
    DriveMessage ask(Request request, const std::string& peer = "peer-A") {
        // The request was taken by value, so stamping it leaves the caller's copy alone. The fresh
        // ID ensures that the lookup below finds only the reply to this request.
        request.operationID = DriveOperationID{nextID++};
        // Tests leave the first two fields as {} and have them filled in here. A share that was
        // named, such as foreignShare, is kept.
        if (request.shareID == UUID{})
            request.shareID = adapterShareID;
        adapter->handle(DriveMessage(request), peer);
        executor->runAll();
        const auto answers = replies.forID(request.operationID.rawValue);
        // This also catches a request that is answered twice. It is EXPECT rather than ASSERT
        // because GoogleTest's fatal checks can't be used in a function that returns a value.
        EXPECT_EQ(answers.size(), 1u) << "replies to one request";
        return answers.empty() ? DriveMessage(DriveError{}) : answers.front();
    }

    // The reply when it is of that kind; none otherwise.
    template <typename Result, typename Request>
    std::optional<Result> askAs(Request request, const std::string& peer = "peer-A") {
        const DriveMessage reply = ask(std::move(request), peer);
        if (const auto* result = reply.as<Result>())
            return *result;
        return std::nullopt;
    }

    // The same for a request already wrapped in a message.
    DriveMessage askMessage(const DriveMessage& message, const std::string& peer = "peer-A") {
        // Recovers the concrete request type from the variant, so a table of mixed requests can go
        // through ask() and get fresh IDs.
        return std::visit(
            [&](const auto& payload) -> DriveMessage {
                // The test is made at compile time: ask() assigns operationID and shareID, so it
                // must not be instantiated for payloads without those fields. Such a payload fails
                // the test at run time instead.
                if constexpr (
                    requires {
                        payload.shareID;
                        payload.operationID;
                        payload.generation;
                    } ||
                    requires {
                        payload.shareID;
                        payload.operationID;
                    })
                    return ask(payload, peer);
                ADD_FAILURE() << "not a request";
                return DriveMessage(DriveError{});
            },
            message.payload);
    }

    static void expectError(const DriveMessage& reply, Code code, const std::string& detail) {
        const auto* error = reply.as<DriveError>();
        // Returning here avoids reading through a null pointer when the reply is not an error.
        // ASSERT leaves only this helper, so the calling test carries on.
        ASSERT_TRUE(error) << "tag " << int(reply.tag());
        EXPECT_EQ(error->code, code);
        EXPECT_EQ(error->detail, detail);
    }

    uint64_t makeFile(const std::string& name, const std::string& content = "") {
        return testing::makeFile(*base, base->root(), name, content).id.rawValue;
    }
    // Opens the node; returns (handle ID, generation).
    std::pair<uint64_t, uint64_t> open(uint64_t node, uint8_t mode, const std::string& peer = "peer-A") {
        // The reply is kept in a local because result points into it.
        const DriveMessage reply = ask(DriveOpenRequest{{}, {}, node, mode}, peer);
        const auto* result = reply.as<DriveOpenResult>();
        EXPECT_NE(result, nullptr) << "open of node " << node << " mode " << int(mode);
        // A failed open gives {0, 0}. Handle IDs start at 1, so 0 can't be mistaken for one the
        // adapter issued.
        return result ? std::pair{result->handleID, result->generation} : std::pair<uint64_t, uint64_t>{0, 0};
    }

    // Null for the in-memory store. Declared before the stores so that it is destroyed after them,
    // since base may be a store made from this folder.
    std::unique_ptr<testing::ServedFolder> folder;
    std::shared_ptr<DriveStore> base;
    std::shared_ptr<HookedDriveStore> store;
    std::shared_ptr<ManualServingExecutor> executor = std::make_shared<ManualServingExecutor>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    RecordedReplies replies;
    std::shared_ptr<DriveStoreAdapter> adapter;
    // Feeds ask() alone. A test that calls handle() with its own numbers has to pick ones that
    // ask() won't reach, as with 500 further down.
    uint64_t nextID = 1;
};

TEST_P(DriveStoreAdapterTable, IssuesHandleIDsFromOneAndSpendsAnIDOnAFailedOpen) {
    const uint64_t node = makeFile("a.txt", "hello");
    EXPECT_EQ(open(node, 1), (std::pair<uint64_t, uint64_t>{1, 1}));
    // No such node exists, but the attempt still uses up handle ID 2, so the next successful open
    // gets 3.
    expectError(ask(DriveOpenRequest{{}, {}, 999'999, 1}), Code::notFound, "notFound");
    EXPECT_EQ(open(node, 1).first, 3u);
}

TEST_P(DriveStoreAdapterTable, CapsHandlesPerPeerNotPerAdapter) {
    uint64_t next = 100;
    // The hook hands out made-up store handles from 100 upwards, so hundreds of opens cost no real
    // file handles.
    store->openHook = [&next](DriveNodeID, DriveOpenMode) { return DriveHandleID{next++}; };
    const uint64_t node = makeFile("a.txt");
    for (int i = 0; i < 256; ++i)
        open(node, 1, "peer-A");
    expectError(ask(DriveOpenRequest{{}, {}, node, 1}, "peer-A"), Code::tooManyHandles, "tooManyHandles");
    // Peer A is full at 256 and its next open was refused, yet peer B still gets 256 of its own.
    // The adapter then holds 512 handles, which a limit on the total would have prevented.
    for (int i = 0; i < 256; ++i)
        open(node, 1, "peer-B");
    expectError(ask(DriveOpenRequest{{}, {}, node, 1}, "peer-B"), Code::tooManyHandles, "tooManyHandles");
}

// The mode byte is a set of flags: 1 reads, 2 writes, and 4 asks for attributes in write replies.
// So 6 is 4 + 2, a write handle that returns attributes, and 3 is 1 + 2, read and write without
// them. 4 alone asks for no access and is refused.
TEST_P(DriveStoreAdapterTable, ReadsTheModeByte) {
    const uint64_t node = makeFile("a.txt", "abc");
    expectError(ask(DriveOpenRequest{{}, {}, node, 4}), Code::invalidName, "invalidName");

    struct Case {
        uint8_t mode;
        DriveOpenMode storeMode;
        bool answersWithAttributes;
    };
    const Case cases[] = {{6, DriveOpenMode::write(), true}, {3, DriveOpenMode::readWrite(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        const auto [handle, generation] = open(node, c.mode);
        EXPECT_EQ(store->calls().openModes.back(), c.storeMode);
        // Four bytes written at offset 0 over the three of "abc" leave a file of size 4. The
        // second case writes the same text again, so the read at the end finds "xyz1" after either
        // one.
        const DriveMessage reply =
            ask(DriveWriteRequest{{}, {}, handle, generation, 0, testing::bytesOf("xyz1")});
        const auto* result = reply.as<DriveWriteResult>();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->bytesWritten, 4u);
        EXPECT_EQ(result->attributes.has_value(), c.answersWithAttributes);
        if (result->attributes) {
            EXPECT_EQ(result->attributes->size, 4u);
        }
    }
    // Read and postWriteAttributes: a read handle; the flag means nothing without write.
    const auto [handle, generation] = open(node, 5);
    EXPECT_EQ(store->calls().openModes.back(), DriveOpenMode::read());
    // Asking for 10 bytes of a 4-byte file returns the 4 that exist, not an error.
    const auto read = askAs<DriveReadResult>(DriveReadRequest{{}, {}, handle, generation, 0, 10});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, testing::bytesOf("xyz1"));
}

TEST_P(DriveStoreAdapterTable, RefusesChangesToAReadOnlyShareBeforeAnyOtherCheck) {
    const uint64_t node = makeFile("a.txt", "abc");
    // Replaces the adapter but keeps the store, so the file made above is still there to be read.
    adapter = makeAdapter(true);
    testsupport::TraceCapture trace;
    // The requests that would also fail another check show the order: 77 was never issued as a
    // handle and 2'000'000 bytes is over the write limit, yet the answer must be readOnly. Node 1
    // is the root folder. The open is refused because mode 3 includes writing.
    const DriveMessage requests[] = {
        DriveOpenRequest{{}, adapterShareID, node, 3},
        DriveWriteRequest{{}, adapterShareID, 77, 1, 0, Bytes(2'000'000, 1)},  // never issued, and too large
        DriveCreateFileRequest{{}, adapterShareID, 1, "b.txt"},
        DriveCreateDirectoryRequest{{}, adapterShareID, 1, "d"},
        DriveRemoveRequest{{}, adapterShareID, 1, "a.txt"},
        DriveRenameRequest{{}, adapterShareID, 1, "a.txt", 1, "c.txt"},
        DriveSetAttributesRequest{{}, adapterShareID, node, 0},
        DriveSetXattrRequest{{}, adapterShareID, node, "user.x", testing::bytesOf("v")},
        DriveRemoveXattrRequest{{}, adapterShareID, node, "user.x"},
    };
    // The count is taken after the setup, so any later growth would mean that a refused request
    // had reached the store.
    const size_t callsBefore = store->calls().names.size();
    for (const auto& request : requests) {
        SCOPED_TRACE(int(request.tag()));
        expectError(askMessage(request), Code::readOnly, "readOnly");
    }
    EXPECT_EQ(store->calls().names.size(), callsBefore) << "no store call for a refused change";
    EXPECT_TRUE(
        trace.has("drive: host adapter refused a mutation: share=6F1C2A4E (Projects) is serving read-only"));

    // Opening with mode 1 asks only to read, so a read-only share still allows it.
    const auto [handle, generation] = open(node, 1);
    const auto read = askAs<DriveReadResult>(DriveReadRequest{{}, {}, handle, generation, 0, 10});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, testing::bytesOf("abc"));
}

TEST_P(DriveStoreAdapterTable, CapsReadsAndWritesAtTheWireLimits) {
    const uint64_t node = makeFile("big.bin");
    const auto [handle, generation] = open(node, 3);
    // One byte over the limit refuses the whole write. Nothing is cut to fit, and the store never
    // sees it.
    expectError(ask(DriveWriteRequest{{}, {}, handle, generation, 0, Bytes(1'048'577, 7)}), Code::invalidName,
                "invalidName");
    EXPECT_TRUE(store->calls().writeSizes.empty());
    const auto written =
        askAs<DriveWriteResult>(DriveWriteRequest{{}, {}, handle, generation, 0, Bytes(1'048'576, 7)});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->bytesWritten, 1'048'576u);

    // An oversized read is treated differently from a write: the length is lowered to 1'048'576
    // and the read goes ahead.
    const auto read = askAs<DriveReadResult>(DriveReadRequest{{}, {}, handle, generation, 0, 4'194'304});
    ASSERT_TRUE(read);
    EXPECT_EQ(store->calls().readLengths.back(), 1'048'576);
    EXPECT_EQ(read->data, Bytes(1'048'576, 7));
    // With the offset at the top of the 64-bit range, adding the length of 1 would wrap round to
    // 0. The request is refused as invalid.
    expectError(ask(DriveReadRequest{{}, {}, handle, generation, std::numeric_limits<uint64_t>::max(), 1}),
                Code::invalidName, "invalidName");
}

// A request for a share or a handle this Mac never gave the peer is refused and changes nothing.
TEST_P(DriveStoreAdapterTable, RefusesWhatWasNeverGivenToThePeer) {
    const uint64_t node = makeFile("a.txt", "abc");
    const auto [handle, generation] = open(node, 3, "peer-A");
    // Node and handle are real wherever a request names them, so the foreign share alone causes
    // the refusal. The answer is notFound even for requests that carry a handle, and the unchanged
    // call count shows that the share is checked before the store is touched.
    const DriveMessage foreign[] = {
        DriveEnumerateRequest{{}, foreignShare, 1, 0, 10},
        DriveStatRequest{{}, foreignShare, node},
        DriveOpenRequest{{}, foreignShare, node, 1},
        DriveCloseRequest{{}, foreignShare, handle, generation},
        DriveReadRequest{{}, foreignShare, handle, generation, 0, 1},
        DriveWriteRequest{{}, foreignShare, handle, generation, 0, testing::bytesOf("x")},
        DriveCreateFileRequest{{}, foreignShare, 1, "b"},
        DriveCreateDirectoryRequest{{}, foreignShare, 1, "d"},
        DriveRemoveRequest{{}, foreignShare, 1, "a.txt"},
        DriveRenameRequest{{}, foreignShare, 1, "a.txt", 1, "c"},
        DriveSetAttributesRequest{{}, foreignShare, node, 0},
        DriveListXattrRequest{{}, foreignShare, node},
        DriveReadXattrRequest{{}, foreignShare, node, "user.x"},
        DriveSetXattrRequest{{}, foreignShare, node, "user.x", {}},
        DriveRemoveXattrRequest{{}, foreignShare, node, "user.x"},
    };
    const size_t callsBefore = store->calls().names.size();
    for (const auto& request : foreign) {
        SCOPED_TRACE(int(request.tag()));
        expectError(askMessage(request, "peer-A"), Code::notFound, "notFound");
    }
    EXPECT_EQ(store->calls().names.size(), callsBefore);

    // Another peer naming peer A's handle, and peer A naming it under another generation.
    const DriveMessage stale[] = {
        DriveReadRequest{{}, adapterShareID, handle, generation, 0, 1},
        DriveWriteRequest{{}, adapterShareID, handle, generation, 0, testing::bytesOf("x")},
        DriveCloseRequest{{}, adapterShareID, handle, generation},
    };
    // The handle is open, but only for peer A. Peer B gets staleHandle, the same answer as for a
    // wrong generation or a closed handle.
    for (const auto& request : stale)
        expectError(askMessage(request, "peer-B"), Code::staleHandle, "staleHandle");
    expectError(ask(DriveReadRequest{{}, {}, handle, generation + 1, 0, 1}, "peer-A"), Code::staleHandle,
                "staleHandle");
    expectError(ask(DriveCloseRequest{{}, {}, handle, generation + 1}, "peer-A"), Code::staleHandle,
                "staleHandle");
    // The refused closes, from peer B and under the wrong generation, must not have closed peer
    // A's handle.
    const auto read = askAs<DriveReadResult>(DriveReadRequest{{}, {}, handle, generation, 0, 3}, "peer-A");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->data, testing::bytesOf("abc"));
    EXPECT_TRUE(askAs<DriveCloseResult>(DriveCloseRequest{{}, {}, handle, generation}, "peer-A"));
    // Closing works once. The handle is then forgotten, and a repeated close is stale instead of
    // being quietly accepted.
    expectError(ask(DriveCloseRequest{{}, {}, handle, generation}, "peer-A"), Code::staleHandle,
                "staleHandle");
}

TEST_P(DriveStoreAdapterTable, KeepsIssuedHandlesOnTheirGeneration) {
    const uint64_t node = makeFile("a.txt", "abc");
    const auto first = open(node, 1);
    // Only handles opened from now on carry generation 5. The first one keeps 1 and stays usable.
    adapter->setAdapterGeneration(5);
    const auto second = open(node, 1);
    EXPECT_EQ(second.second, 5u);
    EXPECT_TRUE(askAs<DriveReadResult>(DriveReadRequest{{}, {}, first.first, 1, 0, 1}));
    // The generation is compared with the one the handle was issued under, so the adapter's
    // current number is wrong for the older handle.
    expectError(ask(DriveReadRequest{{}, {}, first.first, 5, 0, 1}), Code::staleHandle, "staleHandle");
    EXPECT_TRUE(askAs<DriveReadResult>(DriveReadRequest{{}, {}, second.first, 5, 0, 1}));
}

TEST_P(DriveStoreAdapterTable, AnswersAnythingButAStoreErrorAsInternal) {
    const uint64_t node = makeFile("a.txt");
    const auto [handle, generation] = open(node, 3);
    // The store is made to claim 5 or -1 bytes written for a 4-byte request. Neither can be true,
    // so the adapter reports an internal error instead of passing the count on.
    for (const int64_t impossible : {int64_t{5}, int64_t{-1}}) {
        store->writeCount = impossible;
        expectError(ask(DriveWriteRequest{{}, {}, handle, generation, 0, testing::bytesOf("abcd")}),
                    Code::internalError, "internal");
    }
    store->writeCount.reset();
    // Throws something that is not a DriveStoreError from inside the store call. The adapter has
    // to catch it within the job and answer with the plain detail "internal"; the text of the
    // exception does not reach the peer.
    store->gate = [](const std::string& operation) {
        if (operation == "attributes")
            throw std::runtime_error("disk on fire");
    };
    expectError(ask(DriveStatRequest{{}, {}, node}), Code::internalError, "internal");
}

TEST_P(DriveStoreAdapterTable, BoundsExtendedAttributeReplies) {
    const uint64_t node = makeFile("a.txt");
    store->listXattrHook = [](DriveNodeID) {
        std::vector<std::string> names;
        for (int i = 0; i < 600; ++i)
            names.push_back("user.n" + std::to_string(i));
        return names;
    };
    const auto list = askAs<DriveListXattrResult>(DriveListXattrRequest{{}, {}, node});
    ASSERT_TRUE(list);
    // Of the 600 names, user.n0 to user.n511 are returned in their order. The list is cut short
    // without an error.
    ASSERT_EQ(list->names.size(), 512u);
    EXPECT_EQ(list->names.back(), "user.n511");

    size_t valueSize = 131'073;
    // Captures valueSize by reference, so changing the variable below changes what the same hook
    // returns.
    store->readXattrHook = [&valueSize](std::string_view, DriveNodeID) { return Bytes(valueSize, 3); };
    // Unlike the list of names, a value that is too long is refused whole. The limit is 131'072
    // bytes, and one byte more is unsupported.
    expectError(ask(DriveReadXattrRequest{{}, {}, node, "user.big"}), Code::unsupported, "unsupported");
    valueSize = 131'072;
    const auto value = askAs<DriveReadXattrResult>(DriveReadXattrRequest{{}, {}, node, "user.big"});
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value.size(), 131'072u);
}

TEST_P(DriveStoreAdapterTable, KeepsWireCursorsUntilTheyAreEvicted) {
    for (const char* name : {"a", "b", "c"})
        makeFile(name);
    // With a, b and c this makes four entries in the root, the number the full listing below
    // expects.
    const uint64_t sub = base->createDirectory("sub", base->root()).id.rawValue;

    // Cursor 0 starts at the beginning. A page of one entry out of four leaves more to list, so
    // the reply must carry a cursor.
    const auto first = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, 0, 1});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->cursor.has_value());
    EXPECT_EQ(first->entries.size(), 1u);
    const uint64_t cursor = *first->cursor;

    const auto again = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, cursor, 1});
    const auto repeat = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, cursor, 1});
    ASSERT_TRUE(again && repeat);
    EXPECT_EQ(again->entries, repeat->entries) << "a reused cursor lists the same page again";
    EXPECT_NE(again->entries, first->entries);
    // A cursor belongs to the folder it was issued for. The root's cursor is refused for sub, just
    // like a number that was never issued.
    expectError(ask(DriveEnumerateRequest{{}, {}, sub, cursor, 1}), Code::staleCursor, "staleCursor");
    expectError(ask(DriveEnumerateRequest{{}, {}, 1, 987'654, 1}), Code::staleCursor, "staleCursor");

    const auto whole = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, 0, 1000});
    ASSERT_TRUE(whole);
    // The request for 1000 entries reaches the store as 512. All four fit on that page, so no
    // cursor comes back.
    EXPECT_EQ(store->calls().enumerateLimits.back(), 512);
    EXPECT_FALSE(whole->cursor.has_value());
    EXPECT_EQ(whole->entries.size(), 4u);

    // A store cursor handed out again, by either peer's listing, keeps its wire number and keeps it found:
    // the folder's store names a position by the same cursor each time, the in-memory store does not.
    const bool positional = GetParam().localFolder;
    // 1100 listings are more than the 1024 cursors the adapter keeps. The in-memory store gives a
    // new cursor each time, so the first one is pushed out; the folder's store repeats one
    // position, so it stays. Alternating the peers shows that both draw on the same set.
    for (int i = 0; i < 1100; ++i) {
        const auto listed = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, 0, 1},
                                                        i % 2 ? "peer-A" : "peer-B");
        ASSERT_TRUE(listed && listed->cursor);
        if (positional) {
            ASSERT_EQ(*listed->cursor, cursor);
        }
    }
    if (!positional) {
        expectError(ask(DriveEnumerateRequest{{}, {}, 1, cursor, 1}), Code::staleCursor, "staleCursor");
        return;
    }
    EXPECT_TRUE(askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, cursor, 1}));

    // 1024 other positions push it out.
    for (int i = 0; i < 1025; ++i)
        makeFile("many-" + std::to_string(i));
    std::optional<uint64_t> at = cursor;
    for (int page = 0; page < 1024 && at; ++page) {
        const auto listed = askAs<DriveEnumerateResult>(DriveEnumerateRequest{{}, {}, 1, *at, 1});
        ASSERT_TRUE(listed);
        at = listed->cursor;
    }
    expectError(ask(DriveEnumerateRequest{{}, {}, 1, cursor, 1}), Code::staleCursor, "staleCursor");
}

TEST_P(DriveStoreAdapterTable, ServesAndIgnoresByKind) {
    const uint64_t node = makeFile("a.txt", "abc");
    const auto stat = askAs<DriveStatResult>(DriveStatRequest{{}, {}, node});
    ASSERT_TRUE(stat);
    // The reply names the share the request was for, here the one that ask() filled in.
    EXPECT_EQ(stat->shareID, adapterShareID);
    EXPECT_EQ(stat->attributes.size, 3u);
    const auto created = askAs<DriveCreateFileResult>(DriveCreateFileRequest{{}, {}, 1, "new.txt"});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->entry.name, "new.txt");
    EXPECT_TRUE(askAs<DriveRenameResult>(DriveRenameRequest{{}, {}, 1, "new.txt", 1, "renamed.txt"}));
    // Looks on base directly, past the adapter, to confirm that the rename took effect in the
    // store.
    EXPECT_NO_THROW(base->lookup("renamed.txt", base->root()));
    // Sets the size to 1, which cuts the three bytes of "abc" down to one.
    const auto changed = askAs<DriveSetAttributesResult>(DriveSetAttributesRequest{{}, {}, node, 1});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->attributes.size, 1u);
    EXPECT_TRUE(askAs<DriveRemoveResult>(DriveRemoveRequest{{}, {}, 1, "renamed.txt"}));

    // These are manifest traffic, an error and results, none of them a request to a share. They
    // must be dropped without a job or a reply, even where they carry an operation ID.
    const DriveMessage ignored[] = {
        DriveManifestRequest{0}, DriveManifest{}, DriveError{DriveOperationID{900}, Code::notFound, "x"},
        DriveStatResult{DriveOperationID{901}, adapterShareID, {}}, DriveCloseResult{DriveOperationID{902}}};
    const size_t before = replies.count();
    for (const auto& message : ignored)
        adapter->handle(message, "peer-A");
    EXPECT_EQ(executor->pending(), 0u);
    EXPECT_EQ(replies.count(), before);
}

// MARK: admission and invalidation

TEST_P(DriveStoreAdapterTable, RefusesThe17thRequestInFlightOfOnePeerAtOnce) {
    const uint64_t node = makeFile("a.txt");
    // handle() is called without running the executor, so these sixteen stay in flight and fill
    // peer A's allowance.
    for (uint64_t id = 1; id <= 16; ++id)
        adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{id}, adapterShareID, node}), "peer-A");
    adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{17}, adapterShareID, node}), "peer-A");
    // The refusal arrives before any job has run: it is sent from within handle() and takes no
    // place in the queue.
    ASSERT_EQ(replies.forID(17).size(), 1u);
    expectError(replies.forID(17).front(), Code::hostBusy, "too many in flight");
    adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{18}, adapterShareID, node}), "peer-B");
    // Sixteen jobs of peer A plus one of peer B. The refused request is not among them.
    EXPECT_EQ(executor->pending(), 17u) << "the other peer was admitted";
    executor->runAt(0);  // one of peer A's finishes: its slot is free again
    adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{19}, adapterShareID, node}), "peer-A");
    // Silence means the request was admitted, since a refusal would have been answered already.
    EXPECT_TRUE(replies.forID(19).empty());
    executor->runAll();
    // IDs 1 to 19 have one reply each, counting the refusal of 17.
    EXPECT_EQ(replies.count(), 19u);
}

TEST_P(DriveStoreAdapterTable, InvalidationGoesOfflineAndComesBackWithIDsContinuing) {
    const uint64_t node = makeFile("a.txt", "abc");
    const auto [handle, generation] = open(node, 1);
    const auto second = open(node, 3);
    // An invalidation with the offline kind does two things: it drops every issued handle, whose
    // store handles are then closed by a job on the executor, and it makes the adapter refuse
    // later requests.
    adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::offline));
    executor->runAll();  // the background close
    const auto closed = store->calls().closed;
    EXPECT_EQ(closed.size(), 2u);

    adapter->handle(DriveMessage(DriveStatRequest{DriveOperationID{500}, adapterShareID, node}), "peer-A");
    // While offline the adapter answers at once and queues nothing, so the store is not asked.
    EXPECT_EQ(executor->pending(), 0u);
    ASSERT_EQ(replies.forID(500).size(), 1u);
    expectError(replies.forID(500).front(), Code::offline, "offline");

    // A kind other than offline puts the adapter back in service. The handles from before stay
    // invalid, so a peer has to open its files again.
    adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::unsupported));
    expectError(ask(DriveReadRequest{{}, {}, handle, generation, 0, 1}), Code::staleHandle, "staleHandle");
    // The earlier opens took IDs 1 and 2, so this one gets 3. Because numbering goes on across an
    // invalidation, an old handle ID can't come to mean a newly opened file.
    EXPECT_EQ(open(node, 1).first, second.first + 1);
}

TEST_P(DriveStoreAdapterTable, AnOpenOvertakenByAnInvalidationClosesItsHandle) {
    const uint64_t node = makeFile("a.txt");
    std::optional<DriveHandleID> opened;
    // The hook runs after the store has opened the file but before the adapter has answered, which
    // is the gap this test is about. It uses the unsupported kind so that the adapter stays in
    // service for the last check.
    store->afterOpen = [&](DriveHandleID handle) {
        opened = handle;
        adapter->invalidateAll(DriveStoreError(DriveStoreError::Kind::unsupported));
    };
    expectError(ask(DriveOpenRequest{{}, {}, node, 1}), Code::staleHandle, "staleHandle");
    ASSERT_TRUE(opened.has_value());
    const auto closed = store->calls().closed;
    // The peer never learns of this handle and so could never close it. The adapter must do that
    // itself, or the store would keep it open.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.front(), *opened);
    // Without this the next open would be invalidated in the same way.
    store->afterOpen = nullptr;
    // The open that was overtaken had already used up ID 1.
    EXPECT_EQ(open(node, 1).first, 2u) << "the adapter serves on with the next ID";
}

// The names become part of the test names, so GoogleTest requires them to be unique and made of
// letters, digits or underscores. A new store kind has to follow that rule.
INSTANTIATE_TEST_SUITE_P(Stores, DriveStoreAdapterTable,
                         ::testing::Values(StoreKind{"InMemory", false}, StoreKind{"LocalFolder", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ferrovel
