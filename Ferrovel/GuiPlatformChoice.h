#pragma once
#include <functional>
#include <optional>
#include <string>

namespace ferrovel {

// Which of Qt's platforms the program starts on, decided before the application object is made, so
// that a start without a usable display never ends in Qt's abort.
struct GuiPlatformChoice {
    enum class Kind {
        asConfigured,  // the display named (or QT_QPA_PLATFORM) is used as it is
        offscreen,     // no display is named: the program runs offscreen, with no tray and no windows
        wayland,       // only a Wayland display is named: Qt's Wayland platform, else offscreen
        refused,       // the display named cannot be opened: the program ends with `problem`
    };
    Kind kind = Kind::asConfigured;
    std::string problem;
    // What QT_QPA_PLATFORM is set to before Qt starts (Qt tries a list in order); empty: left alone.
    std::string qtPlatform;

    struct Variables {
        std::string display;         // DISPLAY
        std::string waylandDisplay;  // WAYLAND_DISPLAY
        std::string qtPlatform;      // QT_QPA_PLATFORM
    };
    // Why an X display cannot be opened, or nothing when it can.
    using DisplayProbe = std::function<std::optional<std::string>(const std::string& display)>;

    // A platform set in QT_QPA_PLATFORM is left to Qt, except that an X display Qt would open is tried
    // first; with no display named at all the program runs offscreen.
    static GuiPlatformChoice choose(const Variables& variables, const DisplayProbe& probe);
    static Variables fromProcess();
};

}  // namespace ferrovel
