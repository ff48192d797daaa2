#include "FerrovelApp/DragPayloadVault/DragArchiveFootprint.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ferrovel {

namespace {

constexpr uint32_t endRecordSignature = 0x06054b50;
constexpr uint32_t zip64LocatorSignature = 0x07064b50;
constexpr uint32_t zip64EndRecordSignature = 0x06064b50;
constexpr uint32_t fileHeaderSignature = 0x02014b50;
constexpr uint32_t localHeaderSignature = 0x04034b50;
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

// The 64-bit value at index (0 the uncompressed size, 1 the compressed size, 2 the local header's
// offset) of a ZIP64 extended-information field among the header's extra fields; the field holds
// only the values whose 32-bit fields are all ones, in that order, so index counts those before it.
std::optional<uint64_t> zip64Value(std::span<const uint8_t> extra, size_t index) {
    size_t at = 0;
    while (within(at, 4, extra.size())) {
        const uint16_t id = le16(extra, at);
        const uint16_t length = le16(extra, at + 2);
        if (!within(at + 4, length, extra.size()))
            return std::nullopt;
        if (id == 0x0001)
            return length >= 8 * (index + 1) ? std::optional<uint64_t>(le64(extra, at + 4 + 8 * index))
                                             : std::nullopt;
        at += 4 + length;
    }
    return std::nullopt;
}

// The Info-ZIP Unicode path fields (0x7075: version, CRC of the header's name, the UTF-8 name) among
// the extra fields; unzip unpacks under such a name in place of the header's own.
constexpr uint16_t unicodePathID = 0x7075;
constexpr size_t unicodePathPrefix = 5;

// Mode types an entry may carry in the upper half of its external attributes: none (a DOS-made
// entry), a regular file or a folder.
constexpr uint32_t modeTypeMask = 0170000;
constexpr uint32_t regularMode = 0100000;
constexpr uint32_t folderMode = 0040000;

bool entryIsSafe(std::span<const uint8_t> data, uint64_t at, uint64_t nameLength, uint64_t extraLength) {
    const std::string_view name(reinterpret_cast<const char*>(data.data() + at + fileHeaderBytes),
                                nameLength);
    if (!DragArchiveFootprint::isSafeEntryName(name, DragArchiveFootprint::deepestEntryLevels))
        return false;
    const uint32_t mode = le32(data, at + 38) >> 16;
    const uint32_t type = mode & modeTypeMask;
    if (type != 0 && type != regularMode && type != folderMode)
        return false;
    const auto extra = data.subspan(at + fileHeaderBytes + nameLength, extraLength);
    size_t field = 0;
    while (within(field, 4, extra.size())) {
        const uint16_t id = le16(extra, field);
        const uint16_t length = le16(extra, field + 2);
        if (!within(field + 4, length, extra.size()))
            return false;
        if (id == unicodePathID) {
            if (length < unicodePathPrefix)
                return false;
            const std::string_view unicodeName(
                reinterpret_cast<const char*>(extra.data() + field + 4 + unicodePathPrefix),
                length - unicodePathPrefix);
            if (!DragArchiveFootprint::isSafeEntryName(unicodeName, DragArchiveFootprint::deepestEntryLevels))
                return false;
        }
        field += 4 + length;
    }
    return true;
}

}  // namespace

std::optional<DragArchiveFootprint> DragArchiveFootprint::read(const std::filesystem::path& path) {
    return inspect(path).footprint;
}

std::optional<DragArchiveFootprint> DragArchiveFootprint::parse(std::span<const uint8_t> data) {
    return inspectBytes(data).footprint;
}

DragArchiveInspection DragArchiveFootprint::inspect(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        ::close(fd);
        return {};
    }
    const size_t size = static_cast<size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return {};
    auto result = inspectBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), size));
    ::munmap(mapped, size);
    return result;
}

