#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::words;

Bytes fragment(uint32_t length, bool last, uint8_t fill = 0xAA) {
    return concat({words({(last ? 0x8000'0000u : 0u) | length}), Bytes(length, fill)});
}

using RecordStreamError = RPCRecordStreamError;

TEST(RPCRecordStreamCodec, AssemblesRecordsAcrossChunksAndFragments) {
    RPCRecordStream stream;
    // A header split over three chunks, then its data.
    const Bytes header = words({0x8000'0003});
    EXPECT_TRUE(stream.append(ByteView(header).first(1)).empty());
    EXPECT_TRUE(stream.hasPartialRecord());
    EXPECT_TRUE(stream.append(ByteView(header).subspan(1, 2)).empty());
    EXPECT_TRUE(stream.append(ByteView(header).subspan(3)).empty());
    EXPECT_EQ(bytesOf(stream.append(Bytes{1, 2, 3})), std::vector<Bytes>{(Bytes{1, 2, 3})});
    EXPECT_FALSE(stream.hasPartialRecord());

    // Fragments of 3, 0 and 5 bytes are one record; an empty last fragment alone is an empty record.
    const Bytes many =
        concat({fragment(3, false, 1), fragment(0, false), fragment(5, true, 2), words({0x8000'0000})});
    EXPECT_EQ(bytesOf(stream.append(many)), (std::vector<Bytes>{Bytes{1, 1, 1, 2, 2, 2, 2, 2}, Bytes{}}));

    // A record whose data is cut off stays pending.
    const Bytes partial = fragment(6, true);
    EXPECT_TRUE(stream.append(ByteView(partial).first(7)).empty());
    EXPECT_EQ(stream.pendingByteCount(), 3);
    EXPECT_EQ(stream.append(ByteView(partial).subspan(7)).size(), 1u);
}

// A header declaring 16 MiB gets room for what arrives, not for what it declares; the room grows as
// the bytes come, through either path, and the record comes out whole.
TEST(RPCRecordStreamCodec, RoomGrowsWithTheBytesThatArrive) {
    constexpr uint32_t declared = 16'777'216 - 8;
    RPCRecordStream stream;
    EXPECT_TRUE(stream.append(words({0x8000'0000u | declared})).empty());
    EXPECT_LE(stream.fragmentRoom().size(), RPCRecordStream::initialRoomBytes);
    Bytes expected(declared);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    size_t at = 0;
    std::optional<HeldBytes> record;
    for (int turn = 0; !record && at < expected.size(); ++turn) {
        const std::span<uint8_t> room = stream.fragmentRoom();
        ASSERT_FALSE(room.empty());
        // Room is never more than what has arrived, once past the first.
        EXPECT_LE(room.size(), std::max(at, RPCRecordStream::initialRoomBytes));
        if (turn % 3 == 2) {
            const size_t n = std::min<size_t>(100'000, expected.size() - at);
            auto records = stream.append(ByteView(expected).subspan(at, n));
            at += n;
            if (!records.empty())
                record = std::move(records.front());
            continue;
        }
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
        at += room.size();
        record = stream.fill(room.size());
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(at, expected.size());
    EXPECT_TRUE(std::equal(record->view.begin(), record->view.end(), expected.begin(), expected.end()));
}

// A reader that knows how much of a fragment has arrived gets room for all of it in one step, and
// never room for more than arrived (beyond the first room): a stalled 16 MiB call holds what came.
TEST(RPCRecordStreamCodec, RoomIsMadeForWhatHasArrivedInOneStep) {
    constexpr uint32_t large = 1'048'576 + 200;
    struct Case {
        const char* what;
        uint32_t declared;
        size_t firstFill;  // bytes read into the first room before the rest is known to be there
        size_t arrived;    // then waiting in the socket
        size_t room;       // the room offered for them
    };
    for (const Case& c : {
             Case{"a whole call, before any room", large, 0, large, large},
             Case{"the rest of a call after part of it", large, 1'000, large - 1'000, large - 1'000},
             Case{"more than the fragment: its end", large, 0, 3 * large, large},
             Case{"a stalled declaration", 16'777'216 - 8, 0, 100'000, RPCRecordStream::initialRoomBytes},
             Case{"nothing said to be there", large, 0, 0, RPCRecordStream::initialRoomBytes},
         }) {
        RPCRecordStream stream;
        EXPECT_TRUE(stream.append(words({0x8000'0000u | c.declared})).empty()) << c.what;
        Bytes expected(c.declared);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<uint8_t>(i * 11 + i / 1'000);
        size_t at = 0;
        if (c.firstFill > 0) {
            const std::span<uint8_t> first = stream.fragmentRoom();
            std::copy_n(expected.begin(), c.firstFill, first.begin());
            EXPECT_FALSE(stream.fill(c.firstFill)) << c.what;
            at = c.firstFill;
        }
        const std::span<uint8_t> room = stream.fragmentRoom(c.arrived);
        EXPECT_EQ(room.size(), c.room) << c.what;
        if (c.room + at != c.declared)
            continue;
        std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(at), room.size(), room.begin());
        const std::optional<HeldBytes> record = stream.fill(room.size());
        ASSERT_TRUE(record) << c.what;
        EXPECT_TRUE(std::equal(record->view.begin(), record->view.end(), expected.begin(), expected.end())) << c.what;
    }
}

TEST(RPCRecordStreamCodec, ReadsTheRestOfAFragmentStraightIntoItsRecord) {
    RPCRecordStream stream;
    EXPECT_TRUE(stream.fragmentRoom().empty());
    EXPECT_EQ(stream.currentFragmentBytes(), 0);
    auto put = [](std::span<uint8_t> room, Bytes bytes) { std::copy(bytes.begin(), bytes.end(), room.begin()); };

    // A first fragment of 6 whose header came with 2 of its bytes: the other 4 have room in the record.
    EXPECT_TRUE(stream.append(concat({words({6}), Bytes{1, 2}})).empty());
    EXPECT_EQ(stream.fragmentRoom().size(), 4u);
    EXPECT_EQ(stream.currentFragmentBytes(), 6);
    put(stream.fragmentRoom(), {3, 4});
    EXPECT_EQ(stream.fill(2), std::nullopt);
    EXPECT_EQ(stream.fragmentRoom().size(), 2u);
    EXPECT_THROW(stream.fill(3), std::out_of_range);
    put(stream.fragmentRoom(), {5, 6});
    EXPECT_EQ(stream.fill(2), std::nullopt);
    // Its header is due next: no room, and the length read last stays.
    EXPECT_TRUE(stream.fragmentRoom().empty());
    EXPECT_TRUE(stream.hasPartialRecord());
    EXPECT_EQ(stream.currentFragmentBytes(), 6);
    EXPECT_THROW(stream.fill(1), std::out_of_range);

    // The last fragment, filled whole: the record is the buffer it was read into.
    EXPECT_TRUE(stream.append(words({0x8000'0003})).empty());
    const std::span<uint8_t> room = stream.fragmentRoom();
    ASSERT_EQ(room.size(), 3u);
    put(room, {7, 8, 9});
    const std::optional<HeldBytes> record = stream.fill(3);
    ASSERT_TRUE(record);
    EXPECT_EQ(bytesOf(*record), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(record->view.data() + 6, room.data());
    EXPECT_FALSE(stream.hasPartialRecord());
    EXPECT_EQ(stream.pendingByteCount(), 0);
}

// Reads a record of `length` bytes of `fill` the way the connection does: the header, then the rest
// straight into the room the stream offers.
std::optional<HeldBytes> readLarge(RPCRecordStream& stream, uint32_t length, uint8_t fill) {
    EXPECT_TRUE(stream.append(words({0x8000'0000u | length})).empty());
    std::optional<HeldBytes> record;
    for (size_t at = 0; !record && at < length;) {
        const std::span<uint8_t> room = stream.fragmentRoom();
        if (room.empty())
            break;
        std::fill(room.begin(), room.end(), fill);
        at += room.size();
        record = stream.fill(room.size());
    }
    return record;
}

// A large record's buffer is read into again once the record is let go, wherever it was let go, and
// with its bytes intact for as long as it is held; what is kept stays within its bounds.
TEST(RPCRecordStreamCodec, ReusesTheBufferOfALargeRecordOnceItIsLetGo) {
    constexpr uint32_t large = 1'048'576 + 200;
    RPCRecordStream stream;
    std::optional<HeldBytes> first = readLarge(stream, large, 1);
    ASSERT_TRUE(first);
    const uint8_t* firstBuffer = first->view.data();
    // The buffers it grew out of are kept (from 256 KiB up), and then its own.
    const size_t grownOutOf = stream.keptBufferCount();
    EXPECT_GE(grownOutOf, 2u);
    first.reset();
    EXPECT_EQ(stream.keptBufferCount(), grownOutOf + 1);

    // The next large record goes into that buffer, whole, with no growing.
    EXPECT_TRUE(stream.append(words({0x8000'0000u | large})).empty());
    EXPECT_EQ(stream.fragmentRoom().size(), large);
    EXPECT_EQ(stream.fragmentRoom().data(), firstBuffer);
    std::fill(stream.fragmentRoom().begin(), stream.fragmentRoom().end(), 2);
    std::optional<HeldBytes> second = stream.fill(large);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->view.data(), firstBuffer);

    // While it is held, the one after goes elsewhere and leaves the held bytes as they were.
    std::optional<HeldBytes> third = readLarge(stream, large, 3);
    ASSERT_TRUE(third);
    EXPECT_NE(third->view.data(), firstBuffer);
    EXPECT_TRUE(std::all_of(second->view.begin(), second->view.end(), [](uint8_t b) { return b == 2; }));
    EXPECT_TRUE(std::all_of(third->view.begin(), third->view.end(), [](uint8_t b) { return b == 3; }));

    // Let go on another thread; a small record never takes a kept buffer.
    std::thread([held = std::move(*second)]() mutable { held = {}; }).join();
    second.reset();
    const size_t kept = stream.keptBufferCount();
    EXPECT_EQ(bytesOf(stream.append(fragment(100, true, 4))), std::vector<Bytes>{Bytes(100, 4)});
    EXPECT_EQ(stream.keptBufferCount(), kept);

    // Many large records let go at once: no more kept than the bounds allow.
    std::vector<HeldBytes> held;
    for (size_t i = 0; i < RPCRecordStream::keptBuffers + 4; ++i) {
        std::optional<HeldBytes> record = readLarge(stream, large, 5);
        ASSERT_TRUE(record);
        held.push_back(std::move(*record));
    }
    held.clear();
    EXPECT_LE(stream.keptBufferCount(), RPCRecordStream::keptBuffers);
    EXPECT_LE(stream.keptBufferBytes(), static_cast<size_t>(RPCRecordStream::defaultMaximumRecordBytes));

    // A record held past its stream's end stays readable and is freed when let go.
    std::optional<HeldBytes> outliving;
    {
        RPCRecordStream brief(4'194'304);
        outliving = readLarge(brief, large, 6);
        std::vector<HeldBytes> more;
        for (int i = 0; i < 8; ++i)
            more.push_back(*readLarge(brief, large, 7));
        more.clear();
        EXPECT_LE(brief.keptBufferBytes(), 4'194'304u);
    }
    ASSERT_TRUE(outliving);
    EXPECT_TRUE(std::all_of(outliving->view.begin(), outliving->view.end(), [](uint8_t b) { return b == 6; }));
    outliving.reset();
    third.reset();

    // A kept buffer more than twice a record's size is left for a larger record: a record may be
    // held long, and then holds at most about twice its bytes. A record read into a kept buffer is
    // offered its whole length at once; one that is not grows from a first room of 256 KiB.
    RPCRecordStream sized;
    std::optional<HeldBytes> bigRecord = readLarge(sized, 4 * large, 8);
    ASSERT_TRUE(bigRecord);
    bigRecord.reset();
    // Kept now: the buffers it grew out of (256 KiB to 4 MiB) and its own. Each record below is held,
    // so its buffer is not kept again meanwhile.
    std::vector<HeldBytes> holding;
    struct Case {
        const char* what;
        uint32_t length;
        bool wholeAtOnce;
    };
    for (const Case& c : {Case{"into the 2 MiB buffer", large, true},
                          Case{"none left within twice its size", large, false},
                          Case{"into a 4 MiB buffer", 2 * large, true}}) {
        EXPECT_TRUE(sized.append(words({0x8000'0000u | c.length})).empty());
        EXPECT_EQ(sized.fragmentRoom().size() == c.length, c.wholeAtOnce) << c.what;
        std::optional<HeldBytes> record;
        while (!record && sized.fragmentBytesDue() > 0)
            record = sized.fill(sized.fragmentRoom().size());
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(record->size(), c.length) << c.what;
        holding.push_back(std::move(*record));
    }
}

TEST(RPCRecordStreamCodec, RefusesOversizedRecordsAtTheHeaderAndStaysPoisoned) {
    struct Case {
        const char* what;
        int64_t maximumRecordBytes;
        int64_t maximumRecordsPerChunk;
        Bytes chunk;
        RecordStreamError expected;
    };
    const Case cases[] = {
        {"second fragment makes it too long", 16, 8, concat({fragment(10, false), words({0x8000'0007})}),
         RecordStreamError::recordTooLarge(17, 16)},
        {"one huge fragment header", RPCRecordStream::defaultMaximumRecordBytes, 8, words({0x7FFF'FFFF}),
         RecordStreamError::recordTooLarge(2'147'483'647, 16'777'216)},
        {"three records where two are allowed", 64, 2,
         concat({fragment(1, true), fragment(1, true), fragment(1, true)}),
         RecordStreamError::tooManyRecordsInOneChunk(2)},
        {"clamped limits refuse any data", -5, 0, fragment(1, true), RecordStreamError::recordTooLarge(1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RPCRecordStream stream(c.maximumRecordBytes, c.maximumRecordsPerChunk);
        EXPECT_THROWN(stream.append(c.chunk), RecordStreamError,
                      [&](const RecordStreamError& e) { EXPECT_EQ(e, c.expected); });
        EXPECT_TRUE(stream.isPoisoned());
        EXPECT_FALSE(stream.hasPartialRecord());
        EXPECT_THROWN(stream.append(words({0x8000'0000})), RecordStreamError,
                      [](const RecordStreamError& e) { EXPECT_EQ(e, RecordStreamError::streamPoisoned()); });
    }
    RPCRecordStream clamped(-5, 0);
    EXPECT_EQ(bytesOf(clamped.append(words({0x8000'0000}))), std::vector<Bytes>{Bytes{}});
}

TEST(RPCRecordStreamCodec, FramesEachReplyAsOneLastFragment) {
    EXPECT_EQ(RPCRecordStream::frame(Bytes{}), words({0x8000'0000}));
    EXPECT_EQ(RPCRecordStream::frame(Bytes{1, 2, 3, 4, 5}),
              concat({words({0x8000'0005}), Bytes{1, 2, 3, 4, 5}}));
}

}  // namespace
}  // namespace ferrovel
