/*
 * Builds the errors for RPC calls that cannot be decoded, each holding a kind, the offending
 * number (0 where there is none) and a message. The message is composed at construction, so what()
 * only returns it. Equality leaves the text out, so rewording a message does not affect
 * comparisons.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCError.h"

namespace ferrovel {

RPCError::RPCError(Kind kind, uint64_t value, std::string text)
    : kind_(kind), value_(value), text_(std::move(text)) {}

RPCError RPCError::unsupportedMessageType(uint32_t type) {
    return RPCError(Kind::unsupportedMessageType, type,
                    "RPC message type " + std::to_string(type) + " is not a call");
}
RPCError RPCError::unsupportedRPCVersion(uint32_t version) {
    return RPCError(Kind::unsupportedRPCVersion, version,
                    "RPC version " + std::to_string(version) + " is not 2");
}
RPCError RPCError::credentialsTooLarge(uint64_t declared) {
    return RPCError(Kind::credentialsTooLarge, declared,
                    "RPC credential of " + std::to_string(declared) + " bytes exceeds 400");
}
RPCError RPCError::truncated() {
    return RPCError(Kind::truncated, 0, "RPC call truncated");
}
RPCError RPCError::malformedCredentials() {
    return RPCError(Kind::malformedCredentials, 0, "RPC AUTH_SYS credential is malformed");
}

}  // namespace ferrovel
