#include "FerrovelCore/Wire/ControlMessage.h"

#include <array>
#include <utility>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"

namespace ferrovel {

namespace {

using Payload = ControlMessage::Payload;
constexpr size_t kindCount = std::variant_size_v<Payload>;

template <size_t I>
using KindAt = std::variant_alternative_t<I, Payload>;

using PayloadDecoder = ControlMessage (*)(BinaryReader&);

template <typename Kind>
ControlMessage decodeAs(BinaryReader& reader) {
    return ControlMessage(Kind::decodePayload(reader));
}

// One decoder per kind number; the numbers the protocol does not list stay null.
constexpr std::array<PayloadDecoder, 256> decoderTable = [] {
    std::array<PayloadDecoder, 256> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((table[static_cast<uint8_t>(KindAt<I>::controlKind)] = &decodeAs<KindAt<I>>), ...);
    }
    (std::make_index_sequence<kindCount>{});
    return table;
}();

constexpr std::array<const char*, 256> nameTable = [] {
    std::array<const char*, 256> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((table[static_cast<uint8_t>(KindAt<I>::controlKind)] = KindAt<I>::caseName), ...);
    }
    (std::make_index_sequence<kindCount>{});
    return table;
}();

// The frame header: magic, version and kind.
constexpr size_t headerSize = 7;

}  // namespace

const char* controlKindName(uint8_t kindNumber) {
    return nameTable[kindNumber];
}

ControlMessage::ControlMessage() : payload(control::Unpair{}) {}

ControlKind ControlMessage::kind() const {
    return std::visit([](const auto& p) { return std::remove_cvref_t<decltype(p)>::controlKind; }, payload);
}

std::string ControlMessage::traceLabel() const {
    return std::visit(
        [](const auto& p) -> std::string {
            if constexpr (requires { p.traceLabel(); }) {
                return p.traceLabel();
            } else {
                return std::remove_cvref_t<decltype(p)>::caseName;
            }
        },
        payload);
}

Bytes ControlMessage::encodeChecked() const {
    BinaryWriter writer(64);
    writer.writeUInt32(Protocol::magic);
    writer.writeUInt16(Protocol::version);
    writer.writeUInt8(static_cast<uint8_t>(kind()));
    std::visit([&](const auto& p) { p.encodePayload(writer); }, payload);
    return writer.take();
}

Bytes ControlMessage::encode() const {
    try {
        return encodeChecked();
    } catch (...) {
        // Any encoder refusal means the message cannot be sent; the caller sees an empty frame.
        return {};
    }
}

ControlMessage ControlMessage::decode(ByteView frame) {
    BinaryReader reader(frame);
    const uint32_t magic = reader.readUInt32();
    if (magic != Protocol::magic)
        throw WireError::invalidValue("bad magic " + std::to_string(magic));
    (void)reader.readUInt16();  // any version is read with this protocol's layouts
    const uint8_t kindNumber = reader.readUInt8();
    const PayloadDecoder decoder = decoderTable[kindNumber];
    if (decoder == nullptr)
        throw WireError::unknownTag(kindNumber);
    return decoder(reader);
}

bool ControlMessage::payloadFailureIsDroppable(ByteView frame) {
    if (frame.size() < headerSize)
        return false;
    const uint32_t magic = loadUInt32BE(frame.data());
    if (magic != Protocol::magic)
        return false;
    const uint8_t kindNumber = frame[6];
    return kindNumber == static_cast<uint8_t>(ControlKind::dragHandoff) ||
           kindNumber == static_cast<uint8_t>(ControlKind::dragGesture) ||
           kindNumber == static_cast<uint8_t>(ControlKind::dragGesturePiece);
}

}  // namespace ferrovel
