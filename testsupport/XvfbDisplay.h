// A private virtual X server for one test binary: Xvfb started with -displayfd, waited for with a
// bound, and ended by its process ID, or by the kernel when the test process dies first. Tests that
// need it skip when Xvfb is not installed.
#pragma once
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/TestServerProcess.h"

namespace ferrovel::testsupport {

class XvfbDisplay {
public:
    static constexpr const char* program = "/usr/bin/Xvfb";

    // Whether Xvfb can be run here at all.
    static bool available() { return ::access(program, X_OK) == 0; }

    // Starts a server with one screen of the given size; none when it does not come up in time.
    static std::optional<XvfbDisplay> start(const std::string& screen = "1280x800x24",
                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto pending = spawn(screen);
        if (!pending)
            return std::nullopt;
        return finish(std::move(*pending), std::chrono::steady_clock::now() + bound);
    }
    // A server that admits only clients presenting the cookie of authorityFile (an X authority file).
    static std::optional<XvfbDisplay> startWithAuthority(
        const std::string& authorityFile, const std::string& screen = "1280x800x24",
        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto pending = spawn(screen, {"-auth", authorityFile});
        if (!pending)
            return std::nullopt;
        return finish(std::move(*pending), std::chrono::steady_clock::now() + bound);
    }
    static std::optional<XvfbDisplay> start(int width, int height,
                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return start(screenSpec(width, height), bound);
    }

    // Two servers side by side, A and B, started at the same time so they cost one start-up; none
    // unless both come up in time.
    struct Pair;
    static std::optional<Pair> startPair(const std::string& screenA, const std::string& screenB,
                                         std::chrono::milliseconds bound = std::chrono::seconds(10));

    static std::string screenSpec(int width, int height) {
        return std::to_string(width) + "x" + std::to_string(height) + "x24";
    }

    // The DISPLAY name, ":N".
    const std::string& name() const { return name_; }
    pid_t pid() const { return process_.pid(); }
    // Ends the server. Safe to repeat.
    void stop() { process_.stop(); }

private:
    // -noreset: a server that resets when its last client leaves refuses the next one meanwhile.
    // -r: no auto-repeat, so that a key held a little long on a loaded machine is still one press.
    static std::optional<TestServerProcess::Pending> spawn(const std::string& screen,
                                                           const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{program,    "-displayfd", "3",       "-nolisten", "tcp",
                                      "-noreset", "-r",         "-screen", "0",         screen};
        args.insert(args.end(), extra.begin(), extra.end());
        return TestServerProcess::spawn(program, args);
    }
    static std::optional<XvfbDisplay> finish(TestServerProcess::Pending pending,
                                             std::chrono::steady_clock::time_point deadline) {
        auto process = TestServerProcess::finish(std::move(pending), deadline);
        if (!process)
            return std::nullopt;
        return XvfbDisplay(std::move(*process));
    }
    explicit XvfbDisplay(TestServerProcess process)
        : process_(std::move(process)), name_(":" + process_.report()) {}

    TestServerProcess process_;
    std::string name_;
};

struct XvfbDisplay::Pair {
    XvfbDisplay a;
    XvfbDisplay b;
};

inline std::optional<XvfbDisplay::Pair> XvfbDisplay::startPair(const std::string& screenA,
                                                               const std::string& screenB,
                                                               std::chrono::milliseconds bound) {
    auto pendingA = spawn(screenA);
    auto pendingB = spawn(screenB);
    if (!pendingA || !pendingB)
        return std::nullopt;  // a started one ends with its pending record
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto a = finish(std::move(*pendingA), deadline);
    auto b = finish(std::move(*pendingB), deadline);
    if (!a || !b)
        return std::nullopt;
    return Pair{std::move(*a), std::move(*b)};
}

}  // namespace ferrovel::testsupport
