// The codecs against an independent one: libnfs's own XDR routines, the client the server is tested with.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

extern "C" {
#include <nfsc/libnfs-raw-nfs4.h>
#include <nfsc/libnfs-zdr.h>
}

#include "FerrovelDriveLegacySpike/NFS4/NFS4Attributes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRequest.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"
#include "FerrovelDriveLegacySpike/tests/LibnfsZdrReader.h"

namespace ferrovel {
namespace {

using testing::concat;
using testing::words;
using testing::xdrOpaque;
using testing::ZdrReader;

// Compares the server's XDR codecs with libnfs in both directions. For encoding, one sample
// context becomes attribute bytes, a ZdrReader hands them to the libnfs routine that oracleTable
// lists for the attribute, and the row's lambda checks the decoded value against a literal or the
// context. For decoding, libnfs builds a COMPOUND argument and an AUTH_SYS credential, and the
// server's decoders must give back the same fields. Two tests share the table, whose rows must
// stay in ascending attribute order. Many of its literals repeat values from the sample context,
// so the two must change together.
NFS4AttributeContext sampleContext() {
    NFS4AttributeContext c;
    c.fileHandle = Bytes(40, 0x3C);
    // The top bit is set, so an encoder that kept just the low 32 bits would give 0x42 and fail.
    c.fileID = 0x8000'0000'0000'0042ull;
    c.type = NFS4FileType::directory;
    // Both dates have fractions that are exact in binary, and one is negative, so the seconds and
    // nanoseconds fields both carry something to compare.
    c.attributes = {DriveNodeKind::directory, 4096, -12.75, 700'000'000.125, 0, 3};
    // Major and minor differ, so swapping them on the wire would show.
    c.fsidMajor = 0x466572726F76656Cull;
    c.fsidMinor = 0xFFFF'FFFF'FFFF'FFFEull;
    // The last value lies above what the table expects for maxWrite: 2'097'152 has to come out as
    // 1'048'576, while 131'072 comes out unchanged as maxRead.
    c.capacity = {9'000'000'000ull, 5'000'000'000ull, 100, 50, 131'072, 2'097'152};
    c.ownerName = "0";
    c.groupName = "1234567";
    return c;
}

// The text is counted, so the length has to be passed; nothing here may rely on a terminating
// zero.
std::string utf8Text(const utf8string& s) {
    return std::string(s.utf8string_val, s.utf8string_len);
}

// The expected time comes from the server's own conversion. This therefore checks how a time is
// laid out on the wire, not whether the date was converted rightly.
void expectTime(const nfstime4& t, double driveDate) {
    const NFS4Time expected = nfs4TimeOfDriveDate(driveDate);
    EXPECT_EQ(t.seconds, expected.seconds);
    EXPECT_EQ(t.nseconds, expected.nanoseconds);
}

// Each supported attribute: read one value with libnfs's routine and compare it with the context.
using Check = std::function<bool(ZDR*, const NFS4AttributeContext&)>;
// Pairs a libnfs decode routine with a comparison and hides the value's type, so that rows of
// different types fit in one table. The result is false just when libnfs can't decode the bytes; a
// mismatch found by compare is recorded by the test framework and still returns true.
template <typename T, typename Proc, typename Compare>
Check check(Proc proc, Compare compare) {
    return [proc, compare](ZDR* zdr, const NFS4AttributeContext& c) {
        T value{};
        if (!proc(zdr, &value))
            return false;
        // Strings and arrays in the value may be memory that the reader owns, so the comparison
        // has to happen here, while the reader is alive.
        compare(value, c);
        return true;
    };
}

// Row order matters: one test compares the row numbers with the supported list, and the other
// reads a run of values that carry no labels, where a misplaced row would decode the wrong bytes.
std::vector<std::pair<uint32_t, Check>> oracleTable() {
    namespace A = NFS4Attribute;
    return {
        {A::supportedAttrs, check<fattr4_supported_attrs>(zdr_fattr4_supported_attrs,
                                                          [](const bitmap4& b, auto&) {
                                                              // This has to be fatal, because the next two lines
                                                              // index both words. It leaves just the lambda, so
                                                              // the caller still sees a successful decode.
                                                              ASSERT_EQ(b.bitmap4_len, 2u);
                                                              // Attribute n is bit n % 32 of word n / 32. This
                                                              // word therefore claims attributes 0 to 11, 19, 20,
                                                              // 22, 23 and 29 to 31, which are the 19 rows from
                                                              // supportedAttrs to maxWrite.
                                                              EXPECT_EQ(b.bitmap4_val[0], 0xE0D80FFFu);
                                                              // Bits 1, 3, 4 and 5 here mean attributes 33, 35, 36
                                                              // and 37; the rest are 42 to 45, 47, 50, 52 and 53.
                                                              // Supporting another attribute means changing a word
                                                              // here and adding a row.
                                                              EXPECT_EQ(b.bitmap4_val[1], 0x0034BC3Au);
                                                          })},
        {A::type, check<fattr4_type>(zdr_fattr4_type, [](nfs_ftype4 t, auto&) { EXPECT_EQ(t, NF4DIR); })},
        {A::fhExpireType,
         check<fattr4_fh_expire_type>(zdr_fattr4_fh_expire_type,
                                      [](uint32_t v, auto&) { EXPECT_EQ(v, FH4_VOLATILE_ANY); })},
        {A::change,
         check<fattr4_change>(zdr_fattr4_change, [](uint64_t v, auto& c) { EXPECT_EQ(v, c.changeID()); })},
        {A::size, check<fattr4_size>(zdr_fattr4_size, [](uint64_t v, auto&) { EXPECT_EQ(v, 4096u); })},
        {A::linkSupport,
         check<fattr4_link_support>(zdr_fattr4_link_support, [](bool_t v, auto&) { EXPECT_FALSE(v); })},
        {A::symlinkSupport,
         check<fattr4_symlink_support>(zdr_fattr4_symlink_support, [](bool_t v, auto&) { EXPECT_FALSE(v); })},
        {A::namedAttr,
         check<fattr4_named_attr>(zdr_fattr4_named_attr, [](bool_t v, auto&) { EXPECT_FALSE(v); })},
        {A::fsid, check<fattr4_fsid>(zdr_fattr4_fsid,
                                     [](const fsid4& v, auto& c) {
                                         EXPECT_EQ(v.major, c.fsidMajor);
                                         EXPECT_EQ(v.minor, c.fsidMinor);
                                     })},
        {A::uniqueHandles,
         check<fattr4_unique_handles>(zdr_fattr4_unique_handles, [](bool_t v, auto&) { EXPECT_TRUE(v); })},
        {A::leaseTime,
         check<fattr4_lease_time>(zdr_fattr4_lease_time, [](uint32_t v, auto&) { EXPECT_EQ(v, 3600u); })},
        {A::rdattrError, check<fattr4_rdattr_error>(zdr_fattr4_rdattr_error,
                                                    [](nfsstat4 v, auto&) { EXPECT_EQ(v, NFS4_OK); })},
        {A::fileHandle, check<fattr4_filehandle>(
                            zdr_fattr4_filehandle,
                            [](const nfs_fh4& v, auto& c) {
                                EXPECT_EQ(Bytes(v.nfs_fh4_val, v.nfs_fh4_val + v.nfs_fh4_len), c.fileHandle);
                            })},
        {A::fileID,
         check<fattr4_fileid>(zdr_fattr4_fileid, [](uint64_t v, auto& c) { EXPECT_EQ(v, c.fileID); })},
        {A::filesFree,
         check<fattr4_files_free>(zdr_fattr4_files_free, [](uint64_t v, auto&) { EXPECT_EQ(v, 50u); })},
        {A::filesTotal,
         check<fattr4_files_total>(zdr_fattr4_files_total, [](uint64_t v, auto&) { EXPECT_EQ(v, 100u); })},
        {A::maxName,
         check<fattr4_maxname>(zdr_fattr4_maxname, [](uint32_t v, auto&) { EXPECT_EQ(v, 255u); })},
        {A::maxRead,
         check<fattr4_maxread>(zdr_fattr4_maxread, [](uint64_t v, auto&) { EXPECT_EQ(v, 131'072u); })},
        {A::maxWrite,
         check<fattr4_maxwrite>(zdr_fattr4_maxwrite, [](uint64_t v, auto&) { EXPECT_EQ(v, 1'048'576u); })},
        {A::mode, check<fattr4_mode>(zdr_fattr4_mode, [](uint32_t v, auto&) { EXPECT_EQ(v, 0755u); })},
        {A::numLinks,
         check<fattr4_numlinks>(zdr_fattr4_numlinks, [](uint32_t v, auto&) { EXPECT_EQ(v, 3u); })},
        {A::owner, check<fattr4_owner>(zdr_fattr4_owner,
                                       [](const utf8string& v, auto&) { EXPECT_EQ(utf8Text(v), "0"); })},
        {A::ownerGroup,
         check<fattr4_owner_group>(zdr_fattr4_owner_group,
                                   [](const utf8string& v, auto&) { EXPECT_EQ(utf8Text(v), "1234567"); })},
        {A::spaceAvail, check<fattr4_space_avail>(zdr_fattr4_space_avail,
                                                  [](uint64_t v, auto&) { EXPECT_EQ(v, 5'000'000'000u); })},
        {A::spaceFree, check<fattr4_space_free>(zdr_fattr4_space_free,
                                                [](uint64_t v, auto&) { EXPECT_EQ(v, 5'000'000'000u); })},
        {A::spaceTotal, check<fattr4_space_total>(zdr_fattr4_space_total,
                                                  [](uint64_t v, auto&) { EXPECT_EQ(v, 9'000'000'000u); })},
        {A::spaceUsed,
         check<fattr4_space_used>(zdr_fattr4_space_used, [](uint64_t v, auto&) { EXPECT_EQ(v, 4096u); })},
        {A::timeAccess, check<fattr4_time_access>(zdr_fattr4_time_access,
                                                  [](const nfstime4& t, auto& c) {
                                                      // Access, metadata and modify times are all expected
                                                      // to carry the modification date; creation time has
                                                      // its own.
                                                      expectTime(t, c.attributes.modificationDate);
                                                  })},
        {A::timeCreate, check<fattr4_time_create>(
                            zdr_fattr4_time_create,
                            [](const nfstime4& t, auto& c) { expectTime(t, c.attributes.creationDate); })},
        {A::timeMetadata, check<fattr4_time_metadata>(zdr_fattr4_time_metadata,
                                                      [](const nfstime4& t, auto& c) {
                                                          expectTime(t, c.attributes.modificationDate);
                                                      })},
        {A::timeModify, check<fattr4_time_modify>(zdr_fattr4_time_modify,
                                                  [](const nfstime4& t, auto& c) {
                                                      expectTime(t, c.attributes.modificationDate);
                                                  })},
    };
}

// Encodes one attribute at a time, so a failure points at a single encoder and can't be caused by
// a neighbour's bytes.
TEST(LibnfsOracleCodec, EveryAttributeReadsBackWithItsOwnRoutine) {
    const NFS4AttributeContext context = sampleContext();
    const auto table = oracleTable();
    std::vector<uint32_t> numbers;
    for (const auto& [number, readBack] : table) {
        SCOPED_TRACE(number);
        numbers.push_back(number);
        const NFS4EncodedAttributes one =
            encodeAttributes(NFS4AttributeMask::ofAttributes({number}), context);
        ZdrReader reader(one.values);
        ASSERT_TRUE(readBack(reader.get(), context));
        // Equality here catches surplus bytes, such as wrong padding, that libnfs would leave
        // unread without complaint.
        EXPECT_EQ(reader.position(), one.values.size());
    }
    // Ties the table to the server's list, order included: an attribute the server supports but
    // the table lacks fails here instead of going unchecked.
    EXPECT_EQ(numbers, NFS4Attribute::supported());
}

// Asks for all 64 bits of two mask words, though the table has 31 rows. The encoder has to leave
// out what it doesn't support, because a value for any other attribute would shift everything read
// after it.
TEST(LibnfsOracleCodec, AllAttributesReadInPositionalOrderWithoutRunningShort) {
    const NFS4AttributeContext context = sampleContext();
    const NFS4EncodedAttributes all =
        encodeAttributes(NFS4AttributeMask(std::vector<uint32_t>{0xFFFF'FFFF, 0xFFFF'FFFF}), context);
    ZdrReader reader(all.values);
    for (const auto& [number, readBack] : oracleTable()) {
        SCOPED_TRACE(number);
        // Fatal, since after a failed read the reader's position means nothing for the following
        // rows.
        ASSERT_TRUE(readBack(reader.get(), context));
    }
    // Bytes left over would mean that the encoder wrote a value for which the table has no row.
    EXPECT_EQ(reader.position(), all.values.size());
}

TEST(LibnfsOracleCodec, CompoundArgumentsEncodedByLibnfsReadBackFieldForField) {
    // Writable arrays, because the libnfs structures hold plain char pointers. They and ops must
    // live until the encoding below is done.
    char tag[] = "ferrovel";
    char name[] = "Documents";
    // Bits 1, 3, 4, 8 and 20 of the first word and bit 1 of the second, which is attribute 33.
    uint32_t request[2] = {0x0010'011A, 0x0000'0002};
    // Five bytes with no terminator, so sizeof gives 5 and the encoder has to add three bytes of
    // padding.
    char data[] = {'h', 'e', 'l', 'l', 'o'};
    nfs_argop4 ops[4] = {};
    ops[0].argop = OP_PUTROOTFH;
    ops[1].argop = OP_LOOKUP;
    ops[1].nfs_argop4_u.oplookup.objname = {static_cast<u_int>(std::strlen(name)), name};
    ops[2].argop = OP_GETATTR;
    ops[2].nfs_argop4_u.opgetattr.attr_request = {2, request};
    ops[3].argop = OP_WRITE;
    WRITE4args& write = ops[3].nfs_argop4_u.opwrite;
    write.stateid.seqid = 7;
    // Twelve different bytes, so a reordered or shifted state ID can't compare equal.
    for (int i = 0; i < 12; ++i)
        write.stateid.other[i] = static_cast<char>(i + 1);
    // Needs more than 32 bits; a truncated offset would read back as 1.
    write.offset = 0x1'0000'0001ull;
    write.stable = FILE_SYNC4;
    write.data = {sizeof(data), data};
    COMPOUND4args args{};
    args.tag = {static_cast<u_int>(std::strlen(tag)), tag};
    args.minorversion = 0;
    args.argarray = {4, ops};

    Bytes buffer(1024);
    ZDR zdr{};
    libnfs_zdrmem_create(&zdr, reinterpret_cast<caddr_t>(buffer.data()), static_cast<uint32_t>(buffer.size()),
                         ZDR_ENCODE);
    ASSERT_TRUE(zdr_COMPOUND4args(&zdr, &args));
    // After encoding, the position is the length of the message, 104 bytes here. Without the cut,
    // the unused part of the buffer would make the isAtEnd check at the bottom fail.
    buffer.resize(libnfs_zdr_getpos(&zdr));
    libnfs_zdr_destroy(&zdr);

    // From here on the reads must follow the wire order exactly: tag, minor version, operation
    // count, then each operation's number and arguments.
    XDRDecoder d(buffer);
    EXPECT_EQ(d.string(NFS4Limits::tagBytes), "ferrovel");
    EXPECT_EQ(d.uint32(), 0u);
    EXPECT_EQ(d.uint32(), 4u);
    EXPECT_EQ(d.uint32(), NFS4Operation::putrootfh.rawValue);
    EXPECT_EQ(d.uint32(), NFS4Operation::lookup.rawValue);
    EXPECT_EQ(decodeComponent(d), "Documents");
    EXPECT_EQ(d.uint32(), NFS4Operation::getattr.rawValue);
    EXPECT_EQ(decodeBitmap(d), (std::vector<uint32_t>{0x0010'011A, 2}));
    EXPECT_EQ(d.uint32(), NFS4Operation::write.rawValue);
    EXPECT_EQ(d.uint32(), 7u);
    // The state ID's tail has a fixed size and no length word before it, unlike the written data
    // further down.
    const ByteView other = decodeFixedOpaque(d, NFS4Limits::stateIDOtherBytes);
    EXPECT_EQ(Bytes(other.begin(), other.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(d.uint64(), 0x1'0000'0001ull);
    EXPECT_EQ(NFS4StableHowFromRaw(d.uint32()), NFS4StableHow::fileSync);
    const ByteView written = d.opaque(NFS4Limits::writeBytes);
    EXPECT_EQ(Bytes(written.begin(), written.end()), testing::bytesOf("hello"));
    // Holds only if the three padding bytes after "hello" were consumed too.
    EXPECT_TRUE(d.isAtEnd());
}

// Sixteen is the most auxiliary groups that AUTH_SYS allows, so this is the upper edge the decoder
// must accept.
TEST(LibnfsOracleCodec, AuthSysCallWithSixteenGroups) {
    uint32_t groups[16];
    for (uint32_t i = 0; i < 16; ++i)
        groups[i] = 100 + i;
    AUTH* auth = libnfs_authunix_create("client.local", 501, 20, 16, groups);
    ASSERT_NE(auth, nullptr);
    // Copied out first, because destroying the handle frees the credential bytes.
    const Bytes credential(auth->ah_cred.oa_base, auth->ah_cred.oa_base + auth->ah_cred.oa_length);
    const uint32_t flavor = auth->ah_cred.oa_flavor;
    libnfs_auth_destroy(auth);

    // Builds the call header by hand: transaction ID, 0 for a call, RPC version 2, program,
    // version, procedure, then the credential. The pair of zeros is an empty verifier of flavour
    // none, and the last three words are the body.
    const Bytes call = concat({words({0xCAFE, 0, 2, NFS4Program::number, NFS4Program::version,
                                      NFS4Program::procedureCompound, flavor}),
                               xdrOpaque(credential), words({0, 0}), words({0, 0, 0})});
    const RPCRequest request = RPCRequest::decodeCall(call);
    // Checked fatally, as the next line dereferences the pointer.
    ASSERT_NE(request.credentials.authSys(), nullptr);
    const RPCAuthSys& sys = *request.credentials.authSys();
    EXPECT_EQ(sys.machineName, "client.local");
    EXPECT_EQ(sys.uid, 501u);
    EXPECT_EQ(sys.gid, 20u);
    EXPECT_EQ(sys.auxiliaryGIDs, std::vector<uint32_t>(groups, groups + 16));
    // The body must come back as the same twelve bytes. The credentials are compared with the
    // decoded value itself, so their content rests on the field checks above.
    EXPECT_EQ(request,
              (RPCRequest{0xCAFE, NFS4Program::number, NFS4Program::version, NFS4Program::procedureCompound,
                          RPCCredentials::sys(sys), HeldBytes::own(words({0, 0, 0}))}));
}

}  // namespace
}  // namespace ferrovel
