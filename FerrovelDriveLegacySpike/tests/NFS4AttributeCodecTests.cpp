/*
 * Encodes, decodes and traces NFS4 file attributes and compares the results with hand-built XDR
 * words. Most tests start from one sample file context and an attribute mask, which decides what
 * is written or read and in which order, as the values themselves carry no attribute numbers. The
 * trace tests pass a trace object along with the encoder and watch the lines it sends to a sink. A
 * manual clock drives them, so no test waits for real time.
 */
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/NFS4/NFS4AttributeTrace.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;

// Capacity lists total and available bytes, total and free files, then the largest read and write.
// The 4 MiB read size lies above the encoder's 1 MiB cap, so the tests can see the cap at work.
NFS4AttributeContext fileContext() {
    NFS4AttributeContext c;
    c.fileHandle = Bytes(40, 0x5A);
    c.fileID = 77;
    c.type = NFS4FileType::regular;
    c.attributes = {DriveNodeKind::file, 1234, 10.5, 20.25, 0, 1};
    c.fsidMajor = 0x466572726F76656Cull;  // "Ferrovel"
    c.fsidMinor = 3;
    c.capacity = {1'000'000, 600'000, 5'000, 4'000, 4'194'304, 65'536};
    c.ownerName = "501";
    c.groupName = "20";
    return c;
}

NFS4AttributeMask everyBitBelow(uint32_t n) {
    NFS4AttributeMask mask;
    for (uint32_t a = 0; a < n; ++a)
        mask.insert(a);
    return mask;
}

TEST(NFS4AttributeCodec, MaskOperations) {
    NFS4AttributeMask mask = NFS4AttributeMask::ofAttributes({1, 33, 200});
    // Each word holds 32 attributes: 1 is bit 1 of the first word and 33 is bit 1 of the second,
    // so both words are 2. A mask keeps at most four words, which ends at attribute 127.
    EXPECT_EQ(mask.words, (std::vector<uint32_t>{2, 2}));  // 200 cannot be represented
    EXPECT_TRUE(mask.contains(33));
    EXPECT_FALSE(mask.contains(99));
    EXPECT_EQ(mask.attributeNumbers(), (std::vector<uint32_t>{1, 33}));
    EXPECT_EQ(mask.intersection({0, 1, 2, 33}), NFS4AttributeMask::ofAttributes({1, 33}));
    EXPECT_TRUE(NFS4AttributeMask(std::vector<uint32_t>{0, 0}).isEmpty());
    // Equality compares the words as they stand, so a trailing zero word makes two masks differ
    // although they name the same attributes.
    EXPECT_NE(NFS4AttributeMask(std::vector<uint32_t>{2, 0}), NFS4AttributeMask(std::vector<uint32_t>{2}));
    EXPECT_EQ(NFS4AttributeMask(std::vector<uint32_t>{1, 2, 3, 4, 5}).words.size(), 4u);
}

