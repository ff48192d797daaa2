/*
 * Decodes one complete record into a call. Both decodeCall forms run decodeCallHeader, which fills
 * in the header fields and credentials and returns the offset of the arguments; they differ in
 * whether the arguments are copied or share the record's buffer. A failure leaves by exception,
 * and the partly filled request is lost with it.
 */
#include "FerrovelDriveLegacySpike/RPC/RPCRequest.h"

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelDriveLegacySpike/RPC/RPCError.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"

namespace ferrovel {
namespace {

constexpr uint32_t messageTypeCall = 0;
constexpr uint32_t rpcVersion = 2;

// One opaque_auth: its flavour and body, with an over-long body named as such.
std::pair<uint32_t, ByteView> readOpaqueAuth(XDRDecoder& decoder) {
    const uint32_t flavor = decoder.uint32();
    // Only the over-long case is renamed, keeping the declared length; other codec errors pass
    // through unchanged.
    try {
        return {flavor, decoder.opaque(RPCRequest::maximumCredentialBytes)};
    } catch (const XDRError& e) {
        if (e.kind() == XDRError::Kind::lengthExceedsMaximum)
            throw RPCError::credentialsTooLarge(e.declared());
        throw;
    }
}

RPCAuthSys decodeAuthSys(ByteView body) {
    try {
        XDRDecoder decoder(body);
        RPCAuthSys auth;
        auth.stamp = decoder.uint32();
        auth.machineName = decoder.string(RPCAuthSys::maximumMachineNameBytes);
        auth.uid = decoder.uint32();
        auth.gid = decoder.uint32();
        const uint32_t count = decoder.uint32();
        // Checked before the reserve, so a declared count cannot make it allocate for more than 16
        // entries. A count of 16 needs 64 bytes left; the 64-bit product cannot wrap for a huge
        // count.
        if (count > RPCAuthSys::maximumAuxiliaryGIDs || decoder.remainingByteCount() < int64_t{count} * 4) {
            throw RPCError::malformedCredentials();
        }
        auth.auxiliaryGIDs.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            auth.auxiliaryGIDs.push_back(decoder.uint32());
        return auth;
    } catch (const XDRError&) {
        throw RPCError::malformedCredentials();
    }
}

}  // namespace

std::optional<RPCAuthFlavor> RPCAuthFlavorFromRaw(uint32_t raw) {
    // Only values with an enumerator are cast; 4, 5 and anything above 6 give none.
    switch (raw) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 6:
            return static_cast<RPCAuthFlavor>(raw);
        default:
            return std::nullopt;
    }
}

namespace {

// Everything up to the arguments; returns where they start.
size_t decodeCallHeader(ByteView record, RPCRequest& request) {
    XDRDecoder decoder(record);
    request.transactionID = decoder.uint32();
    const uint32_t type = decoder.uint32();
    if (type != messageTypeCall)
        throw RPCError::unsupportedMessageType(type);
    const uint32_t version = decoder.uint32();
    if (version != rpcVersion)
        throw RPCError::unsupportedRPCVersion(version);
    request.program = decoder.uint32();
    request.version = decoder.uint32();
    request.procedure = decoder.uint32();
    const auto [flavor, credential] = readOpaqueAuth(decoder);
    // It must be read before the credential is interpreted, because the arguments start right
    // behind it. An over-long verifier is therefore reported ahead of a malformed AUTH_SYS body.
    readOpaqueAuth(decoder);  // the verifier is read and dropped
    if (flavor == static_cast<uint32_t>(RPCAuthFlavor::none)) {
        request.credentials = RPCCredentials::none();
    } else if (flavor == static_cast<uint32_t>(RPCAuthFlavor::sys)) {
        request.credentials = RPCCredentials::sys(decodeAuthSys(credential));
    } else {
        // The body is copied, so these credentials do not depend on the record staying alive.
        request.credentials = RPCCredentials::other(flavor, Bytes(credential.begin(), credential.end()));
    }
    // With two empty auth bodies the header is ten words, so a record of 100 bytes has 60
    // remaining and the arguments start at 40.
    return record.size() - static_cast<size_t>(decoder.remainingByteCount());
}

}  // namespace

RPCRequest RPCRequest::decodeCall(ByteView record) {
    RPCRequest request;
    const ByteView rest = record.subspan(decodeCallHeader(record, request));
    request.body = HeldBytes::own(Bytes(rest.begin(), rest.end()));
    return request;
}

RPCRequest RPCRequest::decodeCall(const HeldBytes& record) {
    RPCRequest request;
    // Copying the holder shares ownership of the record's buffer, so the view stays valid after
    // the caller drops the record.
    request.body = {record.holder, record.view.subspan(decodeCallHeader(record.view, request))};
    return request;
}

// Checks neither message type nor version, so it also works on records that decodeCall rejects.
std::optional<uint32_t> RPCRequest::transactionIDOfRecord(ByteView record) {
    if (record.size() < 4)
        return std::nullopt;
    return loadUInt32BE(record.data());
}

}  // namespace ferrovel
