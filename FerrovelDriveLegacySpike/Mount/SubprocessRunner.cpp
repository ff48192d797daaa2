/*
 * Runs a command through the platform's process runner and returns its exit status with the raw
 * output bytes, which become text, with malformed UTF-8 repaired, only when asked for.
 */
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"

#include <string_view>
#include <utility>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel {

namespace {

std::string repaired(const Bytes& bytes) {
    return UnicodeText::repairingUTF8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string SubprocessResult::standardOutputText() const {
    return repaired(standardOutput);
}

std::string SubprocessResult::standardErrorText() const {
    return repaired(standardError);
}

SubprocessRunner::SubprocessRunner(std::shared_ptr<platform::ProcessRunner> processes)
    : processes_(std::move(processes)) {}

SubprocessResult SubprocessRunner::run(const std::filesystem::path& executable,
                                       const std::vector<std::string>& arguments, std::stop_token stop) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessOptions options;
    // The child gets PATH and nothing else, so variables of the calling process cannot change how
    // a tool behaves.
    options.inheritEnvironment = false;
    options.environment = {{"PATH", toolPath}};
    // No time limit applies at this level; a caller ends a run early through the stop token.
    options.timeout = std::nullopt;
    options.stopToken = std::move(stop);
    options.killGrace = killGrace;
    platform::ProcessResult result = processes_->run(std::move(argv), std::move(options));
    // Only a failed start throws. A tool that ran and failed returns normally with its status.
    if (!result.started)
        throw LegacyMountError::commandUnavailable(executable.string(), result.error);
    SubprocessResult out;
    // Without an exit code the signal number stands in, so a child ended by signal 9 reports 9.
    out.exitStatus = result.exitCode ? *result.exitCode : result.signal.value_or(0);
    out.standardOutput.assign(result.standardOutput.begin(), result.standardOutput.end());
    out.standardError.assign(result.standardError.begin(), result.standardError.end());
    return out;
}

}  // namespace ferrovel
