/*
 * Turns the kernel's mountinfo text into entries and supplies the text comparisons used on them.
 * entries reads the whole file into memory before parseMountInfo splits it into lines and fields,
 * so a line cut by a read boundary is whole again when parsed. Read and format failures both
 * surface as mountTableUnavailable.
 */
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes space, tab, line feed and backslash in a field as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
    std::string bytes;
    bytes.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            bytes.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                              (field[i + 3] - '0')));
            // Stepping over the digits keeps a decoded backslash from starting another escape:
            // \134040 becomes the text \040.
            i += 3;
        } else {
            bytes.push_back(field[i]);
        }
    }
    return UnicodeText::repairingUTF8(bytes);
}

// The views point into the text behind the line and must not outlive it. Runs of spaces give no
// empty fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        if (end > start)
            out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

SystemMountTable::SystemMountTable() : mountInfo_(processMountInfo) {}

SystemMountTable::SystemMountTable(std::filesystem::path mountInfo) : mountInfo_(std::move(mountInfo)) {}

std::vector<MountTableEntry> SystemMountTable::parseMountInfo(std::string_view text) {
    std::vector<MountTableEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const auto parts = fields(line);
        // ID, parent ID, device, root, mount point, options, optional fields..., "-", type, source.
        size_t separator = 6;
        while (separator < parts.size() && parts[separator] != "-")
            ++separator;
        // One bad line fails the whole table, so no caller gets a partial list.
        if (parts.size() < 6 || separator + 2 >= parts.size())
            throw LegacyMountError::mountTableUnavailable(EINVAL);
        entries.push_back(
            {unescaped(parts[4]), unescaped(parts[separator + 2]), unescaped(parts[separator + 1]),
             std::string(parts[2])});
    }
    return entries;
}

std::vector<MountTableEntry> SystemMountTable::entries() const {
    const int fd = ::open(mountInfo_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw LegacyMountError::mountTableUnavailable(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            // close may overwrite errno, so the read's error is kept first.
            const int error = errno;
            ::close(fd);
            throw LegacyMountError::mountTableUnavailable(error);
        }
    }
    ::close(fd);
    return parseMountInfo(text);
}

std::string mountSourcePath(const std::string& source) {
    const size_t colon = source.find(':');
    if (colon == std::string::npos)
        return source;
    std::string after = source.substr(colon + 1);
    // With nothing after the colon the part before it is used: "host:" gives "host".
    return after.empty() ? source.substr(0, colon) : after;
}

bool sameMountText(std::string_view a, std::string_view b) {
    return a == b || UnicodeText::canonicallyEqual(a, b);
}

}  // namespace ferrovel
