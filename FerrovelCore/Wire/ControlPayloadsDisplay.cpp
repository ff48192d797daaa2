// Wire records and payload codecs of the display, arrangement, mesh and network kinds.
#include <algorithm>

#include "FerrovelCore/Wire/ControlFields.h"
#include "FerrovelCore/Wire/ControlKindsDisplay.h"
#include "FerrovelCore/Wire/ControlMessage.h"

namespace ferrovel {

using namespace controlfields;

// MARK: records

void WireDisplay::encode(BinaryWriter& writer) const {
    writer.writeUInt32(displayID);
    writer.writeInt32(x);
    writer.writeInt32(y);
    writer.writeInt32(width);
    writer.writeInt32(height);
    writer.writeUInt16(scaleHundredths);
}

WireDisplay WireDisplay::decode(BinaryReader& reader) {
    WireDisplay display;
    display.displayID = reader.readUInt32();
    display.x = reader.readInt32();
    display.y = reader.readInt32();
    display.width = reader.readInt32();
    display.height = reader.readInt32();
    display.scaleHundredths = reader.readUInt16();
    return display;
}

void WireArrangementOffset::encode(BinaryWriter& writer) const {
    writer.writeString(machineID);
    writer.writeInt32(x);
    writer.writeInt32(y);
}

WireArrangementOffset WireArrangementOffset::decode(BinaryReader& reader) {
    WireArrangementOffset offset;
    offset.machineID =
        readBoundedString(reader, machineIDLimit, "arrangement machineID", "bad machineID utf8");
    offset.x = reader.readInt32();
    offset.y = reader.readInt32();
    return offset;
}

void WireDisplayVirtualOrigin::encode(BinaryWriter& writer) const {
    writer.writeString(machineID);
    writer.writeUInt32(displayID);
    writer.writeInt32(x);
    writer.writeInt32(y);
}

WireDisplayVirtualOrigin WireDisplayVirtualOrigin::decode(BinaryReader& reader) {
    WireDisplayVirtualOrigin origin;
    origin.machineID =
        readBoundedString(reader, machineIDLimit, "displayArrangement machineID", "bad machineID utf8");
    origin.displayID = reader.readUInt32();
    origin.x = reader.readInt32();
    origin.y = reader.readInt32();
    return origin;
}

void WireScreenIdentity::encode(BinaryWriter& writer) const {
    writer.writeUInt32(displayID);
    writer.writeString(uuid);
    writer.writeString(fallback);
}

WireScreenIdentity WireScreenIdentity::decode(BinaryReader& reader) {
    WireScreenIdentity identity;
    identity.displayID = reader.readUInt32();
    identity.uuid = readBoundedString(reader, 128, "screen uuid", "bad screen uuid");
    identity.fallback = readBoundedString(reader, 128, "screen fallback", "bad screen fallback");
    return identity;
}

void WireMeshSeat::encode(BinaryWriter& writer) const {
    writer.writeString(machineID);
    writer.writeString(uuid);
    writer.writeString(fallback);
    writer.writeInt32(x);
    writer.writeInt32(y);
}

WireMeshSeat WireMeshSeat::decode(BinaryReader& reader) {
    WireMeshSeat seat;
    seat.machineID = readBoundedString(reader, machineIDLimit, "mesh machineID", "bad mesh machineID");
    seat.uuid = readBoundedString(reader, 128, "mesh screen uuid", "bad mesh screen uuid");
    seat.fallback = readBoundedString(reader, 128, "mesh screen fallback", "bad mesh screen fallback");
    seat.x = reader.readInt32();
    seat.y = reader.readInt32();
    return seat;
}

void WireMeshPeer::encode(BinaryWriter& writer) const {
    writer.writeString(machineID);
    writer.writeData(fingerprint);
}

WireMeshPeer WireMeshPeer::decode(BinaryReader& reader) {
    WireMeshPeer peer;
    peer.machineID = readBoundedString(reader, machineIDLimit, "roster machineID", "bad roster machineID");
    if (peer.machineID.empty())
        throw WireError::invalidValue("bad roster machineID");
    peer.fingerprint = reader.readData(ControlMessage::meshFingerprintBytes, "roster fingerprint");
    if (peer.fingerprint.size() != ControlMessage::meshFingerprintBytes) {
        throw WireError::invalidValue("roster fingerprint length " + std::to_string(peer.fingerprint.size()));
    }
    return peer;
}

WireWakeEndpoint::WireWakeEndpoint(ByteView mac, WakeInterfaceKind kind) : kind_(kind) {
    const auto allEqualTo = [&](uint8_t value) {
        return std::all_of(mac.begin(), mac.end(), [&](uint8_t b) { return b == value; });
    };
    if (mac.size() != macLength || allEqualTo(0x00) || allEqualTo(0xFF) || (mac[0] & 0x01) != 0) {
        throw WireError::invalidValue("invalid wake endpoint");
    }
    std::copy(mac.begin(), mac.end(), mac_.begin());
}

void WireWakeEndpoint::encode(BinaryWriter& writer) const {
    writer.writeUInt8(static_cast<uint8_t>(kind_));
    writer.writeRawBytes(mac_);
}

WireWakeEndpoint WireWakeEndpoint::decode(BinaryReader& reader) {
    const uint8_t kindByte = reader.readUInt8();
    const std::optional<WakeInterfaceKind> kind = WakeInterfaceKindFromRaw(kindByte);
    if (!kind)
        throw WireError::invalidValue("wake endpoint kind " + std::to_string(kindByte));
    const ByteView mac = reader.readRawView(macLength);
    return WireWakeEndpoint(mac, *kind);
}

namespace control {

// MARK: kinds

void UdpProbe::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(token);
}
UdpProbe UdpProbe::decodePayload(BinaryReader& reader) {
    return {reader.readUInt64()};
}

void UdpProbeAck::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(token);
}
UdpProbeAck UdpProbeAck::decodePayload(BinaryReader& reader) {
    return {reader.readUInt64()};
}

