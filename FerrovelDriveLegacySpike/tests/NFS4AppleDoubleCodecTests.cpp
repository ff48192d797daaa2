/*
 * Checks how NFS4AppleDouble packs extended attributes into one side file image and reads them
 * back. The build tests pin byte offsets through two big-endian readers, because a mistake shared
 * by builder and parser would pass a round trip unseen. A round trip over random attribute sets
 * follows, then refusals made by cutting, padding or patching a valid image at the same offsets,
 * so a layout change has to be carried into both places.
 */
#include <gtest/gtest.h>

#include <random>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::bytesOf;
const std::string finderInfo(NFS4AppleDouble::finderInfoAttributeName);
const std::string resourceFork(NFS4AppleDouble::resourceForkAttributeName);

// The pointer carries no length, so the caller must keep at + 4 within the image.
uint32_t word(const Bytes& b, size_t at) {
    return loadUInt32BE(b.data() + at);
}
uint16_t halfAt(const Bytes& b, size_t at) {
    return loadUInt16BE(b.data() + at);
}

using AppleDoubleError = NFS4AppleDoubleError;
// An image that parses records a failure first, because the malformed returned after it would
// otherwise satisfy the cases that expect malformed.
AppleDoubleError::Kind parseError(const Bytes& image) {
    try {
        NFS4AppleDouble::parse(image);
    } catch (const AppleDoubleError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "parsed";
    return AppleDoubleError::Kind::malformed;
}

TEST(NFS4AppleDoubleCodec, BuildsTheHeaderAndFinderInformation) {
    EXPECT_EQ(NFS4AppleDouble::sideFile({}), std::nullopt);
    EXPECT_EQ(NFS4AppleDouble::sideFile({{finderInfo, {}}}), std::nullopt);

    // The 32 bytes all differ, so a shifted or reordered copy would not compare equal.
    Bytes info(32);
    for (size_t i = 0; i < info.size(); ++i)
        info[i] = static_cast<uint8_t>(i + 1);
    const Bytes image = *NFS4AppleDouble::sideFile({{finderInfo, info}});
    ASSERT_EQ(image.size(), 84u);
    EXPECT_EQ(word(image, 0), 0x00051607u);
    EXPECT_EQ(word(image, 4), 0x00020000u);
    EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 24), "Mac OS X        ");
    EXPECT_EQ(halfAt(image, 24), 2);
    // Two 12-byte descriptors (ID, offset, length) follow the 26-byte header, so entry 9 starts at
    // 26 + 24 = 50. Its 34 bytes are the 32 of Finder information and 2 of padding, which puts
    // entry 2, the resource fork, at 84.
    EXPECT_EQ((std::vector<uint32_t>{word(image, 26), word(image, 30), word(image, 34), word(image, 38),
                                     word(image, 42), word(image, 46)}),
              (std::vector<uint32_t>{9, 50, 34, 2, 84, 0}));
    EXPECT_EQ(Bytes(image.begin() + 50, image.begin() + 82), info);
    EXPECT_EQ(halfAt(image, 82), 0);

    Bytes forty(40, 7), ten(10, 7);
    const Bytes cut = *NFS4AppleDouble::sideFile({{finderInfo, forty}});
    EXPECT_EQ(Bytes(cut.begin() + 50, cut.begin() + 82), Bytes(32, 7));
    const Bytes padded = *NFS4AppleDouble::sideFile({{finderInfo, ten}});
    EXPECT_EQ(Bytes(padded.begin() + 50, padded.begin() + 82), testing::concat({ten, Bytes(22, 0)}));

    // Unlike an empty FinderInfo, an empty fork still gives an image.
    const Bytes emptyFork = *NFS4AppleDouble::sideFile({{resourceFork, {}}});
    EXPECT_EQ(emptyFork.size(), 84u);
    EXPECT_EQ(word(emptyFork, 42), 84u);
    EXPECT_EQ(word(emptyFork, 46), 0u);
}

