// Payload codecs of the session and pairing kinds.
#include "FerrovelCore/Wire/ControlFields.h"
#include "FerrovelCore/Wire/ControlKindsSession.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel::control {

using namespace controlfields;

namespace {
constexpr uint64_t nameLimit = 1024;
}  // namespace

void Hello::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt16(version);
    writer.writeUInt8(static_cast<uint8_t>(role));
    writer.writeString(deviceID);
    writer.writeString(deviceName);
    writer.writeData(publicKey);
}

Hello Hello::decodePayload(BinaryReader& reader) {
    Hello hello;
    hello.version = reader.readUInt16();
    const uint8_t roleByte = reader.readUInt8();
    const std::optional<DeviceRole> role = DeviceRoleFromRaw(roleByte);
    if (!role)
        throw WireError::invalidValue("bad role " + std::to_string(roleByte));
    hello.role = *role;
    hello.deviceID = readBoundedString(reader, nameLimit, "hello deviceID");
    hello.deviceName = readBoundedString(reader, nameLimit, "hello deviceName");
    hello.publicKey = reader.readData();
    return hello;
}

void PairRequest::encodePayload(BinaryWriter& writer) const {
    writer.writeData(hostPublicKey);
}
PairRequest PairRequest::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void PairResponse::encodePayload(BinaryWriter& writer) const {
    writer.writeData(targetPublicKey);
}
PairResponse PairResponse::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void PairConfirm::encodePayload(BinaryWriter& writer) const {
    writer.writeData(tag);
}
PairConfirm PairConfirm::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void PairResult::encodePayload(BinaryWriter& writer) const {
    writeBool(writer, accepted);
}
PairResult PairResult::decodePayload(BinaryReader& reader) {
    return {readLenientBool(reader)};
}

void Capabilities::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(flags);
}
Capabilities Capabilities::decodePayload(BinaryReader& reader) {
    return {reader.readUInt64()};
}

void Heartbeat::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(token);
}
Heartbeat Heartbeat::decodePayload(BinaryReader& reader) {
    return {reader.readUInt64()};
}

void PairCommit::encodePayload(BinaryWriter& writer) const {
    writer.writeData(commitment);
}
PairCommit PairCommit::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void PairReveal::encodePayload(BinaryWriter& writer) const {
    writer.writeData(ephPublicKey);
    writer.writeData(nonce);
    writer.writeData(tlsFingerprint);
    writer.writeString(machineID);
    writer.writeString(deviceName);
}

PairReveal PairReveal::decodePayload(BinaryReader& reader) {
    PairReveal reveal;
    reveal.ephPublicKey = reader.readData();
    reveal.nonce = reader.readData();
    reveal.tlsFingerprint = reader.readData();
    reveal.machineID = readBoundedString(reader, machineIDLimit, "pairReveal machineID");
    reveal.deviceName = readBoundedString(reader, nameLimit, "pairReveal deviceName");
    return reveal;
}

void PairSasConfirm::encodePayload(BinaryWriter& writer) const {
    writeBool(writer, accepted);
}
PairSasConfirm PairSasConfirm::decodePayload(BinaryReader& reader) {
    return {readLenientBool(reader)};
}

void SessionKeyOffer::encodePayload(BinaryWriter& writer) const {
    writer.writeData(ephPublicKey);
}
SessionKeyOffer SessionKeyOffer::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void SessionKeyAccept::encodePayload(BinaryWriter& writer) const {
    writer.writeData(ephPublicKey);
}
SessionKeyAccept SessionKeyAccept::decodePayload(BinaryReader& reader) {
    return {reader.readData()};
}

void Unpair::encodePayload(BinaryWriter&) const {}
Unpair Unpair::decodePayload(BinaryReader&) {
    return {};
}

void PeerWillQuit::encodePayload(BinaryWriter&) const {}
PeerWillQuit PeerWillQuit::decodePayload(BinaryReader&) {
    return {};
}

void PairingRefused::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt8(static_cast<uint8_t>(reason));
}

PairingRefused PairingRefused::decodePayload(BinaryReader& reader) {
    PairingRefused refused{WirePairingRefusalFromWireByte(reader.readUInt8())};
    requireNoTrailing(reader, "pairingRefused trailing bytes ");
    return refused;
}

void LoginWindowKey::encodePayload(BinaryWriter& writer) const {
    writer.writeData(fingerprint);
}

LoginWindowKey LoginWindowKey::decodePayload(BinaryReader& reader) {
    LoginWindowKey key{reader.readData(ControlMessage::meshFingerprintBytes, "loginWindowKey")};
    const size_t length = key.fingerprint.size();
    // The length is named also when the fault is trailing bytes: both mean a malformed key record.
    if ((length != 0 && length != ControlMessage::meshFingerprintBytes) || !reader.atEnd()) {
        throw WireError::invalidValue("loginWindowKey length " + std::to_string(length));
    }
    return key;
}

}  // namespace ferrovel::control
