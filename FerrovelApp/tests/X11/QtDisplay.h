// The X11 test program's one Qt application: a QGuiApplication on the xcb platform, on a private Xvfb
// display of 1280x800 that is started the first time a test asks for it. Both end after the last test.
//
// A process makes one QGuiApplication for its whole life, as the program does. Qt keeps per-thread
// animation state beyond an application: ending one deletes the thread's Qt Quick animation timer but
// can leave it on the list of the thread's animation clock, which lives on; the next application made
// on that thread then runs its first animation over the freed timer and crashes. So the suites that
// show windows or use the clipboard share this application instead of each making its own.
#pragma once
#include <string>
#include <utility>

namespace ferrovel::x11test {

class QtDisplay {
public:
    // The display, with the application on it, started now if this is the first call; null when it
    // cannot be had, with the reason in `why` (Xvfb missing, or it did not come up).
    static const QtDisplay* get(std::string* why = nullptr);

    // The DISPLAY name, ":N", for other clients of the same server.
    const std::string& name() const { return name_; }

private:
    friend class QtDisplayEnvironment;
    explicit QtDisplay(std::string name) : name_(std::move(name)) {}

    std::string name_;
};

}  // namespace ferrovel::x11test