TEST(NFS4AppleDoubleCodec, LaysOutTheAttributeSection) {
    // A is the size of the attribute section: a 36-byte header from 84 to 120, a 16-byte record
    // and 3 value bytes make 55. The section lies inside the Finder entry, so that entry grows and
    // the fork moves by the same 55 bytes.
    const Bytes image =
        *NFS4AppleDouble::sideFile({{"a", Bytes{'x', 'y', 'z'}}, {resourceFork, Bytes{9, 9}}});
    EXPECT_EQ(word(image, 34), 89u);   // 34 + A, A = 55
    EXPECT_EQ(word(image, 42), 139u);  // 84 + A
    EXPECT_EQ(word(image, 46), 2u);
    EXPECT_EQ(word(image, 84), 0x41545452u);
    EXPECT_EQ(word(image, 92), 139u);  // total size
    EXPECT_EQ(word(image, 96), 136u);  // data start
    EXPECT_EQ(word(image, 100), 3u);   // data length
    EXPECT_EQ(halfAt(image, 118), 1);
    // A record is 11 fixed bytes plus the name and its NUL, rounded up to a multiple of 4: 11 + 2
    // = 13 becomes 16, so values begin at 120 + 16 = 136. The stored name length of 2 counts the
    // NUL.
    EXPECT_EQ(word(image, 120), 136u);  // the record: offset, length, flags, name length, "a", 0, pad
    EXPECT_EQ(word(image, 124), 3u);
    EXPECT_EQ(image[130], 2);
    EXPECT_EQ(image[131], 'a');
    EXPECT_EQ(Bytes(image.begin() + 136, image.end()), (Bytes{'x', 'y', 'z', 9, 9}));

    // Records and values follow name order, whatever order the attributes came in.
    const Bytes two = *NFS4AppleDouble::sideFile({{"zeta", Bytes{2}}, {"alpha", Bytes{1}}});
    EXPECT_EQ(two[131], 'a');
    EXPECT_EQ(two[two.size() - 2], 1);
    EXPECT_EQ(two[two.size() - 1], 2);
}

TEST(NFS4AppleDoubleCodec, ParsesWhatItBuilds) {
    std::mt19937 random(7);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        NFS4ExtendedAttributes attributes;
        const int count = static_cast<int>(random() % 129);
        for (int i = 0; i < count; ++i) {
            // The stored length counts the NUL, so 127 letters give 128, one below the length
            // refused further down. A repeated name overwrites the earlier value.
            const size_t nameLength = 1 + random() % 127;
            std::string name(nameLength, 'n');
            for (auto& ch : name)
                ch = static_cast<char>('a' + random() % 26);
            // About a third of the values have the largest size that parses, so rounds with many
            // attributes can pass the image limit and are skipped below.
            const size_t valueLength = random() % 3 == 0 ? 65'536 : random() % 300;
            Bytes value(valueLength);
            for (auto& b : value)
                b = static_cast<uint8_t>(random());
            attributes[name] = value;
        }
        if (random() % 2)
            attributes[finderInfo] = Bytes(1 + random() % 40, 3);
        if (random() % 2)
            attributes[resourceFork] = Bytes(random() % 2 ? 65'536 : 1 + random() % 100, 4);
        const auto image = NFS4AppleDouble::sideFile(attributes);
        if (!image) {
            EXPECT_TRUE(attributes.empty());
            continue;
        }
        if (image->size() > NFS4AppleDouble::maximumImageBytes)
            continue;  // beyond what a client may write
        // The fixed Finder field does not keep the original length, so the expected value is cut
        // or zero-filled to 32 bytes too.
        NFS4ExtendedAttributes expected = attributes;
        if (auto it = expected.find(finderInfo); it != expected.end())
            it->second.resize(32, 0);
        EXPECT_EQ(NFS4AppleDouble::extendedAttributes(*image), expected);
    }
    // What does not come back: an all-zero FinderInfo and an empty resource fork.
    const Bytes image =
        *NFS4AppleDouble::sideFile({{finderInfo, Bytes(32, 0)}, {resourceFork, {}}, {"k", {1}}});
    EXPECT_EQ(NFS4AppleDouble::extendedAttributes(image), (NFS4ExtendedAttributes{{"k", {1}}}));
}

