#include "FerrovelCore/Drive/DriveMessage.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Drive/DriveCodecSteps.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

// MARK: tags, codes and equality

std::optional<DriveTag> DriveTagFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 33)
        return std::nullopt;
    return static_cast<DriveTag>(raw);
}

std::optional<DriveRPCErrorCode> DriveRPCErrorCodeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 20)
        return std::nullopt;
    return static_cast<DriveRPCErrorCode>(raw);
}

const std::array<DriveRPCErrorCode, 20> DriveRPCErrorCodeAllCases = [] {
    std::array<DriveRPCErrorCode, 20> all{};
    for (uint8_t raw = 1; raw <= 20; ++raw)
        all[raw - 1] = static_cast<DriveRPCErrorCode>(raw);
    return all;
}();

bool driveTextEqual(const std::string& a, const std::string& b) {
    if (a == b)
        return true;
    const auto ascii = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b))
        return false;
    return UnicodeText::canonicallyEqual(a, b);
}

bool DriveListXattrResult::operator==(const DriveListXattrResult& o) const {
    return operationID == o.operationID &&
           std::equal(names.begin(), names.end(), o.names.begin(), o.names.end(), driveTextEqual);
}

namespace drivecodec {

// MARK: primitives

void writeUUID(BinaryWriter& w, const UUID& id) {
    w.writeRawBytes(ByteView(id.bytes));
}

void writeAttributes(BinaryWriter& w, const DriveNodeAttributesWire& a) {
    w.writeUInt8(a.kind);
    w.writeUInt64(a.size);
    w.writeDouble(a.creationDate);
    w.writeDouble(a.modificationDate);
    w.writeUInt32(a.flags);
    w.writeUInt32(a.linkCount);
}

void writeEntry(BinaryWriter& w, const DriveDirectoryEntryWire& e) {
    w.writeUInt64(e.nodeID);
    w.writeString(e.name);
    writeAttributes(w, e.attributes);
}

UUID readUUID(BinaryReader& r) {
    const ByteView raw = r.readRawView(16);
    UUID id;
    std::copy(raw.begin(), raw.end(), id.bytes.begin());
    return id;
}

std::string readText(BinaryReader& r, int64_t maxLength, std::string_view field) {
    const ByteView bytes = r.readDataView(static_cast<uint64_t>(maxLength), "data");
    if (!isValidUTF8(bytes))
        throw WireError::invalidValue("non-utf8 " + std::string(field));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string readName(BinaryReader& r, std::string_view field) {
    std::string name = readText(r, DriveWireLimits::maxNameUTF8Bytes, field);
    if (name.empty())
        throw WireError::invalidValue("empty " + std::string(field));
    if (name == "." || name == "..")
        throw WireError::invalidValue(std::string(field) + " is " + name);
    if (name.find('/') != std::string::npos)
        throw WireError::invalidValue(std::string(field) + " contains '/'");
    if (name.find('\0') != std::string::npos)
        throw WireError::invalidValue(std::string(field) + " contains NUL");
    return name;
}

double checkedDate(double date, std::string_view field) {
    if (!std::isfinite(date))
        throw WireError::invalidValue(std::string(field) + " not finite");
    return date;
}

double readDate(BinaryReader& r, std::string_view field) {
    return checkedDate(r.readDouble(), field);
}

DriveNodeAttributesWire readAttributes(BinaryReader& r) {
    DriveNodeAttributesWire a;
    a.kind = r.readUInt8();
    if (a.kind != DriveNodeAttributesWire::fileKind && a.kind != DriveNodeAttributesWire::directoryKind) {
        throw WireError::invalidValue("node kind " + std::to_string(a.kind));
    }
    a.size = r.readUInt64();
    a.creationDate = readDate(r, "creationDate");
    a.modificationDate = readDate(r, "modificationDate");
    a.flags = r.readUInt32();
    a.linkCount = r.readUInt32();
    return a;
}

DriveDirectoryEntryWire readEntry(BinaryReader& r) {
    DriveDirectoryEntryWire e;
    e.nodeID = r.readUInt64();
    e.name = readName(r, "name");
    e.attributes = readAttributes(r);
    return e;
}

}  // namespace drivecodec

// MARK: encoding

namespace {

using namespace drivecodec;

void writeShare(BinaryWriter& w, const DriveManifestShare& s) {
    writeUUID(w, s.shareID);
    w.writeString(s.displayName);
    w.writeUInt8(s.readOnly ? 1 : 0);
    w.writeUInt64(s.capacity.totalBytes);
    w.writeUInt64(s.capacity.freeBytes);
    w.writeUInt64(s.capacity.totalFiles);
    w.writeUInt64(s.capacity.freeFiles);
    w.writeUInt32(s.capacity.maximumReadBytes);
    w.writeUInt32(s.capacity.maximumWriteBytes);
}

// What the record will take, so a megabyte of data is copied into place once.
size_t sizeHint(const DriveMessage::Payload& payload) {
    return std::visit(
        [](const auto& p) -> size_t {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, DriveReadResult> || std::is_same_v<T, DriveWriteRequest>) {
                return 64 + p.data.size();
            } else if constexpr (std::is_same_v<T, DriveSetXattrRequest>) {
                return 64 + p.name.size() + p.value.size();
            } else if constexpr (std::is_same_v<T, DriveReadXattrResult>) {
                return 64 + p.value.size();
            } else if constexpr (std::is_same_v<T, DriveEnumerateResult>) {
                size_t n = 64;
                for (const auto& e : p.entries)
                    n += 49 + e.name.size();
                return n;
            } else if constexpr (std::is_same_v<T, DriveManifest>) {
                size_t n = 64 + p.deviceDisplayName.size();
                for (const auto& s : p.shares)
                    n += 61 + s.displayName.size();
                return n;
            } else if constexpr (std::is_same_v<T, DriveListXattrResult>) {
                size_t n = 64;
                for (const auto& name : p.names)
                    n += 4 + name.size();
                return n;
            } else {
                return 128;
            }
        },
        payload);
}

}  // namespace

