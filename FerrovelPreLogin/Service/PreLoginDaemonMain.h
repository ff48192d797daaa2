#pragma once
// The pre-login daemon's start: its logger, core and service, served until the service manager stops
// it or an update replaced its program.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel {

class PreLoginDaemonMain {
public:
    // What the daemon's arguments may change, for tests; the system's daemon gets none.
    struct Options {
        // Binds this socket itself instead of taking the service manager's.
        std::optional<std::filesystem::path> socket;
        // The root of every pre-login path.
        std::filesystem::path root = "/";
        bool operator==(const Options&) const = default;
    };
    // "--socket <path>" and "--root <dir>"; every other word is ignored.
    static Options options(const std::vector<std::string>& arguments);

    // The service's queue labels: "prelogin.xpc.<n>" for connection n.
    static constexpr const char* connectionQueuePrefix = "prelogin.xpc.";
    // How long after noticing its replacement the daemon ends.
    static constexpr std::chrono::milliseconds exitDelay{200};

    // Runs the daemon until SIGTERM, SIGINT or its replacement ends it (status 0), or until it
    // cannot listen (status 1). programArgument: the first command-line word, for when the running
    // program's file cannot be found otherwise. Call it from the main thread before any other thread
    // is started: it blocks the ending signals for every thread it makes.
    static int run(const std::vector<std::string>& arguments, const std::string& programArgument);
};

}  // namespace ferrovel
