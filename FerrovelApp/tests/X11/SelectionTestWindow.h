// The foreign Qt program whose selections copy on select's X11 tests read (programs/SelectionWindow.cpp):
// started on a display, with the places of its read-only line and its password field from its lines.
#pragma once
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "testsupport/LineProcess.h"

namespace ferrovel::x11test {

struct SelectionTestWindow {
    static constexpr const char* lineText = "Ferrovel reads this line";

    std::unique_ptr<testsupport::LineProcess> process;
    int32_t pid = 0;
    int text[4] = {};      // x y width height of the read-only line, in screen coordinates
    int password[4] = {};  // the same of the password field

    // None when it did not come up within the bound.
    static std::optional<SelectionTestWindow> start(
        const std::string& display, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        SelectionTestWindow window;
        window.process = testsupport::LineProcess::start(
            FERROVEL_SELECTION_WINDOW, {FERROVEL_SELECTION_WINDOW},
            {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
             "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp")});
        if (!window.process)
            return std::nullopt;
        if (!window.process->waitForLine([](const std::string& line) { return line.rfind("ready ", 0) == 0; },
                                         0, bound))
            return std::nullopt;
        for (const std::string& line : window.process->lines()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            int* into = word == "text" ? window.text : word == "password" ? window.password : nullptr;
            if (into)
                in >> into[0] >> into[1] >> into[2] >> into[3];
            else if (word == "ready")
                in >> window.pid;
        }
        return window;
    }
};

}  // namespace ferrovel::x11test
