#include "FerrovelSecurityTransport/TXTRecord/DiscoveryTXT.h"

#include <cstdio>

#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {
namespace {

bool isSpaceOrLineBreak(uint32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The code point starting at i and its byte length, or nothing when the bytes there are not UTF-8.
bool decodeAt(const std::string& s, size_t i, uint32_t& cp, size_t& len) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t lead = b(i);
    if (lead < 0x80) {
        cp = lead;
        len = 1;
        return true;
    }
    if ((lead & 0xE0) == 0xC0)
        len = 2, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        len = 3, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        len = 4, cp = lead & 0x07;
    else
        return false;
    if (i + len > s.size())
        return false;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return true;
}

std::optional<std::string> value(const DiscoveryTXT::Record& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> trimmedValue(const DiscoveryTXT::Record& record, const char* key) {
    auto v = value(record, key);
    if (!v)
        return std::nullopt;
    auto t = DiscoveryTXT::trimmed(*v);
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<uint16_t> number(const DiscoveryTXT::Record& record, const char* key) {
    auto v = value(record, key);
    if (!v || v->empty() || v->size() > 5 || (*v)[0] == '0')
        return std::nullopt;
    uint32_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(n);
}

}  // namespace

std::string DiscoveryTXT::trimmed(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        uint32_t cp;
        size_t len;
        if (!decodeAt(text, begin, cp, len) || !isSpaceOrLineBreak(cp))
            break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the lead byte of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        uint32_t cp;
        size_t len;
        if (!decodeAt(text, start, cp, len) || start + len != end || !isSpaceOrLineBreak(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string DiscoveryTXT::serviceInstanceName(const std::string& machineID) {
    auto digest = platform::SHA256::hash(
        platform::CryptoView(reinterpret_cast<const uint8_t*>(machineID.data()), machineID.size()));
    std::string out;
    char pair[3];
    for (size_t i = 0; i < 8; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

DiscoveryTXT::Record DiscoveryTXT::make(const std::string& machineID, const std::string& name,
                                        uint16_t protocolVersion, const std::string& infraHost,
                                        uint16_t infraPort) {
    Record record{{"h", serviceInstanceName(machineID)}, {"v", std::to_string(protocolVersion)}};
    if (auto n = trimmed(name); !n.empty())
        record["n"] = n;
    if (auto host = trimmed(infraHost); !host.empty() && infraPort != 0) {
        record["a"] = host;
        record["p"] = std::to_string(infraPort);
    }
    return record;
}

std::optional<std::string> DiscoveryTXT::machineIDHash(const Record& record) {
    return value(record, "h");
}
std::optional<std::string> DiscoveryTXT::broadcastName(const Record& record) {
    return trimmedValue(record, "n");
}
std::optional<std::string> DiscoveryTXT::infraHost(const Record& record) {
    return trimmedValue(record, "a");
}
std::optional<uint16_t> DiscoveryTXT::protocolVersion(const Record& record) {
    return number(record, "v");
}
std::optional<uint16_t> DiscoveryTXT::infraPort(const Record& record) {
    return number(record, "p");
}

}  // namespace ferrovel
