/*
 * Reads names for this computer and its system from small text files and from gethostname, and
 * hands on only text that is valid UTF-8. The pretty host name and the operating system name both
 * go through one assignment parser, which finds the key's line and unquotes its value. The
 * localized name tries the pretty one first and falls back to the network name. A missing file or
 * unusable value becomes none or an empty string, and nothing is kept between calls.
 */
#include "platform/Foundation/HostName.h"

#include <unistd.h>
#include <climits>
#include <fstream>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel::platform {
namespace {

constexpr std::string_view prettyKey = "PRETTY_HOSTNAME";
// machine-info is a few lines; anything far larger is not one.
constexpr std::streamsize maxMachineInfoBytes = 64 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Unquotes one shell-style value: bare words with backslash escapes, '...' taken literally and "..."
// with \\, \", \$ and \` escaped. An unterminated quote makes the value unreadable.
std::optional<std::string> unquote(std::string_view value) {
    // Pieces in different quoting join without a separator, as in a shell: 'My '"PC" gives My PC.
    std::string out;
    size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (c == '\'') {
            size_t end = value.find('\'', i + 1);
            if (end == std::string_view::npos)
                return std::nullopt;
            out.append(value.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char d = value[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // Within double quotes a backslash is dropped only before these four characters;
                // before any other one both characters stay in the value.
                if (d == '\\' && i + 1 < value.size() &&
                    std::string_view("\\\"$`").find(value[i + 1]) != std::string_view::npos) {
                    out.push_back(value[i + 1]);
                    i += 2;
                    continue;
                }
                out.push_back(d);
                ++i;
            }
            if (!closed)
                return std::nullopt;
        } else if (c == '\\' && i + 1 < value.size()) {
            out.push_back(value[i + 1]);
            i += 2;
        } else if (isBlank(c)) {
            // An unquoted blank ends the value; only a trailing comment or blanks may follow.
            break;
        } else {
            // A backslash that ends the value has nothing to escape, so it lands here and is kept.
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> networkHostName() {
    // The buffer starts zeroed and the call is told one byte less than its size, so the text ends
    // in a zero even when a long name is cut off.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return std::nullopt;
    std::string name(buffer);
    if (!isValidUTF8(name))
        return std::nullopt;
    return name;
}

std::optional<std::string> shellAssignment(std::string_view text, std::string_view name) {
    // The equals sign is part of the key, so a longer name that merely begins the same does not
    // match, nor does a blank before the sign.
    const std::string key = std::string(name) + "=";
    std::optional<std::string> found;
    size_t start = 0;
    // Without a final newline the last line still counts: for "A=1\nB=2" the second pass ends at
    // 7, sets start to 8 and the loop stops.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && isBlank(line.front()))
            line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.substr(0, key.size()) != key)
            continue;
        // A later assignment replaces an earlier one, as when the file is sourced.
        found = unquote(line.substr(key.size()));
    }
    // Checked only after the last assignment: if that one is empty or unreadable the result is
    // none, even when an earlier one was good.
    if (!found || found->empty() || !isValidUTF8(*found))
        return std::nullopt;
    return found;
}

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    return shellAssignment(machineInfo, prettyKey);
}

std::string operatingSystemName(const std::filesystem::path& osRelease) {
    std::ifstream file(osRelease, std::ios::binary);
    if (!file)
        return {};
    std::string text(static_cast<size_t>(maxMachineInfoBytes), '\0');
    file.read(text.data(), maxMachineInfoBytes);
    // A file shorter than the limit makes the read fail at its end, so the byte count, not the
    // stream's state, tells how much arrived.
    text.resize(static_cast<size_t>(file.gcount()));
    return shellAssignment(text, "PRETTY_NAME").value_or("");
}

// The separator set is given its length, 2, because a plain literal would end at its zero byte.
std::string hardwareModel(const std::filesystem::path& productName) {
    std::ifstream file(productName, std::ios::binary);
    if (!file)
        return {};
    std::string text(256, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    // Up to the first zero byte or line end, as the firmware wrote it.
    text = text.substr(0, text.find_first_of(std::string_view("\0\n", 2)));
    while (!text.empty() && isBlank(text.back()))
        text.pop_back();
    return isValidUTF8(text) ? text : std::string();
}

std::optional<std::string> localizedHostName(const std::filesystem::path& machineInfo) {
    std::ifstream file(machineInfo, std::ios::binary);
    if (file) {
        std::string text(static_cast<size_t>(maxMachineInfoBytes), '\0');
        file.read(text.data(), maxMachineInfoBytes);
        text.resize(static_cast<size_t>(file.gcount()));
        if (auto pretty = prettyHostName(text))
            return pretty;
    }
    return networkHostName();
}

std::optional<std::string> localizedHostName() {
    return localizedHostName("/etc/machine-info");
}

}  // namespace ferrovel::platform