TEST(NFS4AttributeCodec, EncodesEverySupportedAttributeInAscendingOrder) {
    const NFS4AttributeContext c = fileContext();
    const NFS4EncodedAttributes all = encodeAttributes(everyBitBelow(64), c);
    // Of the 64 attributes asked for, 31 come back: 19 bits in the first word and 12 in the
    // second. The returned mask must name exactly the values written, because a reader finds each
    // value only by walking the mask upwards.
    EXPECT_EQ(all.mask.words, (std::vector<uint32_t>{0xE0D80FFF, 0x0034BC3A}));
    EXPECT_EQ(all.mask.attributeNumbers(), NFS4Attribute::supported());
    EXPECT_EQ(NFS4Attribute::supported().size(), 31u);

    const NFS4Time modified = nfs4TimeOfDriveDate(20.25);
    const NFS4Time created = nfs4TimeOfDriveDate(10.5);
    auto time = [](NFS4Time t) {
        return concat({words(
            {static_cast<uint32_t>(t.seconds >> 32), static_cast<uint32_t>(t.seconds), t.nanoseconds})});
    };
    auto u64 = [](uint64_t v) { return words({static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}); };
    // Some attributes share a source: available and free space are both 600,000, used space is the
    // file's size, and access and metadata times repeat the modification date. The leading 2 is
    // the word count of the supported mask.
    const Bytes expected = concat({
        words({2, 0xE0D80FFF, 0x0034BC3A}),  // supported_attrs
        words({1, 2}),                       // type, fh_expire_type
        u64(c.changeID()),
        u64(1234),         // change, size
        words({0, 0, 0}),  // link, symlink and named attribute support
        u64(c.fsidMajor),
        u64(3),               // fsid
        words({1, 3600, 0}),  // unique_handles, lease_time, rdattr_error
        testing::xdrOpaque(c.fileHandle),
        u64(77),
        u64(4'000),
        u64(5'000),
        words({255}),
        u64(1'048'576),
        u64(65'536),  // maxname, maxread (capped), maxwrite
        words({0644, 1}),
        testing::xdrOpaque(testing::bytesOf("501")),
        testing::xdrOpaque(testing::bytesOf("20")),
        u64(600'000),
        u64(600'000),
        u64(1'000'000),
        u64(1234),  // space avail, free, total, used
        time(modified),
        time(created),
        time(modified),
        time(modified),  // access, create, metadata, modify
    });
    EXPECT_EQ(all.values, expected);

    // Write-only and unknown attributes are skipped silently.
    const NFS4EncodedAttributes writeOnly = encodeAttributes(
        NFS4AttributeMask::ofAttributes({NFS4Attribute::timeAccessSet, NFS4Attribute::timeModifySet, 12}), c);
    EXPECT_TRUE(writeOnly.mask.isEmpty());
    EXPECT_TRUE(writeOnly.values.empty());
}

TEST(NFS4AttributeCodec, DerivedValues) {
    NFS4AttributeContext dir = fileContext();
    dir.type = NFS4FileType::directory;
    const auto typeAndMode = NFS4AttributeMask::ofAttributes({NFS4Attribute::type, NFS4Attribute::mode});
    EXPECT_EQ(encodeAttributes(typeAndMode, dir).values, words({2, 0755}));
    EXPECT_EQ(encodeAttributes(typeAndMode, fileContext()).values, words({1, 0644}));

    NFS4AttributeContext small = fileContext();
    // A read size below the cap passes through unchanged; the first word is the upper half of the
    // 64-bit value.
    small.capacity.maximumReadBytes = 65'536;
    EXPECT_EQ(encodeAttributes(NFS4AttributeMask::ofAttributes({NFS4Attribute::maxRead}), small).values,
              words({0, 65'536}));

    // Any change of size, times or link count changes the change id.
    const uint64_t base = fileContext().changeID();
    std::vector<NFS4AttributeContext> variants(4, fileContext());
    variants[0].attributes.linkCount = 2;
    variants[1].attributes.size += 1;
    // A step of two nanoseconds, so the change id cannot be built from dates rounded to
    // microseconds.
    variants[2].attributes.modificationDate += 1e-9 * 2;
    variants[3].attributes.creationDate += 1;
    for (const auto& v : variants)
        EXPECT_NE(v.changeID(), base);
    EXPECT_EQ(driveDateNanoseconds(std::numeric_limits<double>::infinity()), 0u);
    // 1e12 seconds are 1e21 nanoseconds, more than 64 bits hold, so the result stops at the
    // largest value. Far below zero it becomes 0, while -1.0 still fits a signed 64-bit number and
    // keeps its two's complement bits.
    EXPECT_EQ(driveDateNanoseconds(1e12), ~uint64_t{0});
    EXPECT_EQ(driveDateNanoseconds(-1e12), 0u);
    EXPECT_EQ(driveDateNanoseconds(-1.0), static_cast<uint64_t>(-1'000'000'000));
}

TEST(NFS4AttributeCodec, DecodesSettableAttributes) {
    namespace A = NFS4Attribute;
    const uint64_t nowMs = 1'700'000'000'000ull;
    // The values stand in ascending attribute order. Ignored ones must still be consumed in full,
    // or the next attribute would be read from the wrong place. A time to be set begins with a
    // selector: 1 is followed by seconds and nanoseconds, 0 means the server's time and has
    // nothing after it.
    const Bytes values = concat({words({0, 4096}),                                 // size
                                 words({0600}),                                    // mode, ignored
                                 testing::xdrOpaque(testing::bytesOf("someone")),  // owner, ignored
                                 words({1, 0, 1'000'000'000, 5}),                  // time_access_set, dropped
                                 words({0, 978'307'210, 250'000'000}),             // time_create
                                 words({0})});                                     // time_modify_set: now
    const auto mask = NFS4AttributeMask::ofAttributes(
        {A::size, A::mode, A::owner, A::timeAccessSet, A::timeCreate, A::timeModifySet});
    const NFS4SettableAttributes decoded = decodeSettableAttributes(mask, values, nowMs);
    // Ignored and dropped attributes are acknowledged too, so the client sees its whole request
    // accepted.
    EXPECT_EQ(decoded.acknowledged, mask);
    EXPECT_EQ(decoded.update.size, 4096u);
    // Drive dates count from 2001, which is 978,307,200 in Unix seconds: 978,307,210 minus that is
    // 10, and 250,000,000 ns add 0.25.
    EXPECT_EQ(decoded.update.creationDate, 10.25);
    ASSERT_TRUE(decoded.update.modificationDate);
    EXPECT_DOUBLE_EQ(*decoded.update.modificationDate, 1'700'000'000.0 - 978'307'200.0);
    EXPECT_EQ(decoded.update.flags, std::nullopt);

    const auto onlyMode =
        decodeCreateAttributes(NFS4AttributeMask::ofAttributes({A::mode}), words({0600}), nowMs);
    EXPECT_EQ(onlyMode.update, DriveAttributeUpdate{});
    EXPECT_EQ(onlyMode.acknowledged, NFS4AttributeMask::ofAttributes({A::mode}));
}

TEST(NFS4AttributeCodec, RefusesWhatCannotBeSet) {
    namespace A = NFS4Attribute;
    struct Case {
        const char* what;
        std::vector<uint32_t> attributes;
        Bytes values;
        NFS4Status status;
    };
    // The status tells two failures apart: attrnotsupp for an attribute that cannot be set, badxdr
    // for bytes that do not fit the mask. In the size and spaceUsed case no bytes are left for the
    // second attribute, yet the answer is attrnotsupp, so settability is decided before the value
    // is read. Bytes left over, as with a size of 12 bytes, are refused as well.
    const Case cases[] = {
        {"type", {A::type}, words({1}), NFS4Status::attrnotsupp},
        {"time_create with 10^9 ns", {A::timeCreate}, words({0, 0, 1'000'000'000}), NFS4Status::inval},
        {"time_create past 10,000 years", {A::timeCreate}, words({0x49, 0x79EA3D01, 0}), NFS4Status::inval},
        {"time_modify_set with set_it 2", {A::timeModifySet}, words({2}), NFS4Status::inval},
        {"size with 4 bytes", {A::size}, words({1}), NFS4Status::badxdr},
        {"owner of 1,025 bytes", {A::owner}, testing::xdrOpaque(Bytes(1025, 'o')), NFS4Status::badxdr},
        {"owner not UTF-8", {A::owner}, testing::xdrOpaque({0xFF}), NFS4Status::badxdr},
        {"supported before a settable one", {A::size, A::spaceUsed}, words({0, 1}), NFS4Status::attrnotsupp},
        {"size with 12 bytes", {A::size}, words({0, 1, 2}), NFS4Status::badxdr},
        {"mode without its value", {A::size, A::mode}, words({0, 1}), NFS4Status::badxdr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mask = NFS4AttributeMask::ofAttributes(c.attributes);
        EXPECT_THROWN(decodeSettableAttributes(mask, c.values, 0), NFS4Error,
                      [&](const NFS4Error& e) { EXPECT_EQ(e.status(), c.status); });
    }
}

TEST(NFS4AttributeTrace, LinesWhenTheSizeMovesAndAtMostEveryTwoSecondsWhileItKeepsMoving) {
    auto clock = std::make_shared<platform::ManualClock>();
    NFS4AttributeTrace trace(clock);
    std::vector<std::string> lines;
    const NFS4AttributeMask sizeAndModify = NFS4AttributeMask::ofAttributes(
        {NFS4Attribute::size, NFS4Attribute::timeModify, NFS4Attribute::timeModifySet});
    NFS4AttributeContext c = fileContext();
    // Captures the context by reference, so later changes to c show up in the next read.
    auto read = [&] { encodeAttributes(sizeAndModify, c, trace); };

    read();  // no sink: nothing remembered
    trace.install([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(trace.isEnabled());
    read();
    read();
    EXPECT_TRUE(lines.empty());  // first sight and an unchanged size are silent
    c.attributes.size = 2000;
    read();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("nfs getattr fh="), 0u);
    EXPECT_NE(lines[0].find(" node=77 size=2000 prev=1234 change=0x"), std::string::npos) << lines[0];
    // The want words show the request: 0x10 is attribute 4 (size), and 0x00600000 in the second
    // word is 32 + 21 = 53 and 32 + 22 = 54. Attribute 54 is write-only and therefore unmet. The
    // volume part says unasked because no space attribute was requested, and mtime is 20.25
    // seconds in nanoseconds.
    EXPECT_NE(
        lines[0].find(" mtime=20250000000 vol=unasked fsid=466572726f76656c:3 want=0x00000010,0x00600000 "
                      "unmet=[54]"),
        std::string::npos)
        << lines[0];
    // One nanosecond short of two seconds stays silent; the next one completes the interval and
    // gives a line even though the size is the same.
    clock->advance(1'999'999'999);
    read();
    EXPECT_EQ(lines.size(), 1u);
    clock->advance(1);
    read();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("size=2000 prev=2000 (unchanged)"), std::string::npos) << lines[1];

    // A directory, a request without size and a file whose size never moved give no lines.
    NFS4AttributeContext dir = c;
    dir.type = NFS4FileType::directory;
    dir.attributes.size = 1;
    encodeAttributes(sizeAndModify, dir, trace);
    encodeAttributes(NFS4AttributeMask::ofAttributes({NFS4Attribute::type}), c, trace);
    EXPECT_EQ(lines.size(), 2u);

    // Installing again forgets what was seen.
    trace.install([&](const std::string& line) { lines.push_back(line); });
    // 3000 differs from the 2000 seen before, but after the new install it counts as a first sight
    // and stays silent.
    c.attributes.size = 3000;
    read();
    EXPECT_EQ(lines.size(), 2u);
    const auto volume = NFS4AttributeMask::ofAttributes({NFS4Attribute::size, NFS4Attribute::spaceTotal});
    c.attributes.size = 3001;
    encodeAttributes(volume, c, trace);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" avail=600000 total=1000000 maxWrite=65536 fsid="), std::string::npos)
        << lines[2];
}

TEST(NFS4AttributeTrace, RemembersAtMostFiveHundredTwelveFiles) {
    auto clock = std::make_shared<platform::ManualClock>();
    NFS4AttributeTrace trace(clock);
    int lines = 0;
    trace.install([&](const std::string&) { ++lines; });
    NFS4AttributeContext c = fileContext();
    const auto size = NFS4AttributeMask::ofAttributes({NFS4Attribute::size});
    // Returns the lines of this pass alone. The clock never moves in this test, so lines come from
    // changed sizes and not from the two-second interval.
    auto visit = [&](uint64_t count) {
        lines = 0;
        for (uint64_t id = 0; id < count; ++id) {
            c.fileID = id;
            encodeAttributes(size, c, trace);
        }
        return lines;
    };
    EXPECT_EQ(visit(512), 0);
    c.attributes.size += 1;
    EXPECT_EQ(visit(512), 512);  // all remembered
    c.fileID = 512;
    encodeAttributes(size, c, trace);  // the 513th pushes 64 out
    c.attributes.size += 1;
    // After the push, 512 - 64 = 448 of these files are still known. The pass also takes the
    // forgotten ones back in, which can push out others before their turn, so the count is a range
    // from 384 to 448.
    const int remembered = visit(512);
    EXPECT_LE(remembered, 448);
    EXPECT_GE(remembered, 448 - 64);
}

}  // namespace
}  // namespace ferrovel
