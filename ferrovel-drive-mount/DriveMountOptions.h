#pragma once
// The mount tool's command line as the NFS mount tool takes it: SOURCE DIRECTORY -o OPTIONS, the source
// "ADDRESS:/EXPORT", the options the NFS client options this program has a counterpart for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel::drivemount {

struct DriveMountOptions {
    uint16_t port = 2049;
    uint32_t readBytes = 262'144;
    uint32_t writeBytes = 262'144;
    // Attribute cache times in seconds: files, then folders.
    uint32_t fileAttributesMinimum = 3;
    uint32_t fileAttributesMaximum = 60;
    uint32_t folderAttributesMinimum = 30;
    uint32_t folderAttributesMaximum = 60;
    // A call's time-out in tenths of a second and how often it is tried again.
    uint32_t timeoutTenths = 600;
    uint32_t retransmissions = 2;
    bool soft = false;
    bool readOnly = false;

    // How long a program waits for one call before it gets ETIMEDOUT: every try's time-out. A hard
    // mount waits as a soft one does here, but at most a minute, rather than hang.
    std::chrono::milliseconds softTimeout() const;
};

// The options, or none with `error` naming the one refused.
std::optional<DriveMountOptions> parseDriveMountOptions(std::string_view options, std::string& error);

struct DriveMountSource {
    std::string address;  // dotted IPv4
    std::string exportPath;
};
// "ADDRESS:/PATH" with an IPv4 address; none for anything else. "ADDRESS:-" leaves the path empty:
// it is read on standard input (readExportPath).
std::optional<DriveMountSource> parseDriveMountSource(std::string_view source);
// The export path given on the descriptor: one line, an absolute path; none when it is not that.
std::optional<std::string> readExportPath(int descriptor);

}  // namespace ferrovel::drivemount
