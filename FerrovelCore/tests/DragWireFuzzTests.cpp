/*
 * Feeds damaged copies of valid drag messages, handoff records and manifests to their decoders.
 * Each test encodes valid values as seeds, mutates the bytes with a fixed-seed generator and lets
 * the decoder either throw one of the expected error types or return a value. An accepted value
 * has to survive a further encode and decode unchanged or, for a bare manifest, pass its own
 * validation. An exception of a different type escapes the handlers and fails the test. The count
 * of accepted inputs must end above zero, since a decoder that refused everything would otherwise
 * pass.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FerrovelCore/Drag/DragGestureMessage.h"
#include "FerrovelCore/Drag/DragHandoffRecord.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/WireError.h"

using namespace ferrovel;

namespace {

using M = DragGestureMessage;
using R = DragHandoffRecord;

// Applies per seed payload: the nine gesture messages give 3600 inputs, the eight handoff records
// in two formats 6400.
constexpr int kIterationsPerSeed = 400;

// Mixes present and absent optionals and uses three storage classes, so that mutated bytes fall
// into differently shaped descriptors. Representation IDs start again at 1 in the second item.
DragManifest fuzzManifest() {
    DragManifest m;
    m.sessionID = {3, 4};
    m.generation = 2;
    m.sourceMachineID = MachineID("mac-a");
    m.preview = {2, "public.png"};
    m.items = {
        DragManifestItem{1, "a.png",
                         {DragRepresentationDescriptor{{1}, "public.png", DragStorageClass::boundedValue, 10, "a.png",
                                                       Bytes(32, 1)},
                          DragRepresentationDescriptor{{2}, "public.file-url", DragStorageClass::directFile,
                                                       std::nullopt, std::nullopt, std::nullopt}}},
        DragManifestItem{2, std::nullopt,
                         {DragRepresentationDescriptor{{1}, "public.data", DragStorageClass::promisedFile, 99,
                                                       std::nullopt, Bytes(32, 2)}}},
    };
    return m;
}

// Flips, overwrites, inserts, deletes or truncates bytes; length fields get extreme values now and then.
Bytes mutateDragBytes(const Bytes& seed, std::mt19937& rng) {
    Bytes b = seed;
    std::uniform_int_distribution<int> op(0, 6);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // An earlier edit in the same round may have emptied the buffer, so the modulo is guarded
        // and the cases that touch an existing byte test for it again.
        const size_t at = b.empty() ? 0 : rng() % b.size();
        switch (op(rng)) {
            case 0:
                if (!b.empty()) b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
                break;
            case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
            case 3:
                if (!b.empty()) b.erase(b.begin() + static_cast<long>(at));
                break;
            // at is below the old size, so this shortens a non-empty buffer and leaves it empty
            // when at is 0.
            case 4: b.resize(at); break;
            case 5:
                // Needs four whole bytes from at on: with 10 bytes, 6 is the last position that
                // gets overwritten, and 7 leaves the input as it was.
                if (b.size() >= at + 4) {
                    const uint8_t extreme[][4] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0},
                                                  {0, 4, 0, 1}};
                    const auto& v = extreme[rng() % 4];
                    std::copy(v, v + 4, b.begin() + static_cast<long>(at));
                }
                break;
            case 6:
                if (!b.empty()) b[at] = static_cast<uint8_t>(rng() % 3);  // markers and small counts
                break;
        }
    }
    return b;
}

template <typename Seeds, typename Step>
void fuzz(const Seeds& seeds, uint32_t seed, Step step) {
    // One generator runs through the seeds in order, so adding or reordering a seed changes the
    // inputs of those after it. Each round mutates the original seed again, and edits do not pile
    // up across rounds.
    std::mt19937 rng(seed);
    for (const Bytes& s : seeds) {
        for (int i = 0; i < kIterationsPerSeed; ++i) {
            const Bytes input = mutateDragBytes(s, rng);
            step(input);
        }
    }
}

}  // namespace

TEST(DragGestureMessageFuzz, MutatedPayloadsAreRefusedOrReencodeStably) {
    const DragGestureRecord record = DragGestureRecord(DragSessionID{1, 2}, MachineID("b"), MachineID("a")).hopped(MachineID("c"));
    const std::vector<M> messages = {
        M{M::DragActivity{true, 5}},
        M{M::PrepareHop{{7, 8}, record, MachineID("d")}},
        M{M::HopPrepared{{7, 8}, fuzzManifest()}},
        M{M::LaunchHop{{7, 8}, record, fuzzManifest(), Point{1, 2}}},
        M{M::HopRefused{{7, 8}, DragHopRefusal::busy}},
        M{M::CommitHop{{7, 8}, record, std::nullopt}},
        M{M::HostEnded{{1, 2}, 3, DragOperation::copy, Point{4, 5}}},
        M{M::Terminal{record, DragGestureOutcome::Dropped{DragOperation::copy, Point{1, 1}}}},
        M{M::HopNotice{{1, 2}, MachineID("zz"), DragHopRefusal::timeout}},
    };
    std::vector<Bytes> seeds;
    for (const M& m : messages) seeds.push_back(m.encodePayload());
    int accepted = 0;
    fuzz(seeds, 0xD7A6, [&](const Bytes& input) {
        try {
            const M decoded = M::decodePayload(input);
            ++accepted;
            // What the decoder accepts is valid, so it encodes, and decodes to itself.
            EXPECT_EQ(M::decodePayload(decoded.encodePayload()), decoded);
        } catch (const DragGestureWireError&) {
        } catch (const WireError&) {
        }
    });
    EXPECT_GT(accepted, 0);
}

TEST(DragHandoffRecordFuzz, MutatedPayloadsAreRefusedOrReencodeStably) {
    const DragProviderRequestID req{9};
    const std::vector<R> records = {
        R{R::Prepare{fuzzManifest()}},
        R{R::Cancel{{1, 2}, 3, DragCancelReason::user}},
        R{R::DropEnded{{1, 2}, 3, DragOperation::copy, Point{5, -5}}},
        R{R::ProviderFinished{{1, 2}, 3, req, true}},
        R{R::RepresentationRequest{{1, 2}, 3, req, 4, {5}}},
        R{R::RepresentationInline{{1, 2}, 3, req, Bytes{1, 2, 3, 4}, Bytes(32, 6)}},
        R{R::RepresentationBulk{{1, 2}, 3, req, 10, 20, Bytes(32, 7)}},
        R{R::RepresentationFailed{{1, 2}, 3, req, DragRepresentationFailure::io}},
    };
    std::vector<Bytes> seeds;
    for (const R& r : records) {
        // decodePayload is given no format, so it has to cope with both encodings of a record from
        // the bytes alone.
        seeds.push_back(r.encodePayload());
        seeds.push_back(r.encodePayload(DragHandoffWireFormat::v1));
    }
    int accepted = 0;
    fuzz(seeds, 0x4A4D, [&](const Bytes& input) {
        try {
            const R decoded = R::decodePayload(input);
            ++accepted;
            EXPECT_EQ(R::decodePayload(decoded.encodePayload()), decoded);
            // The v1 form must carry the same value as the default one, even for a value that came
            // from mutated bytes.
            EXPECT_EQ(R::decodePayload(decoded.encodePayload(DragHandoffWireFormat::v1)), decoded);
        } catch (const WireError&) {
        } catch (const DragManifestValidationError&) {
        }
    });
    EXPECT_GT(accepted, 0);
}

TEST(DragManifestFuzz, MutatedManifestsAreRefusedOrValid) {
    BinaryWriter writer;
    R::writeManifest(fuzzManifest(), writer);
    const std::vector<Bytes> seeds = {writer.take()};
    int accepted = 0;
    std::mt19937 rng(0x3A1F);
    for (int i = 0; i < 3000; ++i) {
        const Bytes input = mutateDragBytes(seeds[0], rng);
        BinaryReader reader(input);
        try {
            const DragManifest manifest = R::readManifest(reader, static_cast<int64_t>(input.size()));
            ++accepted;
            EXPECT_NO_THROW(manifest.validate());
            // Bytes may remain unread, for instance when a mutation lowers a count, but the cursor
            // must not pass the end.
            EXPECT_LE(reader.cursor(), static_cast<int64_t>(input.size()));
        } catch (const WireError&) {
        } catch (const DragManifestValidationError&) {
        }
    }
    EXPECT_GT(accepted, 0);
}
