/*
 * Pins how the NFSv4 layer turns C++ values into wire numbers and back. The vocabulary tests fix
 * the status given for each drive error and thrown exception, and the sets of operations and
 * types; the codec tests compare written bytes word for word and check which records the readers
 * refuse. Refusals arrive as exceptions, so those checks run the call through xdrStatusOf and
 * compare the resulting status. Wire numbers are mostly spelled out as literals, so a changed
 * constant fails here.
 */
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;
using testing::xdrOpaque;

// Runs f and gives the status its exception maps to, or ok if it returns. The catch takes
// everything, so throws that are not std::exception, such as the int 42 below, reach the mapping
// too; std::current_exception() has to be called inside the handler, as it is null outside one.
template <typename F>
NFS4Status xdrStatusOf(F&& f) {
    try {
        f();
    } catch (...) {
        return nfs4StatusForThrown(std::current_exception());
    }
    return NFS4Status::ok;
}

TEST(NFS4Vocabulary, MapsEveryDriveStoreErrorAndEveryThrownError) {
    using K = DriveStoreError::Kind;
    const std::pair<K, uint32_t> table[] = {
        {K::notFound, 2},
        {K::alreadyExists, 17},
        {K::notDirectory, 20},
        {K::isDirectory, 21},
        {K::directoryNotEmpty, 66},
        {K::readOnly, 30},
        {K::invalidName, 22},
        {K::unsupported, 10004},
        {K::crossDevice, 18},
        {K::lockConflict, 10010},
        {K::offline, 5},
        {K::staleHandle, 70},
        {K::staleCursor, 10003},
        {K::tooManyHandles, 10018},
        {K::noSpace, 28},
        {K::permissionDenied, 13},
        {K::hostBusy, 10008},
    };
    // A new error kind breaks the build here until it gets a row. Only the count is compared, so
    // each row has to name a different kind.
    static_assert(std::size(table) == DriveStoreError::caseCount);
    for (const auto& [kind, raw] : table) {
        SCOPED_TRACE(DriveStoreError(kind).what());
        EXPECT_EQ(nfs4Status(DriveStoreError(kind)).rawValue, raw);
        // The thrown path has to agree with the direct mapping above.
        EXPECT_EQ(xdrStatusOf([k = kind] { throw DriveStoreError(k); }).rawValue, raw);
    }
    // An NFS4Error keeps the status it carries. Encoder failures, XDR errors and unknown types
    // that get this far all become serverfault.
    EXPECT_EQ(xdrStatusOf([] { throw NFS4Error(NFS4Status::locked); }), NFS4Status{10012});
    EXPECT_EQ(xdrStatusOf([] { throw XDRError::truncated(4, 0); }), NFS4Status::serverfault);
    EXPECT_EQ(xdrStatusOf([] { throw XDREncoder::Failure(1, 0); }), NFS4Status::serverfault);
    EXPECT_EQ(xdrStatusOf([] { throw 42; }), NFS4Status::serverfault);
}

TEST(NFS4Vocabulary, OperationsDefinedAndSupported) {
    EXPECT_FALSE(NFS4Operation{40}.isDefined());
    EXPECT_FALSE(NFS4Operation::illegal.isDefined());
    EXPECT_TRUE(NFS4Operation{3}.isDefined());
    EXPECT_TRUE(NFS4Operation{39}.isDefined());
    // Operations 3 to 39 make 37, and the nine refused below leave 28. Serving one more means
    // changing both this count and the list.
    EXPECT_EQ(NFS4Operation::supported().size(), 28u);
    EXPECT_TRUE(NFS4Operation::secinfo.isSupported());
    for (NFS4Operation notServed :
         {NFS4Operation::readlink, NFS4Operation::delegpurge, NFS4Operation::delegreturn, NFS4Operation::link,
          NFS4Operation::nverify, NFS4Operation::openattr, NFS4Operation::openDowngrade,
          NFS4Operation::putpubfh, NFS4Operation::verify}) {
        EXPECT_FALSE(notServed.isSupported()) << notServed.rawValue;
    }
    EXPECT_TRUE(isExclusive(NFS4LockType::writeLockWait));
    EXPECT_FALSE(isExclusive(NFS4LockType::readLock));
    // Raw values outside the enumeration give nullopt instead of an unchecked cast: 5 is one past
    // the last lock type, 0 lies before the first file type, and 9 is the last file type.
    EXPECT_EQ(NFS4LockTypeFromRaw(5), std::nullopt);
    EXPECT_EQ(NFS4FileTypeFromRaw(9), NFS4FileType::namedAttribute);
    EXPECT_EQ(NFS4FileTypeFromRaw(0), std::nullopt);
}