Bytes DriveMessage::encode() const {
    BinaryWriter w(static_cast<int64_t>(sizeHint(payload)));
    w.writeUInt32(DriveWireLimits::magic);
    w.writeUInt16(DriveWireLimits::version);
    w.writeUInt8(static_cast<uint8_t>(tag()));
    if (tag() >= DriveTag::write) {
        writeMutationPayload(w, *this);
        return w.take();
    }
    std::visit(
        [&w](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, DriveManifestRequest>) {
                w.writeUInt64(p.generation);
            } else if constexpr (std::is_same_v<T, DriveManifest>) {
                w.writeUInt64(p.generation);
                w.writeString(p.deviceDisplayName);
                w.writeUInt32(static_cast<uint32_t>(p.shares.size()));
                for (const auto& s : p.shares)
                    writeShare(w, s);
            } else if constexpr (std::is_same_v<T, DriveEnumerateRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.directoryNodeID);
                w.writeUInt64(p.cursor);
                w.writeUInt32(p.limit);
            } else if constexpr (std::is_same_v<T, DriveEnumerateResult>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt8(p.cursor ? 1 : 0);
                if (p.cursor)
                    w.writeUInt64(*p.cursor);
                w.writeUInt32(static_cast<uint32_t>(p.entries.size()));
                for (const auto& e : p.entries)
                    writeEntry(w, e);
            } else if constexpr (std::is_same_v<T, DriveStatRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
            } else if constexpr (std::is_same_v<T, DriveStatResult>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                writeAttributes(w, p.attributes);
            } else if constexpr (std::is_same_v<T, DriveOpenRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.nodeID);
                w.writeUInt8(p.mode);
            } else if constexpr (std::is_same_v<T, DriveOpenResult> || std::is_same_v<T, DriveCloseRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.handleID);
                w.writeUInt64(p.generation);
            } else if constexpr (std::is_same_v<T, DriveCloseResult>) {
                w.writeUInt64(p.operationID.rawValue);
            } else if constexpr (std::is_same_v<T, DriveReadRequest>) {
                w.writeUInt64(p.operationID.rawValue);
                writeUUID(w, p.shareID);
                w.writeUInt64(p.handleID);
                w.writeUInt64(p.generation);
                w.writeUInt64(p.offset);
                w.writeUInt32(p.length);
            } else if constexpr (std::is_same_v<T, DriveReadResult>) {
                w.writeUInt64(p.operationID.rawValue);
                w.writeData(p.data);
            } else if constexpr (std::is_same_v<T, DriveError>) {
                w.writeUInt64(p.operationID.rawValue);
                w.writeUInt8(static_cast<uint8_t>(p.code));
                w.writeString(p.detail);
            }
        },
        payload);
    return w.take();
}

// MARK: decoding

