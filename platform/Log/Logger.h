#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ferrovel::platform {

enum class LogLevel { debug, info, notice, error, fault };

// "debug", "info", "notice", "error", "fault".
std::string_view logLevelName(LogLevel level);
// The level a name stands for, ignoring case; nullopt for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// A value that identifies a user or a peer. It prints as "<private>" unless FERROVEL_LOG_PRIVATE=1
// is set in the environment. Made with priv(value) inside the log call; it refers to the value and
// must not outlive that call.
template <typename T>
struct Private {
    T value;
};

template <typename T>
Private<const T&> priv(const T& value) {
    return Private<const T&>{value};
}
inline Private<std::string_view> priv(const char* value) { return Private<std::string_view>{value}; }

namespace detail {
bool revealPrivate();
}

// Lines to stderr, or to a file once setOutputFile is called, one line per call:
//   2026-12-16T07:44:57.123Z notice [app.ferrovel.app:session] peer <private> connected
// Time is UTC wall time. Control characters in messages are escaped so a logged value cannot start
// a line of its own. The minimum level comes from FERROVEL_LOG_LEVEL (default info). All of it is
// safe to use from any thread.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // {fmt}-style: log.info("peer {} connected", priv(machineID)).
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::notice, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::fault, format, std::forward<Args>(args)...);
    }
    // Values are formatted only when the level is enabled.
    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        if (!isEnabled(level)) return;
        write(level, fmt::vformat(format, fmt::make_format_args(args...)));
    }
    // Logs a message that is already formatted.
    void write(LogLevel level, std::string_view message) const;

    static bool isEnabled(LogLevel level);
    static LogLevel minimumLevel();
    static void setMinimumLevel(LogLevel level);
    // Appends to the file at path from now on, process-wide (created with mode 0600). Throws
    // std::system_error when it cannot be opened; the output stays as it was then.
    static void setOutputFile(const std::string& path);
    // Back to stderr, closing any file.
    static void setOutputToStderr();
    // The log store: from now on, process-wide, a copy of every line at info and above, exactly as
    // written (private values already hidden), is appended to the file at path (mode 0600, created if
    // absent, never through a symbolic link). A line that would take the file past maxBytes first
    // moves it to path + ".1", replacing the one there, and starts a new file. The output keeps its
    // lines. Throws std::system_error when the file cannot be opened; the store stays as it was then.
    static void setStoreFile(const std::string& path, uint64_t maxBytes);
    // Stops keeping the copy and closes the file.
    static void closeStoreFile();
    // Reads FERROVEL_LOG_LEVEL and FERROVEL_LOG_PRIVATE again (they are read once at first use).
    static void reloadEnvironment();

    // Receives every line that is written (without its newline), in addition to the output.
    // Sinks are called without any lock of the logger held.
    using Sink = std::function<void(LogLevel level, const std::string& line)>;
    static uint64_t addSink(Sink sink);
    static void removeSink(uint64_t id);

private:
    std::string subsystem_;
    std::string category_;
};

// Collects the lines logged while it exists, for tests that assert on what was logged.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    // True when some captured line contains text.
    bool contains(std::string_view text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    uint64_t id_;
};

}  // namespace ferrovel::platform

template <typename T, typename Char>
struct fmt::formatter<ferrovel::platform::Private<T>, Char> : fmt::formatter<std::remove_cvref_t<T>, Char> {
    template <typename FormatContext>
    auto format(const ferrovel::platform::Private<T>& value, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (!ferrovel::platform::detail::revealPrivate()) return fmt::format_to(ctx.out(), "<private>");
        return fmt::formatter<std::remove_cvref_t<T>, Char>::format(value.value, ctx);
    }
};
