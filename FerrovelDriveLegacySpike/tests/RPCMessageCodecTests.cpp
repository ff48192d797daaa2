/*
 * Checks the RPC message layer against calls and replies built word by word. callBody puts a
 * credential, often one from authSysBody, behind callHeader, and decodeCall has to return the
 * matching request or the exact error, from plain bytes as well as from a held record. Replies go
 * the other way, from a status to the expected words and then to the framed record. The last test
 * covers the serialisation a service gets when it does not choose one.
 */
#include <gtest/gtest.h>

#include "FerrovelDriveLegacySpike/RPC/RPCError.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/RPC/RPCReply.h"
#include "FerrovelDriveLegacySpike/RPC/RPCRequest.h"
#include "FerrovelDriveLegacySpike/RPC/RPCService.h"
#include "FerrovelDriveLegacySpike/XDR/XDRError.h"
#include "FerrovelDriveLegacySpike/tests/LegacySpikeTestSupport.h"

namespace ferrovel {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::words;
using testing::xdrOpaque;

// A call header up to the credential: xid 0x11223344, CALL, RPC 2, program, version, procedure.
Bytes callHeader(uint32_t rpcVersion = 2) {
    return words({0x11223344, 0, rpcVersion, 100003, 4, 1});
}

// The announced group count and the groups really written are separate, so a body can promise more
// than it holds: (2, 1) announces two and carries only 1000. The fields are 99, the machine name,
// 501, 20, the count and then the groups from 1000 up.
Bytes authSysBody(uint32_t groupCount, uint32_t groupsPresent,
                  const Bytes& machine = testing::bytesOf("mac")) {
    Bytes body = concat({words({99}), xdrOpaque(machine), words({501, 20, groupCount})});
    for (uint32_t i = 0; i < groupsPresent; ++i)
        body = concat({body, words({1000 + i})});
    return body;
}

// Credential and verifier each go out as a flavor word and a length-prefixed opaque; the
// verifier's flavor is 0 throughout. The arguments follow raw, without length or padding, so the
// decoder has to take whatever is left as the body.
Bytes callBody(uint32_t flavor, const Bytes& credential, const Bytes& verifier = {}, const Bytes& args = {}) {
    return concat(
        {callHeader(), words({flavor}), xdrOpaque(credential), words({0}), xdrOpaque(verifier), args});
}

TEST(RPCMessageCodec, DecodesTheCallHeaderCredentialsAndLeavesTheArguments) {
    const RPCRequest none = RPCRequest::decodeCall(callBody(0, {}));
    EXPECT_EQ(none, (RPCRequest{0x11223344, 100003, 4, 1, RPCCredentials::none(), {}}));

    // Sixteen groups is the largest list accepted; 17 is refused in the next test. Five argument
    // bytes show that the body need not be a multiple of four.
    const RPCRequest sys = RPCRequest::decodeCall(callBody(1, authSysBody(16, 16), {}, Bytes{1, 2, 3, 4, 5}));
    RPCAuthSys expected{99, "mac", 501, 20, {}};
    for (uint32_t i = 0; i < 16; ++i)
        expected.auxiliaryGIDs.push_back(1000 + i);
    EXPECT_EQ(sys.credentials, RPCCredentials::sys(expected));
    EXPECT_EQ(bytesOf(sys.body), (Bytes{1, 2, 3, 4, 5}));

    // From a held record the arguments stay where the record holds them, and keep it alive.
    const HeldBytes record = HeldBytes::own(callBody(1, authSysBody(16, 16), {}, Bytes{1, 2, 3, 4, 5}));
    RPCRequest held = RPCRequest::decodeCall(record);
    EXPECT_EQ(held, sys);
    // Equality above shows that the bytes match, not where they lie. The arguments are the
    // record's last 5 bytes, so a copy would fail here, and the shared holder is what keeps that
    // memory valid after the record itself goes.
    EXPECT_EQ(held.body.view.data(), record.view.data() + record.size() - 5);
    EXPECT_EQ(held.body.holder, record.holder);

    // Bytes after the group list are ignored; a body sent with AUTH_NONE is dropped.
    EXPECT_EQ(RPCRequest::decodeCall(callBody(1, concat({authSysBody(0, 0), words({7})}))).credentials,
              RPCCredentials::sys({99, "mac", 501, 20, {}}));
    EXPECT_EQ(RPCRequest::decodeCall(callBody(0, Bytes{1, 2, 3})).credentials, RPCCredentials::none());
    // A flavor without a decoder of its own is kept with its raw bytes and does not fail the call.
    EXPECT_EQ(RPCRequest::decodeCall(callBody(6, Bytes{9, 9})).credentials,
              RPCCredentials::other(6, Bytes{9, 9}));
}

TEST(RPCMessageCodec, RefusesCallsInTheOrderOfTheirFields) {
    const Bytes garbage(64, 0xFF);
    struct Case {
        const char* what;
        Bytes record;
        std::optional<RPCError> rpc;  // else an XDR truncation
    };
    // Several records are also wrong or cut off after the faulty field, which fixes the order of
    // the checks. Version 3 ends right after the version word, and the 401-byte verifier has no
    // data behind it, yet both report their own error and not a truncation. Running short inside
    // the credential body is malformedCredentials; running short in the record around it is an XDR
    // truncation. C0 80 is an overlong form that UTF-8 forbids.
    const Case cases[] = {
        {"a reply sent to the server", concat({words({1, 1}), garbage}), RPCError::unsupportedMessageType(1)},
        {"RPC version 3 before the program", concat({words({1, 0, 3})}), RPCError::unsupportedRPCVersion(3)},
        {"credential of 401 bytes", concat({callHeader(), words({1, 401}), Bytes(404, 0)}),
         RPCError::credentialsTooLarge(401)},
        {"verifier of 401 bytes", concat({callHeader(), words({0, 0, 0, 401})}),
         RPCError::credentialsTooLarge(401)},
        {"17 groups", callBody(1, authSysBody(17, 17)), RPCError::malformedCredentials()},
        {"2 groups announced, 1 present", callBody(1, authSysBody(2, 1)), RPCError::malformedCredentials()},
        {"machine name of 256 bytes", callBody(1, authSysBody(0, 0, Bytes(256, 'm'))),
         RPCError::malformedCredentials()},
        {"machine name not UTF-8", callBody(1, authSysBody(0, 0, Bytes{0xC0, 0x80})),
         RPCError::malformedCredentials()},
        {"short AUTH_SYS body", callBody(1, words({1, 0})), RPCError::malformedCredentials()},
        {"ends in the header", words({1, 0, 2, 100003}), std::nullopt},
        {"ends before the verifier", concat({callHeader(), words({0, 0})}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both overloads of decodeCall have to refuse a record in the same way, so each case runs
        // through plain bytes and a held copy.
        const HeldBytes held = HeldBytes::own(c.record);
        if (c.rpc) {
            EXPECT_THROWN(RPCRequest::decodeCall(c.record), RPCError,
                          [&](const RPCError& e) { EXPECT_EQ(e, *c.rpc); });
            EXPECT_THROWN(RPCRequest::decodeCall(held), RPCError,
                          [&](const RPCError& e) { EXPECT_EQ(e, *c.rpc); });
        } else {
            EXPECT_THROWN(RPCRequest::decodeCall(c.record), XDRError,
                          [](const XDRError& e) { EXPECT_EQ(e.kind(), XDRError::Kind::truncated); });
            EXPECT_THROWN(RPCRequest::decodeCall(held), XDRError,
                          [](const XDRError& e) { EXPECT_EQ(e.kind(), XDRError::Kind::truncated); });
        }
    }
}

TEST(RPCMessageCodec, TransactionIDOfAnUndecodableRecord) {
    // Only the first four bytes count, read big-endian: 0, 0, 1, 2 is 1 * 256 + 2 = 258, and the
    // stray FF after them does no harm. Three bytes are too few for an ID.
    EXPECT_EQ(RPCRequest::transactionIDOfRecord(Bytes{0, 0, 1}), std::nullopt);
    EXPECT_EQ(RPCRequest::transactionIDOfRecord(Bytes{0, 0, 1, 2, 0xFF}), 258u);
}

TEST(RPCMessageCodec, EncodesEveryReplyStatus) {
    struct Case {
        RPCReplyStatus status;
        Bytes expected;
    };
    // Each reply starts with the transaction ID 7 and 1 for a reply. An accepted one goes on with
    // 0, an empty verifier (0, 0) and its status, where a program mismatch adds the lowest and
    // highest version. A denied one has 1 and no verifier: then 0 with the version range, or 1
    // with the authentication reason.
    const Case cases[] = {
        {RPCReplyStatus::success(), words({7, 1, 0, 0, 0, 0, 0xBEEF})},
        {RPCReplyStatus::programUnavailable(), words({7, 1, 0, 0, 0, 1})},
        {RPCReplyStatus::programMismatch(4, 4), words({7, 1, 0, 0, 0, 2, 4, 4})},
        {RPCReplyStatus::procedureUnavailable(), words({7, 1, 0, 0, 0, 3})},
        {RPCReplyStatus::garbageArguments(), words({7, 1, 0, 0, 0, 4})},
        {RPCReplyStatus::systemError(), words({7, 1, 0, 0, 0, 5})},
        {RPCReplyStatus::rpcVersionMismatch(2, 2), words({7, 1, 1, 0, 2, 2})},
        {RPCReplyStatus::authenticationError(1), words({7, 1, 1, 1, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status.kind));
        // The body goes out only with success.
        EXPECT_EQ((RPCReply{7, c.status, words({0xBEEF})}.encoded()), c.expected);
        // Framing must add just the record header to the same encoded bytes.
        EXPECT_EQ((RPCReply{7, c.status, words({0xBEEF})}.framed()), RPCRecordStream::frame(c.expected));
    }
}

TEST(RPCMessageCodec, ServiceWithoutAnOpinionRunsEveryCallAsABarrier) {
    // Quiet does not override serialisation(), so the base class's answer is the one under test.
    struct Quiet final : RPCService {
        uint32_t program() const override { return 1; }
        RPCVersionRange supportedVersions() const override { return {1, 1}; }
        RPCReply reply(const RPCRequest& r) override {
            return {r.transactionID, RPCReplyStatus::success(), {}};
        }
    } service;
    EXPECT_EQ(service.serialisation(RPCRequest{}), RPCRequestSerialisation::barrier());
    std::hash<RPCRequestSerialisation> hash;
    // Equal keys must hash alike for use in unordered containers. Different keys are compared only
    // by value, since their hashes may collide.
    EXPECT_EQ(hash(RPCRequestSerialisation::exclusive({1, 2})),
              hash(RPCRequestSerialisation::exclusive({1, 2})));
    EXPECT_NE(RPCRequestSerialisation::exclusive({1, 2}), RPCRequestSerialisation::exclusive({1, 3}));
}

}  // namespace
}  // namespace ferrovel
