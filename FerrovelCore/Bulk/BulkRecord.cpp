/*
 * Turns bulk records into bytes and back. Encoding writes the tag and then lets a visitor write
 * the fields of whichever payload the record holds; decoding reads the tag and hands the same
 * reader to the matching decode function. Fields carry no names or markers, so each decode
 * function must read in exactly the order and widths its Encoder overload writes.
 */
#include "FerrovelCore/Bulk/BulkRecord.h"

#include <limits>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Codec/LengthPrefix.h"
#include "FerrovelCore/Support/FatalStop.h"

namespace ferrovel {

std::optional<BulkTag> BulkTagFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 4)
        return static_cast<BulkTag>(raw);
    return std::nullopt;
}

std::optional<BulkOrigin> BulkOriginFromRaw(uint8_t raw) {
    if (raw >= 1 && raw <= 4)
        return static_cast<BulkOrigin>(raw);
    return std::nullopt;
}

namespace {

// The largest value a 32-bit length can take, passed as the field limit so that the frame's own
// size is the effective bound.
constexpr uint64_t noLimit = std::numeric_limits<uint32_t>::max();
constexpr size_t sha256Length = 32;

// A string field as strict UTF-8; the frame bounds its length.
std::string readUTF8(BinaryReader& reader, std::string_view field) {
    // The view is checked before the string is built, so text that is not UTF-8 throws WireError
    // and never reaches a record.
    const ByteView view = reader.readDataView(noLimit, field);
    if (!isValidUTF8(view))
        throw WireError::invalidValue("non-utf8 " + std::string(field));
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// Writes the fields after the tag, one overload per payload type. std::visit needs an overload for
// every alternative, so a new payload type without one does not compile.
struct Encoder {
    BinaryWriter& w;
    void operator()(const BulkStart& s) const {
        w.writeUInt64(s.transferID);
        w.writeUInt64(s.batchID);
        w.writeUInt32(s.batchCount);
        w.writeUInt32(s.batchIndex);
        w.writeString(s.relPath);
        w.writeString(s.uti);
        w.writeUInt64(s.totalBytes);
        // The enum goes out as its numeric value, which makes the BulkOrigin numbers part of the
        // wire format.
        w.writeUInt8(static_cast<uint8_t>(s.origin));
        w.writeUInt64(s.pullOfferID);
        w.writeUInt32(s.pullFileIndex);
    }
    void operator()(const BulkChunk& c) const {
        w.writeUInt64(c.transferID);
        w.writeUInt32(c.seq);
        w.writeData(c.bytes);
    }
    void operator()(const BulkEnd& e) const {
        w.writeUInt64(e.transferID);
        w.writeData(e.sha256);
    }
    void operator()(const BulkCancel& c) const {
        w.writeUInt64(c.transferID);
        w.writeUInt64(c.batchID);
    }
};

BulkStart decodeStart(BinaryReader& r) {
    BulkStart s;
    s.transferID = r.readUInt64();
    s.batchID = r.readUInt64();
    s.batchCount = r.readUInt32();
    s.batchIndex = r.readUInt32();
    s.relPath = readUTF8(r, "relPath");
    s.uti = readUTF8(r, "uti");
    s.totalBytes = r.readUInt64();
    const uint8_t origin = r.readUInt8();
    // Checked before the cast value is stored: 0 or 5 throws here, so a decoded start holds one of
    // the four declared origins.
    const std::optional<BulkOrigin> known = BulkOriginFromRaw(origin);
    if (!known)
        throw WireError::invalidValue("origin " + std::to_string(origin));
    s.origin = *known;
    s.pullOfferID = r.readUInt64();
    s.pullFileIndex = r.readUInt32();
    return s;
}

BulkChunk decodeChunk(BinaryReader& r) {
    BulkChunk c;
    c.transferID = r.readUInt64();
    c.seq = r.readUInt32();
    c.bytes = r.readData();
    return c;
}

BulkEnd decodeEnd(BinaryReader& r) {
    BulkEnd e;
    e.transferID = r.readUInt64();
    // The digest travels with a length, which must be exactly 32; a shorter or longer one throws
    // before any of it is copied into the record.
    const ByteView digest = r.readDataView(noLimit, "sha256");
    if (digest.size() != sha256Length)
        throw WireError::invalidValue("sha256 len " + std::to_string(digest.size()));
    e.sha256.assign(digest.begin(), digest.end());
    return e;
}

BulkCancel decodeCancel(BinaryReader& r) {
    BulkCancel c;
    c.transferID = r.readUInt64();
    c.batchID = r.readUInt64();
    return c;
}

}  // namespace

BulkTag BulkRecord::tag() const {
    // Relies on the variant listing its types in BulkTag order: BulkEnd has index 2, and 2 + 1 is
    // BulkTag::end. Reordering the variant would change the tags on the wire.
    return static_cast<BulkTag>(payload.index() + 1);
}

Bytes BulkRecord::encode() const {
    BinaryWriter writer(64);
    writer.writeUInt8(static_cast<uint8_t>(tag()));
    std::visit(Encoder{writer}, payload);
    return writer.take();
}

Bytes BulkRecord::encodeFramed() const {
    // A chunk's bytes are copied once, into a buffer that already has room for the whole frame.
    const auto* chunk = as<BulkChunk>();
    BinaryWriter writer(static_cast<int64_t>(64 + (chunk ? chunk->bytes.size() : 0)));
    // Holds the place of the header, since the payload's length is known only after the fields are
    // written. A cancel record ends up as 4 + 1 + 8 + 8 = 21 bytes, and the header is then set to
    // 17.
    writer.writeUInt32(0);  // the payload's length, set below
    writer.writeUInt8(static_cast<uint8_t>(tag()));
    std::visit(Encoder{writer}, payload);
    Bytes frame = writer.take();
    const size_t length = frame.size() - LengthPrefix::headerBytes;
    // Must come before the cast below, which would silently cut a larger length down to its low 32
    // bits.
    if (length > std::numeric_limits<uint32_t>::max())
        fatalStop("a frame payload must be below 4 GiB");
    storeBigEndian(static_cast<uint32_t>(length), frame.data());
    return frame;
}

BulkRecord BulkRecord::decode(ByteView frame) {
    BinaryReader reader(frame);
    const uint8_t raw = reader.readUInt8();
    const std::optional<BulkTag> tag = BulkTagFromRaw(raw);
    if (!tag)
        throw WireError::unknownTag(raw);
    // The returned payload becomes a BulkRecord through the matching converting constructor.
    switch (*tag) {
        case BulkTag::start:
            return decodeStart(reader);
        case BulkTag::chunk:
            return decodeChunk(reader);
        case BulkTag::end:
            return decodeEnd(reader);
        case BulkTag::cancel:
            return decodeCancel(reader);
    }
    // Each of the four tags has returned by now; this gives the function an end for the compiler.
    throw WireError::unknownTag(raw);
}

}  // namespace ferrovel