TEST(NFS4XDRCodec, WritesBitmapsTimesAndResults) {
    struct BitmapCase {
        std::vector<uint32_t> words;
        Bytes expected;
    };
    // The first word written is the count of words that follow. Trailing zero words are dropped,
    // so {0x18, 0, 0} goes out as 1, 0x18, while a zero before a set word stays because it fixes
    // that word's position.
    const BitmapCase bitmaps[] = {
        {{0x18, 0, 0}, words({1, 0x18})},
        {{0, 0x2}, words({2, 0, 2})},
        {{}, words({0})},
        {{0, 0}, words({0})},
    };
    for (const auto& c : bitmaps) {
        XDREncoder e;
        appendBitmap(e, c.words);
        EXPECT_EQ(e.encodedData(), c.expected);
    }
    struct TimeCase {
        const char* what;
        double secondsSince1970;
        NFS4Time expected;
    };
    // Seconds round down so that the nanoseconds are never negative: -1.25 is -2 s plus
    // 750'000'000 ns. Values that have no 64-bit second count become time zero.
    const TimeCase times[] = {
        {"1.25 s before 1970", -1.25, {-2, 750'000'000}},
        {"half a second after", 0.5, {0, 500'000'000}},
        {"not finite", std::numeric_limits<double>::infinity(), {0, 0}},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), {0, 0}},
        {"beyond 64 bits", 1e30, {0, 0}},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nfs4Time(c.secondsSince1970), c.expected);
    }
    // A drive date keeps its nanoseconds through the shift to 1970.
    EXPECT_EQ(nfs4TimeOfDriveDate(0.000'001), (NFS4Time{978'307'200, 1'000}));
    XDREncoder e;
    appendTime(e, {-2, 750'000'000});
    appendResultWithBitmap(e, NFS4Operation::setattr, NFS4Status::inval, {});
    appendBool(e, true);
    // Seconds take two words in two's complement, high word first, so -2 is FFFFFFFF FFFFFFFE.
    // Then come the nanoseconds, the result as operation 34, status 22 and an empty bitmap's count
    // 0, and the bool as 1.
    EXPECT_EQ(e.encodedData(), words({0xFFFF'FFFF, 0xFFFF'FFFE, 750'000'000, 34, 22, 0, 1}));
}