bool DragArchiveFootprint::isSafeEntryName(std::string_view name, size_t maxLevels) {
    if (name.empty() || name.front() == '/')
        return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    size_t levels = 0;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (component == "..")
            return false;
        if (!component.empty())
            ++levels;
        start = end + 1;
    }
    return levels <= maxLevels;
}

DragArchiveInspection DragArchiveFootprint::inspectBytes(std::span<const uint8_t> data) {
    const DragArchiveInspection unreadable;
    if (data.size() < endRecordBytes)
        return unreadable;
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
        return unreadable;

    uint64_t total = le16(data, *endRecord + 10);
    uint64_t directorySize = le32(data, *endRecord + 12);
    uint64_t directoryOffset = le32(data, *endRecord + 16);
    // Where the directory must end: right where the end record (or the ZIP64 one) begins. An unpacking
    // tool that finds bytes between them takes them as a prefix and reads a directory of its own
    // finding, which need not be the one checked here.
    uint64_t directoryEnd = *endRecord;
    // A ZIP64 locator right before the end record names the record the unpacking tool reads instead:
    // the directory then ends where that record begins, and the two records must agree.
    const bool hasLocator = *endRecord >= 20 && le32(data, *endRecord - 20) == zip64LocatorSignature;
    if (hasLocator) {
        const uint64_t record = le64(data, *endRecord - 20 + 8);
        if (!within(record, 56, *endRecord - 20) || le32(data, record) != zip64EndRecordSignature)
            return unreadable;
        const uint64_t wideTotal = le64(data, record + 32);
        const uint64_t wideSize = le64(data, record + 40);
        const uint64_t wideOffset = le64(data, record + 48);
        if ((total != 0xFFFF && total != wideTotal) ||
            (directorySize != 0xFFFFFFFF && directorySize != wideSize) ||
            (directoryOffset != 0xFFFFFFFF && directoryOffset != wideOffset))
            return unreadable;
        total = wideTotal;
        directorySize = wideSize;
        directoryOffset = wideOffset;
        directoryEnd = record;
    } else if (total == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        return unreadable;
    }
    if (!within(directoryOffset, directorySize, data.size()) ||
        directoryOffset + directorySize != directoryEnd)
        return unreadable;

    const uint64_t end = directoryOffset + directorySize;
    uint64_t at = directoryOffset;
    DragArchiveFootprint footprint;
    bool unsafe = false;
    while (at < end) {
        if (!within(at, fileHeaderBytes, end) || le32(data, at) != fileHeaderSignature)
            return unreadable;
        const uint64_t nameLength = le16(data, at + 28);
        const uint64_t extraLength = le16(data, at + 30);
        const uint64_t commentLength = le16(data, at + 32);
        const uint64_t next = at + fileHeaderBytes + nameLength + extraLength + commentLength;
        if (next > end)
            return unreadable;
        const auto extra = data.subspan(at + fileHeaderBytes + nameLength, extraLength);
        uint64_t size = le32(data, at + 24);
        const bool wideSize = size == 0xFFFFFFFF;
        const bool wideCompressed = le32(data, at + 20) == 0xFFFFFFFF;
        if (wideSize) {
            const auto wide = zip64Value(extra, 0);
            if (!wide)
                return unreadable;
            size = *wide;
        }
        // The entry's local header lies before the directory, where the entry says.
        uint64_t local = le32(data, at + 42);
        if (local == 0xFFFFFFFF) {
            const auto wide = zip64Value(extra, size_t{wideSize} + size_t{wideCompressed});
            if (!wide)
                return unreadable;
            local = *wide;
        }
        if (!within(local, 30, directoryOffset) || le32(data, local) != localHeaderSignature)
            return unreadable;
        if (size > UINT64_MAX - footprint.uncompressedBytes)
            return unreadable;
        if (!entryIsSafe(data, at, nameLength, extraLength))
            unsafe = true;
        footprint.uncompressedBytes += size;
        footprint.entries += 1;
        at = next;
    }
    if (footprint.entries != total)
        return unreadable;
    if (unsafe)
        return {std::nullopt, true};
    return {footprint, false};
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
