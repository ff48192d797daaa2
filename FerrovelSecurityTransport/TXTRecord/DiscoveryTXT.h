#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ferrovel {

// What a Mac's network advertisement says, and how a browser reads it back. The machine ID itself
// never goes on the network: the instance name and "h" carry a short hash of it.
namespace DiscoveryTXT {
using Record = std::map<std::string, std::string>;

// "h" and "v" always; "n" when the trimmed name is not empty; "a" and "p" together when the trimmed
// host is not empty and the port is not 0.
Record make(const std::string& machineID, const std::string& name, uint16_t protocolVersion,
            const std::string& infraHost, uint16_t infraPort);
// The first 8 bytes of SHA-256 over the machine ID's UTF-8 bytes, as 16 lowercase hex digits.
std::string serviceInstanceName(const std::string& machineID);

// "h" exactly as stored.
std::optional<std::string> machineIDHash(const Record& record);
// "n" trimmed; nothing when missing or empty.
std::optional<std::string> broadcastName(const Record& record);
// "a" trimmed; nothing when missing or empty.
std::optional<std::string> infraHost(const Record& record);
// "v" and "p": plain decimal from 1 to 65535 without sign, spaces or leading zeros.
std::optional<uint16_t> protocolVersion(const Record& record);
std::optional<uint16_t> infraPort(const Record& record);

// The text without white space and line breaks (ASCII and Unicode) at either end.
std::string trimmed(const std::string& text);
}  // namespace DiscoveryTXT

}  // namespace ferrovel
