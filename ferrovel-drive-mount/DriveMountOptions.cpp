/*
 * Turns the text of a mount command into checked values: the option list, the source, and an
 * export path read from a descriptor. Each parser stands alone, shares no state with the others
 * and works all or nothing, returning an empty optional at the first thing it cannot accept, so a
 * caller sees no half-filled result. Numeric options and the port go through one range check that
 * decides whether an option counts as known.
 */
#include "ferrovel-drive-mount/DriveMountOptions.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace ferrovel::drivemount {

namespace {

// Succeeds only if the whole text is one decimal number within the inclusive range: "64k" stops at
// the k and is refused. The range is tested on the 64-bit value, before narrowing, since
// 4294967297 would otherwise become 1. On failure, into keeps its old value.
bool numberOf(std::string_view text, uint32_t& into, uint32_t minimum, uint32_t maximum) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < minimum ||
        value > maximum)
        return false;
    into = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

std::chrono::milliseconds DriveMountOptions::softTimeout() const {
    // With the defaults, 600 tenths and 2 retransmissions, this is 600 * 100 * 3 = 180000 ms:
    // three minutes for a soft mount, cut to one minute for a hard one.
    const std::chrono::milliseconds all(int64_t{timeoutTenths} * 100 * (int64_t{retransmissions} + 1));
    return soft ? all : std::min<std::chrono::milliseconds>(all, std::chrono::minutes(1));
}

std::optional<DriveMountOptions> parseDriveMountOptions(std::string_view options, std::string& error) {
    DriveMountOptions parsed;
    constexpr uint32_t day = 86'400;
    struct Numbered {
        std::string_view name;
        uint32_t DriveMountOptions::*field;
        uint32_t minimum;
        uint32_t maximum;
    };
    static constexpr Numbered numbered[] = {
        {"rsize", &DriveMountOptions::readBytes, 4'096, 1'048'576},
        {"wsize", &DriveMountOptions::writeBytes, 4'096, 1'048'576},
        {"acregmin", &DriveMountOptions::fileAttributesMinimum, 0, day},
        {"acregmax", &DriveMountOptions::fileAttributesMaximum, 0, day},
        {"acdirmin", &DriveMountOptions::folderAttributesMinimum, 0, day},
        {"acdirmax", &DriveMountOptions::folderAttributesMaximum, 0, day},
        {"timeo", &DriveMountOptions::timeoutTenths, 1, 6'000},
        {"retrans", &DriveMountOptions::retransmissions, 0, 10},
    };
    size_t start = 0;
    // The <= gives the text after the last comma a turn even when it is empty. "ro," therefore
    // ends in an empty option, which matches nothing and is refused, as is an empty list.
    while (start <= options.size()) {
        const size_t end = std::min(options.find(',', start), options.size());
        const std::string_view option = options.substr(start, end - start);
        start = end + 1;
        const size_t equals = option.find('=');
        const std::string_view name = option.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
        bool known = false;
        if (option == "soft") {
            // Options apply from left to right, so the later of two contradicting ones wins:
            // "soft,hard" mounts hard.
            parsed.soft = known = true;
        } else if (option == "hard") {
            parsed.soft = false;
            known = true;
        } else if (option == "ro" || option == "rw") {
            parsed.readOnly = option == "ro";
            known = true;
        } else if (option == "vers=4" || option == "vers=4.0" || option == "proto=tcp" ||
                   option == "retry=0") {
            known = true;  // what this client always is and does
        } else if (name == "port") {
            uint32_t port = 0;
            // A refused port leaves 0 in the local variable, but the result is then dropped as a
            // whole.
            known = numberOf(value, port, 1, 65'535);
            parsed.port = static_cast<uint16_t>(port);
        } else {
            for (const auto& n : numbered)
                if (name == n.name && equals != std::string_view::npos)
                    known = numberOf(value, parsed.*n.field, n.minimum, n.maximum);
        }
        if (!known) {
            error = std::string(option);
            return std::nullopt;
        }
    }
    return parsed;
}

std::optional<DriveMountSource> parseDriveMountSource(std::string_view source) {
    const size_t colon = source.find(':');
    // The length is tested before the character after the colon is read. Only the first colon
    // splits, so the path may contain more of them.
    if (colon == std::string_view::npos || colon + 1 >= source.size() ||
        (source[colon + 1] != '/' && source.substr(colon + 1) != "-"))
        return std::nullopt;
    DriveMountSource parsed{std::string(source.substr(0, colon)),
                            source[colon + 1] == '-' ? std::string() : std::string(source.substr(colon + 1))};
    in_addr address{};
    // Only the check matters here: the address is kept as text, and a host name fails.
    if (::inet_pton(AF_INET, parsed.address.c_str(), &address) != 1)
        return std::nullopt;
    return parsed;
}

std::optional<std::string> readExportPath(int descriptor) {
    constexpr size_t longest = 4'096;
    std::string text;
    char buffer[512];
    // Stops at the first newline, at end of input or once past the limit, so the text stays below
    // 4096 + 512 bytes. A read may take bytes beyond the newline; they are dropped.
    while (text.size() <= longest && text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    const size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    // The empty test must come first, because front() needs a character. A NUL is refused since it
    // would cut the path short wherever it is used as a C string.
    if (text.empty() || text.size() > longest || text.front() != '/' || text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

}  // namespace ferrovel::drivemount