void MotionEndpoint::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt16(port);
    writer.writeString(awdlHost.value_or(std::string()));
}

MotionEndpoint MotionEndpoint::decodePayload(BinaryReader& reader) {
    MotionEndpoint endpoint;
    endpoint.port = reader.readUInt16();
    std::string host = readBoundedString(reader, 64, "awdlHost", "bad awdlHost utf8");
    if (!host.empty())
        endpoint.awdlHost = std::move(host);
    return endpoint;
}

void DisplaySet::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, displays, "displaySet count ");
}

DisplaySet DisplaySet::decodePayload(BinaryReader& reader) {
    const uint16_t count = readCount16(reader, 64, "displaySet count ");
    return {readElements<WireDisplay>(reader, count, 22, WireDisplay::decode)};
}

void Arrangement::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, offsets, "arrangement count ");
    writer.writeUInt64(revision);
    writer.writeString(editor);
}

Arrangement Arrangement::decodePayload(BinaryReader& reader) {
    Arrangement arrangement;
    const uint16_t count = readCount16(reader, 256, "arrangement count ");
    arrangement.offsets =
        readElements<WireArrangementOffset>(reader, count, 12, WireArrangementOffset::decode);
    arrangement.revision = reader.readUInt64();
    arrangement.editor =
        readBoundedString(reader, machineIDLimit, "arrangement editor", "bad arrangement editor utf8");
    return arrangement;
}

void DisplayArrangement::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, origins, "displayArrangement count ");
    writer.writeUInt64(revision);
    writer.writeString(editor);
}

DisplayArrangement DisplayArrangement::decodePayload(BinaryReader& reader) {
    DisplayArrangement arrangement;
    const uint16_t count = readCount16(reader, 1024, "displayArrangement count ");
    arrangement.origins =
        readElements<WireDisplayVirtualOrigin>(reader, count, 16, WireDisplayVirtualOrigin::decode);
    arrangement.revision = reader.readUInt64();
    arrangement.editor = readBoundedString(reader, machineIDLimit, "displayArrangement editor",
                                           "bad displayArrangement editor utf8");
    return arrangement;
}

void WakeEndpoints::encodePayload(BinaryWriter& writer) const {
    if (endpoints.size() > 255) {
        throw WireError::invalidValue("wake endpoint count " + std::to_string(endpoints.size()));
    }
    writer.writeUInt8(static_cast<uint8_t>(endpoints.size()));
    for (const WireWakeEndpoint& endpoint : endpoints)
        endpoint.encode(writer);
}

WakeEndpoints WakeEndpoints::decodePayload(BinaryReader& reader) {
    const uint8_t count = reader.readUInt8();
    if (count > WireWakeEndpoint::maximumListCount) {
        throw WireError::invalidValue("wake endpoint count " + std::to_string(count));
    }
    WakeEndpoints message;
    message.endpoints.reserve(count);
    for (uint8_t i = 0; i < count; ++i) {
        WireWakeEndpoint endpoint = WireWakeEndpoint::decode(reader);
        for (const WireWakeEndpoint& earlier : message.endpoints) {
            if (earlier.mac() == endpoint.mac())
                throw WireError::invalidValue("duplicate wake endpoint MAC");
        }
        message.endpoints.push_back(endpoint);
    }
    return message;
}

