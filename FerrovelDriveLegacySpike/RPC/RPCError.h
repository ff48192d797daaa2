#pragma once
#include <cstdint>
#include <string>

#include "FerrovelCore/Codec/DecodeError.h"

namespace ferrovel {

// What decoding an RPC call throws besides the XDR codec's own errors.
class RPCError : public DecodeError {
public:
    enum class Kind : uint8_t {
        unsupportedMessageType,  // the message-type word was not CALL (0)
        unsupportedRPCVersion,   // the RPC version word was not 2
        credentialsTooLarge,     // a credential or verifier body declared more than 400 bytes
        truncated,               // the call ended early
        malformedCredentials,    // an AUTH_SYS body that does not parse
    };

    static RPCError unsupportedMessageType(uint32_t type);
    static RPCError unsupportedRPCVersion(uint32_t version);
    static RPCError credentialsTooLarge(uint64_t declared);
    static RPCError truncated();
    static RPCError malformedCredentials();

    Kind kind() const { return kind_; }
    // The message type, the version or the declared credential length, by case; 0 otherwise.
    uint64_t value() const { return value_; }

    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const RPCError& other) const { return kind_ == other.kind_ && value_ == other.value_; }

private:
    RPCError(Kind kind, uint64_t value, std::string text);
    Kind kind_;
    uint64_t value_;
    std::string text_;
};

}  // namespace ferrovel
