#pragma once
// The plain-text, size-capped log each pre-login role keeps beside the system log: the daemon, the
// login-window agent (which nobody watches) and the application's login-screen model. Off unless
// the role's logger is made enabled; by default nothing is written.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "platform/Foundation/Clock.h"

namespace ferrovel {

class PreLoginLogger {
public:
    enum class Role { daemon, agent, app };
    static std::string_view rawValue(Role role);
    static std::optional<Role> roleFromRaw(std::string_view raw);

    // Whether the three roles log at all.
    static constexpr bool enabledByDefault = false;
    // The size at which each role's file is rotated.
    static constexpr int64_t standardMaxBytes = 2'097'152;

    // Touches no file; the clock gives each line's time.
    PreLoginLogger(Role role, std::filesystem::path directory, int64_t maxBytes, bool enabled,
                   std::shared_ptr<const platform::Clock> clock);

    // The folder a role logs to: the log folder of the paths for the daemon and the agent,
    // $XDG_STATE_HOME/ferrovel/prelogin (~/.local/state when unset) for the application.
    static std::filesystem::path standardDirectory(Role role, const PreLoginPaths& paths);

    // Appends one line "<time> <role> <category> <message>" to the current file, rotating it to the
    // ".1.log" name first when the line would take it past maxBytes. Safe from any thread; never
    // fails its caller (a line that cannot be written is lost).
    void log(std::string_view category, std::string_view message) const;

    // The line without its line feed: the local time of day "HH:MM:SS.mmm" at the given offset from
    // UTC, the role padded to 6, the category padded to 7 when shorter than 8, the message.
    static std::string format(std::chrono::system_clock::time_point date, Role role,
                              std::string_view category, std::string_view message,
                              std::chrono::seconds utcOffset);

    Role role() const { return role_; }
    const std::filesystem::path& directory() const { return directory_; }
    bool enabled() const { return enabled_; }
    int64_t maxBytes() const { return maxBytes_; }
    // "<role>.log" in the directory.
    std::filesystem::path currentFile() const;
    // "<role>.1.log", the one rotated predecessor.
    std::filesystem::path previousFile() const;

private:
    void append(const std::string& line) const;

    Role role_;
    std::filesystem::path directory_;
    int64_t maxBytes_;
    bool enabled_;
    std::shared_ptr<const platform::Clock> clock_;
    mutable std::mutex lock_;
};

}  // namespace ferrovel
