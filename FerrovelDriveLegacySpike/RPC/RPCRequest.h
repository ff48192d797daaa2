#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/HeldBytes.h"

namespace ferrovel {

// The credential flavours RPC knows by name.
enum class RPCAuthFlavor : uint32_t { none = 0, sys = 1, shortHand = 2, dh = 3, rpcsecGSS = 6 };
std::optional<RPCAuthFlavor> RPCAuthFlavorFromRaw(uint32_t raw);

// The AUTH_SYS parameters in wire order.
struct RPCAuthSys {
    static constexpr size_t maximumAuxiliaryGIDs = 16;
    static constexpr int64_t maximumMachineNameBytes = 255;

    uint32_t stamp = 0;
    std::string machineName;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::vector<uint32_t> auxiliaryGIDs;
    bool operator==(const RPCAuthSys&) const = default;
};

// Who the caller says it is: AUTH_NONE, decoded AUTH_SYS, or another flavour left undecoded.
struct RPCCredentials {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Other {
        uint32_t flavor = 0;
        Bytes body;
        bool operator==(const Other&) const = default;
    };
    std::variant<None, RPCAuthSys, Other> value;

    static RPCCredentials none() { return {None{}}; }
    static RPCCredentials sys(RPCAuthSys auth) { return {std::move(auth)}; }
    static RPCCredentials other(uint32_t flavor, Bytes body) { return {Other{flavor, std::move(body)}}; }
    const RPCAuthSys* authSys() const { return std::get_if<RPCAuthSys>(&value); }
    bool isNone() const { return std::holds_alternative<None>(value); }
    bool operator==(const RPCCredentials&) const = default;
};

// One decoded call: the header, the caller's credentials and the procedure's arguments undecoded.
struct RPCRequest {
    // The longest credential body and verifier body accepted.
    static constexpr int64_t maximumCredentialBytes = 400;

    uint32_t transactionID = 0;
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t procedure = 0;
    RPCCredentials credentials = RPCCredentials::none();
    // The arguments; decoded from a held record, a view into it that keeps it alive.
    HeldBytes body;
    bool operator==(const RPCRequest&) const = default;

    // One complete record to a call; throws RPCError or XDRError at the first problem. The arguments
    // are copied out of a record given as a view, and are left where they are in a held one.
    static RPCRequest decodeCall(ByteView record);
    static RPCRequest decodeCall(const HeldBytes& record);
    // The record's first word, to answer a call whose decoding failed; none for under four bytes.
    static std::optional<uint32_t> transactionIDOfRecord(ByteView record);
};

}  // namespace ferrovel
