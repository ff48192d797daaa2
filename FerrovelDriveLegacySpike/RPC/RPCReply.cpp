#include "FerrovelDriveLegacySpike/RPC/RPCReply.h"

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
    if (e.failure())
        throw *e.failure();
    return e.take();
}

}  // namespace ferrovel