TEST(NFS4XDRCodec, ReadersRefuseWhatTheProtocolDoes) {
    struct Case {
        const char* what;
        Bytes record;
        std::function<void(XDRDecoder&)> read;
        NFS4Status expected;  // ok: reads fine
    };
    auto bitmap = [](XDRDecoder& d) { decodeBitmap(d); };
    auto time = [](XDRDecoder& d) { decodeTime(d); };
    auto component = [](XDRDecoder& d) { decodeComponent(d); };
    // Most limits are tried on both sides: 4 and 5 bitmap words, 255 and 256 name bytes,
    // 999'999'999 and 10^9 ns. The fixed opaque of 6 has 8 bytes behind it, enough with padding,
    // so its length is what gets refused. C3 opens a two-byte UTF-8 sequence that 28 cannot
    // continue, which is inval, not badname. A short bitmap is badxdr, but a component cut short
    // comes out as serverfault.
    const Case cases[] = {
        {"bitmap of 5 words", words({5, 1, 2, 3, 4, 5}), bitmap, NFS4Status::badxdr},
        {"bitmap short a word", words({2, 1}), bitmap, NFS4Status::badxdr},
        {"bitmap of 4 words", words({4, 1, 2, 3, 4}), bitmap, NFS4Status::ok},
        {"fixed opaque of 6", Bytes(8, 0), [](XDRDecoder& d) { decodeFixedOpaque(d, 6); },
         NFS4Status::badxdr},
        {"fixed opaque past the end", Bytes(4, 0), [](XDRDecoder& d) { decodeFixedOpaque(d, 8); },
         NFS4Status::badxdr},
        {"verifier", Bytes(8, 0), [](XDRDecoder& d) { decodeVerifier(d); }, NFS4Status::ok},
        {"time 999999999 ns", words({0, 1, 999'999'999}), time, NFS4Status::ok},
        {"time 10^9 ns", words({0, 1, 1'000'000'000}), time, NFS4Status::inval},
        {"component of 255 bytes", xdrOpaque(Bytes(255, 'a')), component, NFS4Status::ok},
        {"component of 256 bytes", xdrOpaque(Bytes(256, 'a')), component, NFS4Status::nametoolong},
        {"component ..", xdrOpaque({'.', '.'}), component, NFS4Status::badname},
        {"component with a slash", xdrOpaque({'a', '/', 'b'}), component, NFS4Status::badname},
        {"component with NUL", xdrOpaque({'a', 0}), component, NFS4Status::badname},
        {"empty component", xdrOpaque({}), component, NFS4Status::badname},
        {"component C3 28", xdrOpaque({0xC3, 0x28}), component, NFS4Status::inval},
        {"component cut short", words({8, 0}), component, NFS4Status::serverfault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XDRDecoder d(c.record);
        EXPECT_EQ(xdrStatusOf([&] { c.read(d); }), c.expected);
    }
    // The reader returns the words as sent, unlike appendBitmap, so decoding and writing again can
    // give a shorter record.
    const Bytes record = words({3, 0xA, 0, 0});
    XDRDecoder d(record);
    EXPECT_EQ(decodeBitmap(d), (std::vector<uint32_t>{0xA, 0, 0}));  // trailing zeros kept
}

TEST(NFS4XDRCodec, DatesWithinTenThousandYears) {
    // The bound is 10'000 mean Gregorian years of 31'556'952 s, inclusive on both sides of 1970;
    // one second more is refused.
    EXPECT_NO_THROW(nfs4Date(315'569'520'000, 0));
    EXPECT_NO_THROW(nfs4Date(-315'569'520'000, 999'999'999));
    EXPECT_EQ(xdrStatusOf([] { nfs4Date(315'569'520'001, 0); }), NFS4Status::inval);
    EXPECT_EQ(xdrStatusOf([] { nfs4Date(0, 1'000'000'000); }), NFS4Status::inval);
    // 978'307'200 is the start of 2001 in seconds since 1970, so this is 1 s plus half a second.
    EXPECT_DOUBLE_EQ(nfs4Date(978'307'201, 500'000'000), 1.5);  // drive dates count from 2001
}

TEST(NFS4XDRCodec, ByteRangeOfAnInMemoryBuffer) {
    const Bytes buffer = {1, 2, 3, 4};
    // Copies the view into Bytes so that it can be compared by content.
    auto range = [&](int64_t offset, int64_t count) {
        ByteView v = byteRange(buffer, offset, count);
        return Bytes(v.begin(), v.end());
    };
    // A count past the end is cut to what is there, so offset 2 with count 100 gives the last two
    // bytes. An offset at the end, a negative offset or a zero count gives an empty range, not an
    // exception.
    EXPECT_EQ(range(1, 2), (Bytes{2, 3}));
    EXPECT_EQ(range(2, 100), (Bytes{3, 4}));
    EXPECT_EQ(range(4, 1), Bytes{});
    EXPECT_EQ(range(-1, 2), Bytes{});
    EXPECT_EQ(range(0, 0), Bytes{});
}

}  // namespace
}  // namespace ferrovel