namespace {

DriveManifest readManifest(BinaryReader& r) {
    DriveManifest m;
    m.generation = r.readUInt64();
    m.deviceDisplayName = readName(r, "deviceDisplayName");
    const uint32_t count = r.readUInt32();
    if (count > DriveWireLimits::maxShares) {
        throw WireError::invalidValue("share count " + std::to_string(count) + " > 32");
    }
    m.shares.reserve(count);
    std::set<UUID> seen;
    for (uint32_t i = 0; i < count; ++i) {
        DriveManifestShare s;
        s.shareID = readUUID(r);
        if (!seen.insert(s.shareID).second) {
            throw WireError::invalidValue("duplicate shareID " + s.shareID.uuidString());
        }
        s.displayName = readName(r, "displayName");
        const uint8_t readOnly = r.readUInt8();
        if (readOnly > 1)
            throw WireError::invalidValue("readOnly " + std::to_string(readOnly));
        s.readOnly = readOnly == 1;
        s.capacity.totalBytes = r.readUInt64();
        s.capacity.freeBytes = r.readUInt64();
        s.capacity.totalFiles = r.readUInt64();
        s.capacity.freeFiles = r.readUInt64();
        s.capacity.maximumReadBytes = r.readUInt32();
        s.capacity.maximumWriteBytes = r.readUInt32();
        m.shares.push_back(std::move(s));
    }
    return m;
}

DriveEnumerateResult readEnumerateResult(BinaryReader& r) {
    DriveEnumerateResult e;
    e.operationID = DriveOperationID{r.readUInt64()};
    e.shareID = readUUID(r);
    const uint8_t presence = r.readUInt8();
    if (presence > 1)
        throw WireError::invalidValue("cursor presence " + std::to_string(presence));
    if (presence == 1)
        e.cursor = r.readUInt64();
    const uint32_t count = r.readUInt32();
    if (count > DriveWireLimits::maxDirectoryPageSize) {
        throw WireError::invalidValue("entry count " + std::to_string(count) + " > 512");
    }
    e.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        e.entries.push_back(readEntry(r));
    return e;
}

DriveMessage readPayload(DriveTag tag, BinaryReader& r) {
    switch (tag) {
        case DriveTag::manifestRequest:
            return DriveManifestRequest{r.readUInt64()};
        case DriveTag::manifest:
            return readManifest(r);
        case DriveTag::enumerate: {
            DriveEnumerateRequest e;
            e.operationID = DriveOperationID{r.readUInt64()};
            e.shareID = readUUID(r);
            e.directoryNodeID = r.readUInt64();
            e.cursor = r.readUInt64();
            e.limit = r.readUInt32();
            return e;
        }
        case DriveTag::enumerateResult:
            return readEnumerateResult(r);
        case DriveTag::stat: {
            DriveStatRequest s;
            s.operationID = DriveOperationID{r.readUInt64()};
            s.shareID = readUUID(r);
            s.nodeID = r.readUInt64();
            return s;
        }
        case DriveTag::statResult: {
            DriveStatResult s;
            s.operationID = DriveOperationID{r.readUInt64()};
            s.shareID = readUUID(r);
            s.attributes = readAttributes(r);
            return s;
        }
        case DriveTag::open: {
            DriveOpenRequest o;
            o.operationID = DriveOperationID{r.readUInt64()};
            o.shareID = readUUID(r);
            o.nodeID = r.readUInt64();
            o.mode = r.readUInt8();
            return o;
        }
        case DriveTag::openResult: {
            DriveOpenResult o;
            o.operationID = DriveOperationID{r.readUInt64()};
            o.shareID = readUUID(r);
            o.handleID = r.readUInt64();
            o.generation = r.readUInt64();
            return o;
        }
        case DriveTag::close: {
            DriveCloseRequest c;
            c.operationID = DriveOperationID{r.readUInt64()};
            c.shareID = readUUID(r);
            c.handleID = r.readUInt64();
            c.generation = r.readUInt64();
            return c;
        }
        case DriveTag::closeResult:
            return DriveCloseResult{DriveOperationID{r.readUInt64()}};
        case DriveTag::read: {
            DriveReadRequest q;
            q.operationID = DriveOperationID{r.readUInt64()};
            q.shareID = readUUID(r);
            q.handleID = r.readUInt64();
            q.generation = r.readUInt64();
            q.offset = r.readUInt64();
            q.length = r.readUInt32();
            return q;
        }
        case DriveTag::readResult: {
            DriveReadResult q;
            q.operationID = DriveOperationID{r.readUInt64()};
            q.data = r.readData(static_cast<uint64_t>(DriveWireLimits::maximumReadBytes), "data");
            return q;
        }
        case DriveTag::error: {
            DriveError e;
            e.operationID = DriveOperationID{r.readUInt64()};
            const uint8_t code = r.readUInt8();
            const auto known = DriveRPCErrorCodeFromRaw(code);
            if (!known)
                throw WireError::invalidValue("error code " + std::to_string(code));
            e.code = *known;
            e.detail = readText(r, DriveWireLimits::maxErrorDetailUTF8Bytes, "detail");
            return e;
        }
        default:
            return readMutationPayload(tag, r);
    }
}

}  // namespace

DriveMessage DriveMessage::decode(ByteView record) {
    BinaryReader r(record);
    const uint32_t magic = r.readUInt32();
    if (magic != DriveWireLimits::magic)
        throw WireError::invalidValue(fmt::format("bad drive magic 0x{:08X}", magic));
    const uint16_t version = r.readUInt16();
    if (version != DriveWireLimits::version) {
        throw WireError::invalidValue("drive version " + std::to_string(version) + " != 3");
    }
    const uint8_t rawTag = r.readUInt8();
    const auto tag = DriveTagFromRaw(rawTag);
    if (!tag)
        throw WireError::unknownTag(rawTag);
    DriveMessage message = readPayload(*tag, r);
    if (!r.atEnd())
        throw WireError::invalidValue("trailing bytes after drive record");
    return message;
}

}  // namespace ferrovel
