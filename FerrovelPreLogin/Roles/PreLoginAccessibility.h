#pragma once
// May the helper program post input events? The probe role answers by its exit status; the
// application starts the helper in that role and reads the status, so the answer is the helper's own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

class PreLoginAccessibility {
public:
    // How long a query waits for the probe before it kills it.
    static constexpr std::chrono::seconds queryTimeout{10};
    // How often a running probe is looked at.
    static constexpr std::chrono::milliseconds pollInterval{20};

    // The probe role: whether events may be posted on the display (DISPLAY's value, with
    // XAUTHORITY's authority). With prompt the user may be asked; an X server has nothing to ask, so
    // both answer the same. Returns the process's exit status.
    static int run(bool prompt, const std::string& displayName);

    // 0 when granted, 1 when not.
    static int exitStatus(bool granted);
    // 0: granted, 1: not granted; any other status, or none: unknown.
    static std::optional<bool> granted(std::optional<int32_t> exitStatus);

    // Starts the helper at program as the probe ("accessibility", then "request" or "check") and
    // maps its exit status; unknown when it could not be asked. Blocks up to queryTimeout and a
    // poll, so call it off the main queue.
    static std::optional<bool> query(bool prompt, const std::filesystem::path& program);

    // Runs program with the arguments (after its path, unchanged) and this process's environment,
    // looking every pollInterval whether it ended; past the timeout it is killed. The child's exit
    // status, or none when it could not start, was killed or died by a signal. The system has no
    // responsibility to disclaim here: the child is spawned plainly.
    static std::optional<int32_t> runDisclaimed(const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds timeout);
};

}  // namespace ferrovel
