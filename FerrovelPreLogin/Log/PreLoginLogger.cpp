#include "FerrovelPreLogin/Log/PreLoginLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

namespace {

constexpr std::string_view roleNames[] = {"daemon", "agent", "app"};

// The offset of local time from UTC at the given moment, in this process's time zone.
std::chrono::seconds localOffset(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return std::chrono::seconds(0);
    return std::chrono::seconds(local.tm_gmtoff);
}

void padded(std::string& out, std::string_view text, size_t width) {
    out.append(text);
    if (text.size() < width)
        out.append(width - text.size(), ' ');
}

}  // namespace

std::string_view PreLoginLogger::rawValue(Role role) {
    return roleNames[static_cast<size_t>(role)];
}

std::optional<PreLoginLogger::Role> PreLoginLogger::roleFromRaw(std::string_view raw) {
    for (size_t i = 0; i < std::size(roleNames); ++i) {
        if (roleNames[i] == raw)
            return static_cast<Role>(i);
    }
    return std::nullopt;
}

PreLoginLogger::PreLoginLogger(Role role, std::filesystem::path directory, int64_t maxBytes, bool enabled,
                               std::shared_ptr<const platform::Clock> clock)
    : role_(role),
      directory_(std::move(directory)),
      maxBytes_(maxBytes),
      enabled_(enabled),
      clock_(std::move(clock)) {}

std::filesystem::path PreLoginLogger::standardDirectory(Role role, const PreLoginPaths& paths) {
    if (role == Role::app)
        return platform::xdgBaseFolder("XDG_STATE_HOME", ".local/state") / "ferrovel" / "prelogin";
    return paths.logDirectory();
}

std::filesystem::path PreLoginLogger::currentFile() const {
    return directory_ / (std::string(rawValue(role_)) + ".log");
}

std::filesystem::path PreLoginLogger::previousFile() const {
    return directory_ / (std::string(rawValue(role_)) + ".1.log");
}

std::string PreLoginLogger::format(std::chrono::system_clock::time_point date, Role role,
                                   std::string_view category, std::string_view message,
                                   std::chrono::seconds utcOffset) {
    using namespace std::chrono;
    constexpr int64_t nanosPerDay = 86'400'000'000'000;
    const int64_t local = duration_cast<nanoseconds>(date.time_since_epoch()).count() +
                          duration_cast<nanoseconds>(utcOffset).count();
    // The time of day, counted from the local midnight before the moment (also before 1970).
    const int64_t ofDay = ((local % nanosPerDay) + nanosPerDay) % nanosPerDay;
    const int64_t secondsOfDay = ofDay / 1'000'000'000;
    const int millis = static_cast<int>((ofDay % 1'000'000'000) / 1'000'000);
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", static_cast<int>(secondsOfDay / 3600),
                  static_cast<int>(secondsOfDay / 60 % 60), static_cast<int>(secondsOfDay % 60), millis);

    std::string line(time);
    line.push_back(' ');
    padded(line, rawValue(role), 6);
    line.push_back(' ');
    padded(line, category, category.size() < 8 ? 7 : 0);
    line.push_back(' ');
    line.append(message);
    return line;
}

void PreLoginLogger::log(std::string_view category, std::string_view message) const {
    if (!enabled_)
        return;
    const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(clock_->wallClockMs()));
    std::string line = format(now, role_, category, message, localOffset(now));
    line.push_back('\n');
    append(line);
}

void PreLoginLogger::append(const std::string& line) const {
    std::lock_guard guard(lock_);
    platform::PosixFileCalls files;
    (void)platform::makeDirectories(files, directory_, 0755);

    const auto current = currentFile();
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0 &&
        static_cast<int64_t>(info.st_size) + static_cast<int64_t>(line.size()) > maxBytes_) {
        const auto previous = previousFile();
        (void)::unlink(previous.c_str());
        (void)::rename(current.c_str(), previous.c_str());
    }

    int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // The umask may have narrowed the mode of the new file.
        (void)::fchmod(fd, 0644);
    } else if (errno == EEXIST) {
        fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace ferrovel
