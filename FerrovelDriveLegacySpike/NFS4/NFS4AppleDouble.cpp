/*
 * Converts between a node's extended attributes and the bytes of an AppleDouble side file.
 * sideFile lays out a header, two entries, the Finder info, an optional attribute section and the
 * resource fork, computing all sizes before it writes because the header holds offsets to what
 * follows. parse goes the other way on bytes from outside, checking each range before it reads
 * there. Both sides share the fixed offsets and the 4-byte record rounding below, so a change to
 * one must be matched in the other.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4AppleDouble.h"

#include <algorithm>

#include "FerrovelCore/Codec/BigEndian.h"
#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelDriveMountKit/Store/DriveName.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"

namespace ferrovel {
namespace {

constexpr uint32_t finderInfoEntryID = 9;
constexpr uint32_t resourceForkEntryID = 2;
constexpr size_t finderInfoBytes = 32;
constexpr size_t headerBytes = 26;
constexpr size_t entryBytes = 12;
// The offsets follow from the sizes: 26 header bytes and two 12-byte entries end at 50, 32 bytes
// of Finder info and 2 of padding end at 84, and the 36-byte attribute header ends at 120.
constexpr size_t finderInfoOffset = 50;
constexpr size_t attributeSectionOffset = 84;
constexpr size_t attributeRecordsOffset = 120;
constexpr size_t minimumRecordBytes = 11;
constexpr size_t maximumNameLength = 128;

uint32_t capped(uint64_t value) {
    return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFF'FFFFull));
}
size_t roundUp4(size_t n) {
    // Adding 3 and clearing the two low bits rounds up: 18 becomes 20, and 20 stays 20.
    return (n + 3) & ~size_t{3};
}
ByteView bytesOf(std::string_view s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

const char* NFS4AppleDoubleError::what() const noexcept {
    switch (kind_) {
        case Kind::notAppleDouble:
            return "not an AppleDouble side file";
        case Kind::malformed:
            return "malformed AppleDouble side file";
        case Kind::tooLarge:
            return "AppleDouble side file too large";
    }
    return "AppleDouble side file error";
}

std::optional<std::string> NFS4AppleDouble::baseName(std::string_view companion) {
    if (!companion.starts_with(namePrefix))
        return std::nullopt;
    std::string_view rest = companion.substr(namePrefix.size());
    try {
        // The validator reports a bad name by throwing; here that only means the name is not a
        // side file's.
        DriveName::validate(rest);
    } catch (const DriveStoreError&) {
        return std::nullopt;
    }
    return std::string(rest);
}

std::optional<Bytes> NFS4AppleDouble::sideFile(const NFS4ExtendedAttributes& attributes) {
    std::optional<ByteView> finderInfo;
    std::optional<ByteView> resourceFork;
    std::vector<std::pair<std::string_view, ByteView>> others;  // the map keeps them in name order
    for (const auto& [name, value] : attributes) {
        if (name == finderInfoAttributeName) {
            // An empty Finder info counts as absent, whereas an empty resource fork counts as
            // present and is enough on its own to produce an image.
            if (!value.empty())
                finderInfo = ByteView(value);
        } else if (name == resourceForkAttributeName) {
            resourceFork = ByteView(value);
        } else {
            others.emplace_back(name, ByteView(value));
        }
    }
    if (!finderInfo && !resourceFork && others.empty())
        return std::nullopt;

    uint64_t recordsBytes = 0;  // E
    uint64_t valuesBytes = 0;   // D
    for (const auto& [name, value] : others) {
        // A record is 11 fixed bytes, the name and its closing zero, rounded up: a 6-byte name
        // needs 18 bytes and takes 20. This must equal what the record loop below writes, since
        // the value and fork offsets are derived from it.
        recordsBytes += roundUp4(name.size() + 12);
        valuesBytes += value.size();
    }
    const uint64_t sectionBytes = others.empty() ? 0 : 36 + recordsBytes + valuesBytes;  // A
    const uint64_t forkOffset = attributeSectionOffset + sectionBytes;
    const uint64_t forkBytes = resourceFork ? resourceFork->size() : 0;

    BinaryWriter w(static_cast<int64_t>(forkOffset + forkBytes));
    w.writeUInt32(headerMagic);
    w.writeUInt32(version2);
    w.writeRawBytes(bytesOf(filler));
    w.writeUInt16(2);
    w.writeUInt32(finderInfoEntryID);
    w.writeUInt32(finderInfoOffset);
    // The Finder info entry also spans the 2 padding bytes and the attribute section, so it ends
    // where the fork starts: 50 + 34 + A = 84 + A.
    w.writeUInt32(capped(34 + sectionBytes));
    w.writeUInt32(resourceForkEntryID);
    w.writeUInt32(capped(forkOffset));
    w.writeUInt32(capped(forkBytes));
    uint8_t info[finderInfoBytes] = {};
    // Shorter Finder info is filled up with zeros and longer is cut at 32 bytes.
    if (finderInfo)
        std::copy_n(finderInfo->begin(), std::min(finderInfo->size(), finderInfoBytes), info);
    w.writeRawBytes(ByteView(info, finderInfoBytes));
    w.writeUInt16(0);
    if (!others.empty()) {
        const uint64_t dataStart = attributeRecordsOffset + recordsBytes;
        w.writeUInt32(attributeMagic);
        w.writeUInt32(0);  // debug tag
        w.writeUInt32(capped(forkOffset));
        w.writeUInt32(capped(dataStart));
        w.writeUInt32(capped(valuesBytes));
        w.writeUInt32(0);
        w.writeUInt32(0);
        w.writeUInt32(0);
        w.writeUInt16(0);  // flags
        w.writeUInt16(static_cast<uint16_t>(std::min<size_t>(others.size(), 0xFFFF)));
        // Value offsets count from the start of the image, and the values are written later in the
        // same order as the records. With two 6-byte names the values start at 120 + 40 = 160; if
        // the first holds 5 bytes, the second starts at 165.
        uint64_t valueOffset = dataStart;
        for (const auto& [name, value] : others) {
            w.writeUInt32(capped(valueOffset));
            w.writeUInt32(capped(value.size()));
            w.writeUInt16(0);
            w.writeUInt8(static_cast<uint8_t>(std::min<size_t>(name.size() + 1, 255)));
            w.writeRawBytes(bytesOf(name));
            const size_t record = 11 + name.size() + 1;
            // At least one zero is written, which ends the name. A 6-byte name has filled 17
            // bytes, so three zeros bring the record to 20.
            for (size_t i = name.size() + 11; i < roundUp4(record); ++i)
                w.writeUInt8(0);
            valueOffset += value.size();
        }
        for (const auto& [name, value] : others)
            w.writeRawBytes(value);
    }
    if (resourceFork)
        w.writeRawBytes(*resourceFork);
    return w.take();
}

NFS4AppleDouble::Parsed NFS4AppleDouble::parse(ByteView image) {
    using Error = NFS4AppleDoubleError;
    if (image.size() > maximumImageBytes)
        throw Error(Error::Kind::tooLarge);
    // The size is tested first so that the loads of the magic, the version and the entry count
    // stay inside the image.
    if (image.size() < headerBytes || loadUInt32BE(image.data()) != headerMagic ||
        loadUInt32BE(image.data() + 4) != version2) {
        throw Error(Error::Kind::notAppleDouble);
    }
    const size_t entryCount = loadUInt16BE(image.data() + 24);
    if (entryCount > maximumEntries || image.size() < headerBytes + entryBytes * entryCount) {
        throw Error(Error::Kind::malformed);
    }
    Parsed parsed;
    for (size_t i = 0; i < entryCount; ++i) {
        const uint8_t* entry = image.data() + headerBytes + entryBytes * i;
        const uint32_t id = loadUInt32BE(entry);
        const uint64_t offset = loadUInt32BE(entry + 4);
        const uint64_t length = loadUInt32BE(entry + 8);
        // Both numbers are 32-bit values held in 64 bits, so the sum cannot wrap. An entry that
        // reaches past the end is skipped and does not fail the image.
        if (offset + length > image.size())
            continue;
        ByteView bytes = image.subspan(offset, length);
        if (id == resourceForkEntryID) {
            // A fork of length zero yields no attribute and does not set the skipped flag.
            if (length >= 1 && length <= maximumValueBytes) {
                parsed.attributes[std::string(resourceForkAttributeName)] = Bytes(bytes.begin(), bytes.end());
            } else if (length > maximumValueBytes) {
                parsed.resourceForkSkippedForSize = true;
            }
        } else if (id == finderInfoEntryID && length >= finderInfoBytes) {
            ByteView info = bytes.first(finderInfoBytes);
            // Finder info of zeros alone is what sideFile writes when there is none, so it yields
            // no attribute.
            if (std::any_of(info.begin(), info.end(), [](uint8_t b) { return b != 0; })) {
                parsed.attributes[std::string(finderInfoAttributeName)] = Bytes(info.begin(), info.end());
            }
        }
    }
    // The section is recognised by its magic at the fixed offset, whatever the entries say.
    // Requiring 120 bytes also covers the record count at 118.
    if (image.size() >= attributeRecordsOffset &&
        loadUInt32BE(image.data() + attributeSectionOffset) == attributeMagic) {
        const size_t count = loadUInt16BE(image.data() + 118);
        if (count > maximumAttributeRecords)
            throw Error(Error::Kind::malformed);
        size_t at = attributeRecordsOffset;
        for (size_t i = 0; i < count; ++i) {
            // Rounding can carry the position past the end, so that is tested before the unsigned
            // subtraction, which would wrap.
            if (at > image.size() || image.size() - at < minimumRecordBytes)
                throw Error(Error::Kind::malformed);
            const uint8_t* record = image.data() + at;
            const uint64_t valueOffset = loadUInt32BE(record);
            const uint64_t valueLength = loadUInt32BE(record + 4);
            const size_t nameLength = record[10];
            if (nameLength < 1 || nameLength > maximumNameLength ||
                image.size() - at - minimumRecordBytes < nameLength) {
                throw Error(Error::Kind::malformed);
            }
            ByteView nameBytes = image.subspan(at + minimumRecordBytes, nameLength);
            // The stored length may count a closing zero or leave it out. A name that is only that
            // zero becomes empty and is refused below.
            if (nameBytes.back() == 0)
                nameBytes = nameBytes.first(nameLength - 1);
            if (nameBytes.empty() || std::find(nameBytes.begin(), nameBytes.end(), 0) != nameBytes.end() ||
                !isValidUTF8(nameBytes)) {
                throw Error(Error::Kind::malformed);
            }
            if (valueLength > maximumValueBytes || valueOffset + valueLength > image.size()) {
                throw Error(Error::Kind::malformed);
            }
            std::string name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
            ByteView value = image.subspan(valueOffset, valueLength);
            // A later record of the same name replaces the earlier value, including one taken from
            // the entries above.
            parsed.attributes[std::move(name)] = Bytes(value.begin(), value.end());
            at += roundUp4(minimumRecordBytes + nameLength);
        }
    }
    return parsed;
}

}  // namespace ferrovel
