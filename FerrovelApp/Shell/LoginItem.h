#pragma once
#include <filesystem>
#include <string>

#include "platform/Log/Logger.h"

namespace ferrovel {

// Opening the application at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/ferrovel.desktop.
// The entry is the whole registration: it is enabled while the file exists and does not say
// Hidden=true (the desktop's way of switching an entry off).
class LoginItem {
public:
    // folder: the autostart folder; program: the executable the entry starts.
    LoginItem(std::filesystem::path folder, std::filesystem::path program);

    // The autostart folder of this process's user.
    static std::filesystem::path defaultFolder();
    static constexpr const char* fileName = "ferrovel.desktop";

    bool isEnabled() const;
    // Writes the entry (atomically) or removes it; throws std::runtime_error or
    // std::filesystem::filesystem_error when that fails, and logs only on success.
    void setEnabled(bool enabled);
    // Older versions kept the program alive through an agent of their own; this system never had
    // one, so there is nothing to retire and the check stops at once.
    void retireLegacyKeepaliveAgentIfNeeded();

    // The entry's text for a program.
    static std::string desktopEntry(const std::filesystem::path& program);
    // One argument of an Exec line, quoted as desktop entries require when it needs quoting.
    static std::string quoteExecArgument(const std::string& argument);

    std::filesystem::path entryPath() const { return folder_ / fileName; }

private:
    std::filesystem::path folder_;
    std::filesystem::path program_;
    platform::Logger log_{"app.ferrovel.app", "loginitem"};
};

}  // namespace ferrovel