void MeshActivity::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt64(frame.sequence);
    writeBool(writer, frame.participating);
    writer.writeUInt32(frame.idleForMs);
    writeBool(writer, frame.forceAwake);
    writer.writeUInt32(frame.idleThresholdSec);
}

MeshActivity MeshActivity::decodePayload(BinaryReader& reader) {
    const uint64_t sequence = reader.readUInt64();
    const bool participating = readStrictBool(reader, "meshActivity.participating");
    const uint32_t idleForMs = reader.readUInt32();
    const bool forceAwake = readStrictBool(reader, "meshActivity.forceAwake");
    const uint32_t idleThresholdSec = reader.readUInt32();
    requireNoTrailing(reader, "meshActivity trailing bytes ");
    return {MeshActivityFrame::validate(sequence, participating, idleForMs, forceAwake, idleThresholdSec)};
}

void MeshArrangement::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, seats, "mesh seat count ");
    writer.writeUInt64(revision);
    writer.writeString(editor);
    writer.writeString(contentHash);
}

MeshArrangement MeshArrangement::decodePayload(BinaryReader& reader) {
    MeshArrangement arrangement;
    const uint16_t count = readCount16(reader, 1024, "mesh seat count ");
    arrangement.seats = readElements<WireMeshSeat>(reader, count, 20, WireMeshSeat::decode);
    arrangement.revision = reader.readUInt64();
    arrangement.editor = readBoundedString(reader, machineIDLimit, "mesh editor", "bad mesh editor");
    arrangement.contentHash = readBoundedString(reader, 64, "mesh contentHash", "bad mesh contentHash");
    return arrangement;
}

void ScreenIdentitySet::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, identities, "screenIdentity count ");
}

ScreenIdentitySet ScreenIdentitySet::decodePayload(BinaryReader& reader) {
    const uint16_t count = readCount16(reader, 1024, "screenIdentity count ");
    return {readElements<WireScreenIdentity>(reader, count, 12, WireScreenIdentity::decode)};
}

void MeshRoster::encodePayload(BinaryWriter& writer) const {
    writeElements(writer, peers, "mesh roster count ");
}

MeshRoster MeshRoster::decodePayload(BinaryReader& reader) {
    const uint16_t count = readCount16(reader, 32, "mesh roster count ");
    return {readElements<WireMeshPeer>(reader, count, 8, WireMeshPeer::decode)};
}

void MeshSettings::encodePayload(BinaryWriter& writer) const {
    writeCount16(writer, document.entries.size(), "meshSettings entry count ");
    // The ordered map yields ascending keys, so equal documents give equal bytes.
    for (const auto& [key, entry] : document.entries) {
        writer.writeString(key);
        writer.writeData(entry.value);
        writer.writeUInt64(entry.stamp.stampMs);
        writer.writeString(entry.stamp.editorMachineID);
    }
}

MeshSettings MeshSettings::decodePayload(BinaryReader& reader) {
    const uint16_t count = readCount16(reader, 64, "meshSettings entry count ");
    MeshSettings message;
    for (uint16_t i = 0; i < count; ++i) {
        std::string key = readBoundedString(reader, 128, "meshSettings key", "bad meshSettings key");
        MeshSettingsEntry entry;
        entry.value = reader.readData(512, "meshSettings value");
        entry.stamp.stampMs = reader.readUInt64();
        entry.stamp.editorMachineID =
            readBoundedString(reader, machineIDLimit, "meshSettings editor", "bad meshSettings editor");
        message.document.entries.insert_or_assign(std::move(key), std::move(entry));  // the later one wins
    }
    requireNoTrailing(reader, "meshSettings trailing bytes ");
    return message;
}

void NetworkContext::encodePayload(BinaryWriter& writer) const {
    writer.writeUInt8(static_cast<uint8_t>(context.kind));
    if (context.kind == NetworkLinkKind::wifi && context.ssid) {
        writer.writeString(*context.ssid);
    } else {
        writer.writeData(ByteView());
    }
}

NetworkContext NetworkContext::decodePayload(BinaryReader& reader) {
    NetworkContext message;
    // A link kind added later reads as unknown rather than failing the message.
    message.context.kind = NetworkLinkKindFromRaw(reader.readUInt8()).value_or(NetworkLinkKind::unknown);
    const ByteView ssid = reader.readDataView(64, "networkContext ssid");
    if (message.context.kind == NetworkLinkKind::wifi) {
        if (!isValidUTF8(ssid))
            throw WireError::invalidValue("bad networkContext ssid");
        if (!ssid.empty())
            message.context.ssid = std::string(ssid.begin(), ssid.end());
    } else if (!ssid.empty()) {
        throw WireError::invalidValue("networkContext ssid with non-wifi kind");
    }
    return message;
}

}  // namespace control
}  // namespace ferrovel
