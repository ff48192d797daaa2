#include "FerrovelDriveLegacySpike/RPC/RPCReply.h"

#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {
namespace {

constexpr uint32_t messageTypeReply = 1;
constexpr uint32_t accepted = 0;
constexpr uint32_t denied = 1;

void appendNullVerifier(XDREncoder& e) {
    e.append(uint32_t{0});
    e.append(uint32_t{0});
}

void appendAccepted(XDREncoder& e, uint32_t acceptStat) {
    e.append(accepted);
    appendNullVerifier(e);
    e.append(acceptStat);
}

}  // namespace

Bytes RPCReply::encoded() const {
    XDREncoder e;
    encodeInto(e);
    if (e.failure())
        throw *e.failure();
    return e.take();
}

Bytes RPCReply::framed() const {
    constexpr int64_t headerBytes = 4 + 8 * 4;  // the framing word and the longest reply header
    XDREncoder e(headerBytes + static_cast<int64_t>(body.size()));
    e.append(uint32_t{0});  // the framing word, once the length is known
    encodeInto(e);
    if (e.failure())
        throw *e.failure();
    Bytes record = e.take();
    const auto n = static_cast<int64_t>(record.size()) - 4;
    if (n > RPCRecordStream::maximumFragmentBytes)
        throw RPCRecordStreamError::recordTooLargeToFrame(n, RPCRecordStream::maximumFragmentBytes);
    const uint32_t word = 0x8000'0000u + static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i)
        record[static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (24 - 8 * i));
    return record;
}

void RPCReply::encodeInto(XDREncoder& e) const {
    e.append(transactionID);
    e.append(messageTypeReply);
    using Kind = RPCReplyStatus::Kind;
    switch (status.kind) {
        case Kind::success:
            appendAccepted(e, 0);
            e.appendRaw(body);
            break;
        case Kind::programUnavailable:
            appendAccepted(e, 1);
            break;
        case Kind::programMismatch:
            appendAccepted(e, 2);
            e.append(status.low);
            e.append(status.high);
            break;
        case Kind::procedureUnavailable:
            appendAccepted(e, 3);
            break;
        case Kind::garbageArguments:
            appendAccepted(e, 4);
            break;
        case Kind::systemError:
            appendAccepted(e, 5);
            break;
        case Kind::rpcVersionMismatch:
            e.append(denied);
            e.append(uint32_t{0});
            e.append(status.low);
            e.append(status.high);
            break;
        case Kind::authenticationError:
            e.append(denied);
            e.append(uint32_t{1});
            e.append(status.authStat);
            break;
    }
}

}  // namespace ferrovel
