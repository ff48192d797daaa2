#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ferrovel {

namespace {

constexpr uint32_t endRecordSignature = 0x06054b50;
constexpr uint32_t zip64LocatorSignature = 0x07064b50;
constexpr uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr uint32_t fileHeaderSignature = 0x02014b50;
constexpr size_t endRecordBytes = 22;
constexpr size_t largestEndSearch = 22 + 65535;
constexpr size_t fileHeaderBytes = 46;

// Little-endian fields, read only after the caller has checked the bounds.
uint16_t le16(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}
uint32_t le32(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint32_t>(le16(d, at)) | (static_cast<uint32_t>(le16(d, at + 2)) << 16);
}
uint64_t le64(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint64_t>(le32(d, at)) | (static_cast<uint64_t>(le32(d, at + 4)) << 32);
}

// True when [at, at + length) lies within size, without overflowing.
bool within(uint64_t at, uint64_t length, uint64_t size) {
    return at <= size && length <= size - at;
}

// The uncompressed size of a ZIP64 extended-information field among the header's extra fields.
std::optional<uint64_t> zip64Size(std::span<const uint8_t> extra) {
    size_t at = 0;
    while (within(at, 4, extra.size())) {
        const uint16_t id = le16(extra, at);
        const uint16_t length = le16(extra, at + 2);
        if (!within(at + 4, length, extra.size()))
            return std::nullopt;
        if (id == 0x0001)
            return length >= 8 ? std::optional<uint64_t>(le64(extra, at + 4)) : std::nullopt;
        at += 4 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DragArchiveFootprint> DragArchiveFootprint::read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return std::nullopt;
    auto result = parse(std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), size));
    ::munmap(mapped, size);
    return result;
}

std::optional<DragArchiveFootprint> DragArchiveFootprint::parse(std::span<const uint8_t> data) {
    if (data.size() < endRecordBytes)
        return std::nullopt;
    const size_t lowest = data.size() > largestEndSearch ? data.size() - largestEndSearch : 0;
    std::optional<size_t> endRecord;
    for (size_t at = data.size() - endRecordBytes;; --at) {
        if (le32(data, at) == endRecordSignature) {
            endRecord = at;
            break;
        }
        if (at == lowest)
            break;
    }
    if (!endRecord)
        return std::nullopt;

    uint64_t total = le16(data, *endRecord + 10);
    uint64_t directorySize = le32(data, *endRecord + 12);
    uint64_t directoryOffset = le32(data, *endRecord + 16);
    if (total == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        if (*endRecord < 20)
            return std::nullopt;
        const size_t locator = *endRecord - 20;
        if (le32(data, locator) != zip64LocatorSignature)
            return std::nullopt;
        const uint64_t record = le64(data, locator + 8);
        if (!within(record, 56, data.size()) || le32(data, record) != zip64EndRecordSignature)
            return std::nullopt;
        total = le64(data, record + 32);
        directorySize = le64(data, record + 40);
        directoryOffset = le64(data, record + 48);
    }
    if (!within(directoryOffset, directorySize, data.size()))
        return std::nullopt;

    const uint64_t end = directoryOffset + directorySize;
    uint64_t at = directoryOffset;
    DragArchiveFootprint footprint;
    while (at < end) {
        if (!within(at, fileHeaderBytes, end) || le32(data, at) != fileHeaderSignature)
            return std::nullopt;
        const uint64_t nameLength = le16(data, at + 28);
        const uint64_t extraLength = le16(data, at + 30);
        const uint64_t commentLength = le16(data, at + 32);
        const uint64_t next = at + fileHeaderBytes + nameLength + extraLength + commentLength;
        if (next > end)
            return std::nullopt;
        uint64_t size = le32(data, at + 24);
        if (size == 0xFFFFFFFF) {
            const auto wide = zip64Size(data.subspan(at + fileHeaderBytes + nameLength, extraLength));
            if (!wide)
                return std::nullopt;
            size = *wide;
        }
        if (size > UINT64_MAX - footprint.uncompressedBytes)
            return std::nullopt;
        footprint.uncompressedBytes += size;
        footprint.entries += 1;
        at = next;
    }
    if (footprint.entries != total)
        return std::nullopt;
    return footprint;
}

std::optional<std::string> DragArchiveFootprint::singleTopLevelName(const std::vector<std::string>& names) {
    std::optional<std::string> only;
    size_t count = 0;
    for (const auto& name : names) {
        if (name == "__MACOSX")
            continue;
        only = name;
        ++count;
    }
    return count == 1 ? only : std::nullopt;
}

}  // namespace ferrovel
