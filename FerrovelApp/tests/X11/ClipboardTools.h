// Other programs' copies on an X display: a clipboard tool run in the foreground that keeps owning
// the clipboard until another program takes it or the copy is dropped.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel::x11test {

struct ForeignCopy {
    // Set once the tool has exited: a tool that copies in the foreground exits when another program
    // takes the clipboard from it.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
};

// argv copies its standard input (xclip -quiet, xsel -n); dropping the result stops it.
inline std::unique_ptr<ForeignCopy> copyWith(const std::string& display, std::vector<std::string> argv,
                                             std::string input) {
    auto copy = std::make_unique<ForeignCopy>();
    copy->thread =
        std::jthread([argv = std::move(argv), input = std::move(input), display,
                      ended = copy->ended](std::stop_token stop) {
            platform::ProcessOptions options;
            options.stdinBytes = input;
            options.timeout = std::chrono::seconds(30);
            options.stopToken = stop;
            options.killGrace = std::chrono::milliseconds(500);
            options.environment["DISPLAY"] = display;
            (void)platform::LiveProcessRunner().run(argv, options);
            ended->store(true);
        });
    return copy;
}

}  // namespace ferrovel::x11test
