#include "FerrovelCore/Wire/SessionPurpose.h"

#include <string>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

std::optional<SessionPurpose> SessionPurposeFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 4)
        return static_cast<SessionPurpose>(raw);
    return std::nullopt;
}

Bytes SessionPurposeHeader::encode() const {
    BinaryWriter writer(payloadSize);
    writer.writeUInt32(magic);
    writer.writeUInt16(version);
    writer.writeUInt8(static_cast<uint8_t>(purpose));
    writer.writeUInt64(sessionID);
    return writer.take();
}

SessionPurposeHeader SessionPurposeHeader::decode(ByteView bytes) {
    BinaryReader reader(bytes);
    const uint32_t readMagic = reader.readUInt32();
    if (readMagic != magic)
        throw WireError::invalidValue("bad purpose magic " + std::to_string(readMagic));
    const uint16_t readVersion = reader.readUInt16();
    if (readVersion != version) {
        throw WireError::invalidValue("purpose header version " + std::to_string(readVersion) +
                                      " != " + std::to_string(version));
    }
    const uint8_t purposeByte = reader.readUInt8();
    const std::optional<SessionPurpose> purpose = SessionPurposeFromRaw(purposeByte);
    if (!purpose)
        throw WireError::unknownTag(purposeByte);
    SessionPurposeHeader header;
    header.purpose = *purpose;
    header.sessionID = reader.readUInt64();
    return header;
}

}  // namespace ferrovel
