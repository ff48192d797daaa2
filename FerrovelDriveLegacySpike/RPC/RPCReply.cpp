/*
 * Writes replies in the RPC wire layout, bare or behind a framing word. The three encoders share
 * encodeInto, which picks the words by status and writes a body only for success; they then check
 * the encoder's failure and throw it. The framed forms reserve four bytes first and fill them in
 * once the length is known. framedParts consumes the reply's moreBody, so it comes last in a
 * reply's use.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCReply.h"

#include "FerrovelDriveLegacySpike/RPC/RPCRecordStream.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"

namespace ferrovel {
namespace {

constexpr uint32_t messageTypeReply = 1;
constexpr uint32_t accepted = 0;
constexpr uint32_t denied = 1;

// Flavour 0 (AUTH_NONE), then a body length of 0.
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

// The status is not looked at, so a failure reply returns bytes here that its encoding would leave
// out.
Bytes RPCReply::wholeBody() const {
    size_t total = body.size();
    for (const HeldBytes& part : moreBody)
        total += part.size();
    Bytes whole;
    whole.reserve(total);
    whole.insert(whole.end(), body.begin(), body.end());
    for (const HeldBytes& part : moreBody)
        whole.insert(whole.end(), part.view.begin(), part.view.end());
    return whole;
}

Bytes RPCReply::encoded() const {
    XDREncoder e;
    encodeInto(e, true);
    if (e.failure())
        throw *e.failure();
    return e.take();
}

namespace {

// The longest is programMismatch: transaction ID, message type, accepted, two verifier words,
// accept status, low and high.
constexpr int64_t framedHeaderBytes = 4 + 8 * 4;  // the framing word and the longest reply header

// Writes the framing word over the first four bytes, for a record of n bytes behind it.
void putFramingWord(Bytes& record, int64_t n) {
    if (n > RPCRecordStream::maximumFragmentBytes)
        throw RPCRecordStreamError::recordTooLargeToFrame(n, RPCRecordStream::maximumFragmentBytes);
    const uint32_t word = 0x8000'0000u + static_cast<uint32_t>(n);
    // Most significant byte first: for n = 0x1234 the bytes are 80 00 12 34.
    for (int i = 0; i < 4; ++i)
        record[static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (24 - 8 * i));
}

}  // namespace

Bytes RPCReply::framed() const {
    int64_t bodyBytes = static_cast<int64_t>(body.size());
    for (const HeldBytes& part : moreBody)
        bodyBytes += static_cast<int64_t>(part.size());
    XDREncoder e(framedHeaderBytes + bodyBytes);
    e.append(uint32_t{0});  // the framing word, once the length is known
    encodeInto(e, true);
    if (e.failure())
        throw *e.failure();
    Bytes record = e.take();
    // Measured from what was written, not from bodyBytes, which also counts a body that a failure
    // reply omits.
    putFramingWord(record, static_cast<int64_t>(record.size()) - 4);
    return record;
}

std::vector<HeldBytes> RPCReply::framedParts() && {
    XDREncoder e(framedHeaderBytes + static_cast<int64_t>(body.size()));
    e.append(uint32_t{0});
    encodeInto(e, false);
    if (e.failure())
        throw *e.failure();
    Bytes head = e.take();
    int64_t n = static_cast<int64_t>(head.size()) - 4;
    // The first slot is held open for the head, whose framing word needs the length of all the
    // parts.
    std::vector<HeldBytes> parts(1);
    // Counted only for success, to match encodeInto. With six header words, a body of 8 bytes and
    // one part of 4,096, n is 24 + 8 + 4,096 = 4,128.
    if (status.kind == RPCReplyStatus::Kind::success) {
        for (HeldBytes& part : moreBody) {
            n += static_cast<int64_t>(part.size());
            parts.push_back(std::move(part));
        }
    }
    moreBody.clear();
    putFramingWord(head, n);
    parts.front() = HeldBytes::own(std::move(head));
    return parts;
}

void RPCReply::encodeInto(XDREncoder& e, bool withMoreBody) const {
    e.append(transactionID);
    e.append(messageTypeReply);
    using Kind = RPCReplyStatus::Kind;
    switch (status.kind) {
        case Kind::success:
            appendAccepted(e, 0);
            e.appendRaw(body);
            if (withMoreBody)
                for (const HeldBytes& part : moreBody)
                    e.appendRaw(part.view);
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
        // A denied reply has no verifier: the reason follows at once, 0 for a version mismatch and
        // 1 for an authentication error.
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
