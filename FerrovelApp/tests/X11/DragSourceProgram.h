#pragma once
// The second-process drag source of the X11 tests (ferrovel-drag-source), started on a display with
// its arguments after the program's own name, once it has said it is ready.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/LineProcess.h"

namespace ferrovel::x11test {

// Nothing when it did not start or never said "ready" within `bound`.
inline std::unique_ptr<testsupport::LineProcess> startDragSource(const std::string& display,
                                                                 std::vector<std::string> arguments,
                                                                 std::chrono::milliseconds bound) {
    arguments.insert(arguments.begin(), FERROVEL_DRAG_SOURCE);
    auto source = testsupport::LineProcess::start(
        FERROVEL_DRAG_SOURCE, arguments,
        {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
         "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
    if (!source || !source->waitForLine([](const std::string& line) { return line == "ready"; }, 0, bound))
        return nullptr;
    return source;
}

// Whether the source's latest "action N" line (its drag's current action, told as the target's answers
// reach it; no line yet is no action, 0) is `action`: a release drops as the last answer the source has
// read says, so a test that means to drop, or not to, waits for this before it lets go.
inline bool dragSourceLastAction(testsupport::LineProcess& source, int action) {
    const std::vector<std::string> lines = source.lines();
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& line) { return line.rfind("action ", 0) == 0; });
    if (last == lines.rend())
        return action == 0;
    return *last == "action " + std::to_string(action);
}

}  // namespace ferrovel::x11test
