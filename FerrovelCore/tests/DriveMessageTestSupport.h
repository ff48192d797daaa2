/*
 * Supplies sample values and writers with which tests put together drive records byte by byte,
 * independently of the message encoder.
 */
#pragma once
// Builders shared by the drive message tests.

#include <functional>
#include <string>

#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Drive/DriveMessage.h"

namespace ferrovel::drivetest {

inline const UUID shareA = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
inline const UUID shareB = *UUID::parse("00000000-0000-4000-8000-0000000000FF");
// The same visible word in two Unicode forms, five bytes here and six below, so a byte comparison
// tells them apart.
inline const std::string cafeNFC = "caf\xC3\xA9";
inline const std::string cafeNFD = "cafe\xCC\x81";

// A record written by hand: the envelope, the tag, then whatever `payload` writes.
inline Bytes record(uint8_t tag, const std::function<void(BinaryWriter&)>& payload = {}) {
    BinaryWriter w;
    w.writeUInt32(0x44524956);
    w.writeUInt16(3);
    w.writeUInt8(tag);
    // Calling an empty std::function would throw, so a record without a payload ends after its
    // seven header bytes.
    if (payload)
        payload(w);
    return w.take();
}

inline void writeShareID(BinaryWriter& w, const UUID& id = shareA) {
    w.writeRawBytes(ByteView(id.bytes));
}

inline void writeAttributes(BinaryWriter& w, uint8_t kind = 1) {
    w.writeUInt8(kind);
    w.writeUInt64(42);
    w.writeDouble(1.5);
    w.writeDouble(-2.25);
    w.writeUInt32(0x8000);
    w.writeUInt32(1);
}

// Holds the values that writeAttributes writes for kind 1, in the same order; change both
// together.
inline DriveNodeAttributesWire sampleAttributes() {
    return {1, 42, 1.5, -2.25, 0x8000, 1};
}

inline Bytes appended(Bytes b, std::initializer_list<uint8_t> extra) {
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

}  // namespace ferrovel::drivetest
