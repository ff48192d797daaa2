#include "FerrovelApp/Shell/LoginItem.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

LoginItem::LoginItem(std::filesystem::path folder, std::filesystem::path program)
    : folder_(std::move(folder)), program_(std::move(program)) {}

std::filesystem::path LoginItem::defaultFolder() {
    return platform::xdgBaseFolder("XDG_CONFIG_HOME", ".config") / "autostart";
}

bool LoginItem::isEnabled() const {
    std::ifstream file(entryPath());
    if (!file)
        return false;
    // Only the entry's own group counts; a key of an action group does not switch the entry off.
    std::string line;
    bool inEntry = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        auto trim = [](std::string text) {
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        if (trim(line.substr(0, equals)) == "Hidden" && trim(line.substr(equals + 1)) == "true")
            return false;
    }
    return true;
}

std::string LoginItem::quoteExecArgument(const std::string& argument) {
    // Reserved characters force double quotes; inside them ", `, $ and \ take a backslash. The
    // value is then a string value, whose own escape rule doubles each backslash again.
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool needsQuotes = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string quoted;
    if (!needsQuotes) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (const char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string escaped;
    for (const char c : quoted) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    // A literal percent sign is doubled so it is not read as a field code.
    std::string result;
    for (const char c : escaped) {
        result += c;
        if (c == '%')
            result += '%';
    }
    return result;
}

std::string LoginItem::desktopEntry(const std::filesystem::path& program) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Ferrovel\n"
          << "Comment=One keyboard and pointer for your computers\n"
          << "Exec=" << quoteExecArgument(program.string()) << "\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    return entry.str();
}

void LoginItem::setEnabled(bool enabled) {
    if (enabled) {
        std::filesystem::create_directories(folder_);
        platform::writeFileAtomically(entryPath(), desktopEntry(program_), 0644);
    } else {
        std::error_code error;
        std::filesystem::remove(entryPath(), error);
        if (error)
            throw std::filesystem::filesystem_error("cannot remove the autostart entry", entryPath(), error);
    }
    log_.info("login item set enabled={}", enabled);
}

void LoginItem::retireLegacyKeepaliveAgentIfNeeded() {
    // No keepalive agent was ever installed here: its status is never enabled.
}

}  // namespace ferrovel
