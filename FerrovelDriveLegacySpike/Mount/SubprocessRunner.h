#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// What a finished tool run gave back, whatever its status.
struct SubprocessResult {
    // The exit status, or the number of the signal that ended it.
    int32_t exitStatus = 0;
    Bytes standardOutput;
    Bytes standardError;

    bool operator==(const SubprocessResult&) const = default;

    // The outputs as UTF-8, each ill-formed sequence replaced by U+FFFD.
    std::string standardOutputText() const;
    std::string standardErrorText() const;
};

// Runs one system tool to its end; the mount driver holds its runner by this.
class ProcessRunning {
public:
    virtual ~ProcessRunning() = default;
    // Blocks until the program has ended and both outputs are read. A stop request ends the program
    // (SIGTERM, then SIGKILL after a grace) and the run returns what the ended program gave. Throws
    // LegacyMountError::commandUnavailable when the program cannot be started.
    virtual SubprocessResult run(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments, std::stop_token stop) = 0;
};

// The production runner, over the platform's process runner: the program sees PATH alone in its
// environment and reads nothing on standard input; there is no time limit here (the driver adds one).
class SubprocessRunner final : public ProcessRunning {
public:
    static constexpr std::chrono::seconds killGrace{2};
    static constexpr const char* toolPath = "/usr/bin:/bin:/usr/sbin:/sbin";

    explicit SubprocessRunner(std::shared_ptr<platform::ProcessRunner> processes);

    SubprocessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         std::stop_token stop) override;

private:
    std::shared_ptr<platform::ProcessRunner> processes_;
};

}  // namespace ferrovel
