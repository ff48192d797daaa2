#pragma once
#include <cstdint>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel {

// How a call was answered, with the words each case puts on the wire.
struct RPCReplyStatus {
    enum class Kind : uint8_t {
        success,               // MSG_ACCEPTED, SUCCESS, then the body
        programUnavailable,    // MSG_ACCEPTED, PROG_UNAVAIL
        programMismatch,       // MSG_ACCEPTED, PROG_MISMATCH, low, high
        procedureUnavailable,  // MSG_ACCEPTED, PROC_UNAVAIL
        garbageArguments,      // MSG_ACCEPTED, GARBAGE_ARGS
        systemError,           // MSG_ACCEPTED, SYSTEM_ERR
        rpcVersionMismatch,    // MSG_DENIED, RPC_MISMATCH, low, high
        authenticationError,   // MSG_DENIED, AUTH_ERROR, auth_stat
    };
    Kind kind = Kind::success;
    uint32_t low = 0;       // the mismatch cases
    uint32_t high = 0;      // the mismatch cases
    uint32_t authStat = 0;  // authenticationError
    bool operator==(const RPCReplyStatus&) const = default;

    static RPCReplyStatus success() { return {Kind::success}; }
    static RPCReplyStatus programUnavailable() { return {Kind::programUnavailable}; }
    static RPCReplyStatus programMismatch(uint32_t low, uint32_t high) {
        return {Kind::programMismatch, low, high};
    }
    static RPCReplyStatus procedureUnavailable() { return {Kind::procedureUnavailable}; }
    static RPCReplyStatus garbageArguments() { return {Kind::garbageArguments}; }
    static RPCReplyStatus systemError() { return {Kind::systemError}; }
    static RPCReplyStatus rpcVersionMismatch(uint32_t low, uint32_t high) {
        return {Kind::rpcVersionMismatch, low, high};
    }
    static RPCReplyStatus authenticationError(uint32_t authStat) {
        return {Kind::authenticationError, 0, 0, authStat};
    }
};

// The auth_stat values this server answers with.
namespace RPCAuthStat {
inline constexpr uint32_t badCredentials = 1;  // AUTH_BADCRED
inline constexpr uint32_t tooWeak = 5;         // AUTH_TOOWEAK
}  // namespace RPCAuthStat

class XDREncoder;

// One reply; the body (already XDR) is written only for success.
struct RPCReply {
    uint32_t transactionID = 0;
    RPCReplyStatus status;
    Bytes body;
    // The rest of the body after `body`, in the buffers the service handed over (a READ's file bytes,
    // held where the store keeps them), so they reach the socket without being copied behind the
    // rest. Usually empty.
    std::vector<HeldBytes> moreBody{};
    bool operator==(const RPCReply&) const = default;

    // body and moreBody in one buffer.
    Bytes wholeBody() const;
    // The reply as one record body; every reply carries an empty AUTH_NONE verifier.
    Bytes encoded() const;
    // The same record whole, behind its framing word, written in one pass into one buffer.
    Bytes framed() const;
    // The bytes of framed() as parts for one gathered write: the framing word, the header and `body`
    // in the first, then the buffers of moreBody, moved and not copied.
    std::vector<HeldBytes> framedParts() &&;

private:
    void encodeInto(XDREncoder& e, bool withMoreBody) const;
};

}  // namespace ferrovel
