/*
 * Launches one external tool through the platform's process runner, once its path has been checked
 * against a fixed set of shells and exec wrappers. That set is built on first use and holds each
 * path both as written and with links resolved. The run then turns the caller's limits into
 * bounded options, starts the child and converts the raw outcome. A refused path or a failed start
 * leaves as an exception, while a timeout or a non-zero exit is reported in the result.
 */
#include "FerrovelDiagnostics/Process/SystemProcessRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <system_error>

#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"

namespace ferrovel {

namespace {

std::filesystem::path resolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    // weakly_canonical accepts a path whose tail does not exist; on an error the path comes back
    // unresolved, so there is still a spelling to compare.
    auto resolved = std::filesystem::weakly_canonical(path, error);
    return error ? path : resolved;
}

// The shells and exec wrappers, as named and as the links of this system resolve them (/bin may
// itself be a link to /usr/bin).
const std::set<std::string>& refusedExecutables() {
    static const std::set<std::string> refused = [] {
        std::set<std::string> paths;
        for (const char* path :
             {"/bin/sh", "/bin/bash", "/bin/zsh", "/bin/csh", "/bin/tcsh", "/bin/dash", "/bin/ksh", "/usr/bin/env"}) {
            paths.insert(path);
            paths.insert(resolvedPath(path).string());
        }
        return paths;
    }();
    return refused;
}

}  // namespace

UnsupportedShellExecutable::UnsupportedShellExecutable(std::string executable)
    : std::runtime_error(std::string("ProcessRunner refuses to exec ") + executable +
                         " directly: it is a shell " +
                         "or exec wrapper, and a shell's own forked child can outlive a killed " +
                         "shell and strand the output drain forever."),
      executable_(std::move(executable)) {}

bool SystemProcessRunner::isRefused(const std::string& executable) {
    const std::filesystem::path standardized = std::filesystem::path(executable).lexically_normal();
    const auto& refused = refusedExecutables();
    // The resolved form catches a link elsewhere that leads to a shell; the normalized one still
    // matches "/bin/../bin/sh" when resolving fails.
    return refused.count(resolvedPath(standardized).string()) > 0 || refused.count(standardized.string()) > 0;
}

ProcessResult SystemProcessRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                       double timeout, int64_t maxBytes) const {
    if (isRefused(executable))
        throw UnsupportedShellExecutable(executable);
    // A negative cap becomes 0 before the cast, which would otherwise turn it into a huge unsigned
    // limit.
    const size_t stdoutLimit = static_cast<size_t>(std::max<int64_t>(0, maxBytes));
    platform::ProcessOptions options;
    // NaN and infinity give the shortest timeout, not an endless wait. The upper bound keeps the
    // millisecond cast in range; 0.25 becomes 250 ms.
    const double seconds = std::isfinite(timeout) ? std::clamp(timeout, 0.1, 86'400.0) : 0.1;
    options.timeout = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
    options.terminateOnTimeout = true;
    options.killGrace = std::chrono::seconds(2);
    options.standardOutputLimit = stdoutLimit;
    options.standardErrorLimit = static_cast<size_t>(stderrLimit);

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ProcessResult ran = processes_.run(std::move(argv), std::move(options));
    if (!ran.started)
        throw ProcessLaunchError(ran.error);

    ProcessResult result;
    result.stdout = lenientUTF8WithinLimit(ran.standardOutput, stdoutLimit);
    result.stderr = lenientUTF8WithinLimit(ran.standardError, static_cast<size_t>(stderrLimit));
    // The exit status wins, then the signal number (9 for SIGKILL), and -1 stands for neither.
    result.exitCode = ran.exitCode ? *ran.exitCode : ran.signal ? *ran.signal : -1;
    result.truncated = ran.standardOutputTruncated;
    result.stderrTruncated = ran.standardErrorTruncated;
    result.timedOut = ran.timedOut;
    return result;
}

}  // namespace ferrovel
