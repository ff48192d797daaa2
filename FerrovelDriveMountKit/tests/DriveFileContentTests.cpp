#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "FerrovelDriveMountKit/Store/DriveFileContent.h"
#include "FerrovelDriveMountKit/Store/InMemoryDriveStore.h"

namespace ferrovel {
namespace {

constexpr uint64_t piece = DriveFileContent::pieceBytes;

Bytes joined(const std::vector<HeldBytes>& parts) {
    Bytes out;
    for (const HeldBytes& part : parts)
        out.insert(out.end(), part.view.begin(), part.view.end());
    return out;
}

Bytes slice(const Bytes& bytes, uint64_t offset, uint64_t count) {
    if (offset >= bytes.size())
        return {};
    const uint64_t end = offset + std::min<uint64_t>(count, bytes.size() - offset);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

// Random writes, truncations and growths around piece boundaries, checked against one flat buffer
// after every step, while lends taken along the way are held: each must keep the bytes it had when
// it was lent, and the content must read as the flat buffer whatever is held. Half the writes hand
// over held bytes, which the content may keep as its pieces: the caller's buffer must never change
// under later writes, and the pieces it replaces are given back.
TEST(DriveFileContentFuzz, LentBytesNeverChangeAndTheContentFollowsEveryChange) {
    std::mt19937_64 random(126);
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
    // Offsets cluster round the first three piece boundaries, where the pieces split and join.
    auto position = [&] { return below(4) * piece + below(64) - 32 + (below(4) == 0 ? below(piece) : 0); };
    DriveFileContent content;
    Bytes oracle;
    struct Held {
        std::vector<HeldBytes> parts;
        Bytes expected;
    };
    std::vector<Held> held;
    for (int step = 0; step < 200; ++step) {
        switch (below(4)) {
            case 0: {  // write, possibly past the end
                // A fifth of the writes append, starting where the content ends.
                const uint64_t at = below(5) == 0 ? oracle.size() : std::min<uint64_t>(position(), 3 * piece + 64);
                Bytes data(below(3) == 0 ? below(3 * piece) : below(5'000));
                for (uint8_t& b : data)
                    b = static_cast<uint8_t>(below(256));
                if (below(2) == 0) {
                    content.write(at, data);
                } else {
                    HeldBytes given = HeldBytes::own(data);
                    std::vector<std::shared_ptr<const void>> released;
                    content.write(at, given, released);
                    held.push_back(Held{{std::move(given)}, data});
                }
                if (at + data.size() > oracle.size() && !data.empty())
                    oracle.resize(at + data.size());
                std::copy(data.begin(), data.end(), oracle.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            }
            case 1: {  // truncate or grow
                const uint64_t size = below(8) == 0 ? 0 : std::min<uint64_t>(position(), 3 * piece + 64);
                content.resize(size);
                oracle.resize(size);
                break;
            }
            default: {  // lend a range and hold it
                const uint64_t at = position();
                const uint64_t count = below(4) == 0 ? below(2 * piece) : below(20'000);
                Held h{content.lend(at, count), slice(oracle, at, count)};
                for (const HeldBytes& part : h.parts)
                    EXPECT_LE(part.size(), piece);
                held.push_back(std::move(h));
                if (held.size() > 4)
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(below(held.size())));
                break;
            }
        }
        ASSERT_EQ(content.size(), oracle.size()) << "step " << step;
        ASSERT_EQ(content.copy(0, content.size()), oracle) << "step " << step;
        for (const Held& h : held)
            ASSERT_EQ(joined(h.parts), h.expected) << "step " << step;
    }
    // A copy of the content shares nothing with it.
    DriveFileContent copied = content;
    const Bytes before = oracle;
    content.write(0, Bytes(std::min<uint64_t>(oracle.size(), 10), 0xAB));
    EXPECT_EQ(copied.copy(0, copied.size()), before);
}

// A held write keeps the full pieces it overwrites whole as the caller's own bytes (a lend of one
// points into the caller's buffer), those that grow the content too, and hands back the pieces they
// replace; the bytes around them are copied.
TEST(DriveFileContentFuzz, AHeldWriteKeepsTheWholePiecesItCovers) {
    struct Case {
        const char* name;
        uint64_t offset, size;
        bool holder;
        std::vector<uint64_t> kept;  // the pieces that are the caller's bytes afterwards
        size_t released;
    };
    for (const Case& c : {
             Case{"one aligned piece", 0, piece, true, {0}, 1},
             Case{"a piece and a byte", 1, piece, true, {}, 0},
             Case{"across the last, partial piece", piece - 5, 2 * piece + 10, true, {1, 2}, 2},
             Case{"two full pieces", 0, 2 * piece, true, {0, 1}, 2},
             Case{"past the end", 4 * piece, piece + 3, true, {4}, 0},
             Case{"past the end, not from a piece's start", 4 * piece + 1, piece + 3, true, {}, 0},
             Case{"from the last piece's start", 2 * piece, 2 * piece, true, {2, 3}, 1},
             Case{"nothing holds the bytes", 0, 2 * piece, false, {}, 0},
         }) {
        DriveFileContent content;
        Bytes oracle(2 * piece + 10, 0x11);
        content.write(0, oracle);
        Bytes data(c.size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        const Bytes unchanged = data;
        const HeldBytes given = c.holder ? HeldBytes::own(data) : HeldBytes{nullptr, ByteView(data)};
        std::vector<std::shared_ptr<const void>> released;
        content.write(c.offset, given, released);
        if (oracle.size() < c.offset + c.size)
            oracle.resize(c.offset + c.size, 0);
        std::copy(data.begin(), data.end(), oracle.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(content.copy(0, content.size()), oracle) << c.name;
        EXPECT_EQ(released.size(), c.released) << c.name;
        std::vector<uint64_t> kept;
        for (uint64_t index = 0; index * piece < content.size(); ++index) {
            const uint8_t* at = content.lend(index * piece, 1).front().view.data();
            if (at >= given.view.data() && at < given.view.data() + given.size()) {
                EXPECT_EQ(at, given.view.data() + (index * piece - c.offset)) << c.name;
                kept.push_back(index);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        // A later write into part of a kept piece changes the content, never the caller's bytes.
        content.write(c.offset + c.size / 2, Bytes{0xEE});
        EXPECT_EQ(Bytes(given.view.begin(), given.view.end()), unchanged) << c.name;
        EXPECT_EQ(content.copy(c.offset + c.size / 2, 1), Bytes{0xEE}) << c.name;
    }
}

TEST(DriveFileContentFuzz, ReadsAtAndPastTheEnd) {
    DriveFileContent content;
    content.write(piece - 2, Bytes{1, 2, 3, 4});
    struct Case {
        uint64_t offset, count;
        Bytes expected;
        size_t parts;
    };
    for (const Case& c :
         {Case{piece - 3, 3, {0, 1, 2}, 1}, Case{piece - 1, 2, {2, 3}, 2}, Case{piece + 1, 9, {4}, 1},
          Case{piece + 2, 1, {}, 0}, Case{5 * piece, 1, {}, 0}, Case{0, 0, {}, 0}}) {
        const std::vector<HeldBytes> lent = content.lend(c.offset, c.count);
        EXPECT_EQ(lent.size(), c.parts) << c.offset;
        EXPECT_EQ(joined(lent), c.expected) << c.offset;
        EXPECT_EQ(content.copy(c.offset, c.count), c.expected) << c.offset;
    }
    EXPECT_EQ(content.copy(0, piece - 2), Bytes(piece - 2, 0));  // the gap before the write is zeros
}

// Readers hold the store's bytes off its lock and check them while a writer rewrites a range with one
// value after another: a read that took its bytes before a write keeps them as they were, so every
// read holds one value throughout, never part of a later write.
TEST(InMemoryDriveStoreHeldReads, AHeldReadIsNeverTornByWritesMeanwhile) {
    InMemoryDriveStore store(DriveFixtureSeed::empty);
    const DriveNodeID file = store.createFile("f", store.root()).id;
    // Writes cover [piece - 64 KiB, piece + 64 KiB); each read takes 64 KiB inside it, across the
    // boundary between the first two pieces.
    constexpr uint64_t written = piece - 65'536, window = 65'536;
    const DriveHandleID writer = store.open(file, DriveOpenMode::write());
    store.write(writer, 0, Bytes(piece + 2 * window, 0));
    std::atomic<int> readersLeft{3};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            const DriveHandleID h = store.open(file, DriveOpenMode::read());
            // Each read with its first byte as it was lent: held a while, the bytes must still all be it.
            std::vector<std::pair<std::vector<HeldBytes>, uint8_t>> kept;
            for (int i = 0; i < 100; ++i) {
                std::vector<HeldBytes> parts =
                    store.readHeld(h, written + 16'384 * static_cast<uint64_t>(r + 1), window);
                const uint8_t first = parts.front().view[0];
                kept.emplace_back(std::move(parts), first);
                if (kept.size() > 3) {
                    if (joined(kept.front().first) != Bytes(window, kept.front().second))
                        torn.fetch_add(1);
                    kept.erase(kept.begin());
                }
            }
            store.close(h);
            readersLeft.fetch_sub(1);
        });
    }
    int writes = 0;
    for (uint8_t value = 1; readersLeft.load() > 0; ++value, ++writes)
        store.write(writer, written, Bytes(2 * window, value));
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0) << "over " << writes << " writes";
    store.write(writer, written, Bytes(2 * window, 7));
    const DriveHandleID h = store.open(file, DriveOpenMode::read());
    EXPECT_EQ(joined(store.readHeld(h, piece - 1, 2)), (Bytes{7, 7}));
    store.close(h);
    store.close(writer);
}

// The store's held writes, growing or overwriting, leave each file as the same plain writes do: its
// size, its bytes and the store's free space.
TEST(InMemoryDriveStoreHeldReads, HeldWritesLeaveTheFileAsPlainWritesDo) {
    struct Step {
        uint64_t offset, size;
    };
    const std::vector<Step> steps = {{piece - 10, 2 * piece + 20}, {5 * piece, 0}, {0, piece},
                                     {3 * piece, piece}, {7 * piece + 1, piece}, {10 * piece, 2 * piece + 7}};
    InMemoryDriveStore held(DriveFixtureSeed::empty), plain(DriveFixtureSeed::empty);
    auto openFile = [](InMemoryDriveStore& store) {
        return store.open(store.createFile("f", store.root()).id, DriveOpenMode::readWrite());
    };
    const DriveHandleID h = openFile(held), p = openFile(plain);
    for (const Step& step : steps) {
        Bytes data(step.size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 13 + step.offset);
        EXPECT_EQ(held.writeHeld(h, step.offset, HeldBytes::own(data)), static_cast<int64_t>(data.size()));
        EXPECT_EQ(plain.write(p, step.offset, data), static_cast<int64_t>(data.size()));
        const uint64_t size = plain.attributes(plain.lookup("f", plain.root()).id).size;
        EXPECT_EQ(held.attributes(held.lookup("f", held.root()).id).size, size) << step.offset;
        EXPECT_EQ(held.capacity().freeBytes, plain.capacity().freeBytes) << step.offset;
        for (uint64_t at = 0; at < size; at += piece) {  // a read gives at most a piece
            ASSERT_EQ(held.read(h, at, static_cast<int64_t>(piece)), plain.read(p, at, static_cast<int64_t>(piece)))
                << step.offset << " at " << at;
        }
    }
    held.close(h);
    plain.close(p);
}

}  // namespace
}  // namespace ferrovel