TEST(NFS4AppleDoubleCodec, KeepsTrackOfAResourceForkTooLargeToTake) {
    // One byte more than a fork that comes back. The builder still writes it, and parse drops it
    // with a flag instead of failing, so the other attributes survive.
    const Bytes big(65'537, 5);
    const Bytes image = *NFS4AppleDouble::sideFile({{resourceFork, big}, {"k", {1}}});
    const NFS4AppleDouble::Parsed parsed = NFS4AppleDouble::parse(image);
    EXPECT_EQ(parsed.attributes, (NFS4ExtendedAttributes{{"k", {1}}}));
    EXPECT_TRUE(parsed.resourceForkSkippedForSize);
    EXPECT_FALSE(NFS4AppleDouble::parse(*NFS4AppleDouble::sideFile({{"k", {1}}})).resourceForkSkippedForSize);
}

TEST(NFS4AppleDoubleCodec, RefusesImagesItCannotRead) {
    // The record takes 11 + 5 = 16 bytes, so the value lies at 136 and the image ends at 138. The
    // patches below rely on these positions.
    const Bytes valid = *NFS4AppleDouble::sideFile({{"name", Bytes{1, 2}}});
    auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = valid;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    struct Case {
        const char* what;
        Bytes image;
        AppleDoubleError::Kind expected;
    };
    // A cut at 25 leaves the 26-byte header incomplete, which is notAppleDouble; a cut at 40
    // leaves the descriptors, which need 50 bytes, incomplete, which is malformed. A value of 9
    // bytes would run from 136 to 145, past the end at 138, and a second record would find only 2
    // bytes left.
    const Case cases[] = {
        {"1 MiB and one byte", testing::concat({valid, Bytes(1'048'577 - valid.size(), 0)}),
         AppleDoubleError::Kind::tooLarge},
        {"25 bytes", Bytes(valid.begin(), valid.begin() + 25), AppleDoubleError::Kind::notAppleDouble},
        {"wrong magic", with(0, {0, 5, 0x16, 0x08}), AppleDoubleError::Kind::notAppleDouble},
        {"version 1", with(4, {0, 1, 0, 0}), AppleDoubleError::Kind::notAppleDouble},
        {"17 entries", with(24, {0, 17}), AppleDoubleError::Kind::malformed},
        {"entries past the end", Bytes(valid.begin(), valid.begin() + 40), AppleDoubleError::Kind::malformed},
        {"129 attribute records", with(118, {0, 129}), AppleDoubleError::Kind::malformed},
        {"name length 0", with(130, {0}), AppleDoubleError::Kind::malformed},
        {"name length 129", with(130, {129}), AppleDoubleError::Kind::malformed},
        {"name holding a NUL", with(131, {0}), AppleDoubleError::Kind::malformed},
        {"name not UTF-8", with(131, {0xFF}), AppleDoubleError::Kind::malformed},
        {"value of 65,537 bytes", with(124, {0, 1, 0, 1}), AppleDoubleError::Kind::malformed},
        {"value past the end", with(124, {0, 0, 0, 9}), AppleDoubleError::Kind::malformed},
        {"more records than bytes", with(118, {0, 2}), AppleDoubleError::Kind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseError(c.image), c.expected);
    }
    // Entries that point outside the image and an all-zero FinderInfo are skipped, not refused.
    Bytes outside = with(46, {0, 0, 0, 50});
    // The patch at 46 gives the fork 50 bytes from offset 138, where the image already ends.
    EXPECT_EQ(NFS4AppleDouble::extendedAttributes(outside), (NFS4ExtendedAttributes{{"name", {1, 2}}}));
}

TEST(NFS4AppleDoubleCodec, SideFileNames) {
    // One prefix is removed, not all of them, and what remains must be usable as a single file
    // name: an empty rest, "..", or a rest with a slash gives nothing.
    EXPECT_EQ(NFS4AppleDouble::baseName("._"), std::nullopt);
    EXPECT_EQ(NFS4AppleDouble::baseName("._notes.txt"), "notes.txt");
    EXPECT_EQ(NFS4AppleDouble::baseName("._a/b"), std::nullopt);
    EXPECT_EQ(NFS4AppleDouble::baseName("._.."), std::nullopt);
    EXPECT_EQ(NFS4AppleDouble::baseName("notes.txt"), std::nullopt);
    EXPECT_EQ(NFS4AppleDouble::baseName("._._x"), "._x");
}

}  // namespace
}  // namespace ferrovel
