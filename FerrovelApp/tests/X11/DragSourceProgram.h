#pragma once
// The second-process drag source of the X11 tests (ferrovel-drag-source), started on a display with
// its arguments after the program's own name, once it has said it is ready.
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

}  // namespace ferrovel::x11test
