#pragma once
// The few questions about the machine and the session that the pre-login daemon and the
// login-window agent ask: who sits at the console, whether the root file system is encrypted,
// whether a program file is the trusted copy of another, and a one-shot report of the process's
// environment for the agent's log.
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"

namespace ferrovel {

namespace platform {
class EventSystem;
}

class PreLoginSystem {
public:
    // Where the answers come from. The composition root fills it with forSystem; tests point it at
    // their own bus and fixture trees.
    struct Sources {
        std::string systemBus;  // the D-Bus address of logind's bus; empty: none
        // The greeter's display (event posting and listening, displays, cursor); null: none.
        std::shared_ptr<platform::EventSystem> events;
        std::filesystem::path sysRoot;    // "/sys"
        std::filesystem::path mountInfo;  // "/proc/self/mountinfo"
        std::filesystem::path osRelease;  // "/etc/os-release"
        static Sources forSystem(const PreLoginPaths& paths, std::shared_ptr<platform::EventSystem> events);
    };

    // The system bus below a root: unix:path= the root's run/dbus/system_bus_socket. For the root
    // "/" the address this process uses everywhere (DBUS_SYSTEM_BUS_ADDRESS when set).
    static std::string systemBusAddress(const PreLoginPaths& paths);

    explicit PreLoginSystem(Sources sources) : sources_(std::move(sources)) {}

    // The user of seat0's active session; none when there is no seat or no active session, when
    // that session is the login window itself (class "greeter" or "lock-screen"), or when its name
    // is empty.
    std::optional<std::string> consoleUser() const;
    // The uid of that user, under the same rules.
    std::optional<uid_t> consoleUID() const;

    // Whether the file system mounted at "/" lies on an encrypted (dm-crypt) device: true when it
    // does, false when it provably does not, none when it cannot tell. The name is the wire field's.
    std::optional<bool> fileVaultOn() const;
    // The same over the given /sys root and mountinfo file.
    static std::optional<bool> rootOnEncryptedDevice(const std::filesystem::path& sysRoot,
                                                     const std::filesystem::path& mountInfo);

    // Whether the file at path may be trusted as the program expected: a regular file (not a link)
    // owned by root and writable by nobody else, every folder above it (as named and once links are
    // resolved) likewise, and byte for byte (SHA-256) the same as expected. False on every failure.
    static bool codeSatisfies(const std::filesystem::path& path, const std::filesystem::path& expected);

    // The main display's bounds (x, y, width, height) in global points: the display at the origin,
    // else the first; none without an event system or a display.
    std::optional<std::array<double, 4>> mainDisplayBounds() const;

    // Seven lines for the agent's log: ids, the console user and disk encryption, the session,
    // access, displays, cursor and the operating system.
    std::vector<std::string> environmentReport() const;

private:
    Sources sources_;
};

}  // namespace ferrovel
