#include "platform/Foundation/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace ferrovel::platform {

namespace {

// The holder's process ID as it wrote it: decimal digits and a newline.
std::optional<pid_t> readHolder(int fd) {
    char buffer[32];
    ssize_t got;
    do
        got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return std::nullopt;
    long value = 0;
    ssize_t i = 0;
    for (; i < got && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
        value = value * 10 + (buffer[i] - '0');
        if (value > 0x7fffffffL)
            return std::nullopt;
    }
    // Only a complete line counts: the holder may be between truncating and writing.
    if (i == 0 || i >= got || buffer[i] != '\n' || value <= 0)
        return std::nullopt;
    return static_cast<pid_t>(value);
}

bool tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        throw std::system_error(errno, std::generic_category(), "cannot lock the instance lock");
    }
}

void writeOwnPID(int fd) {
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
        throw std::system_error(errno, std::generic_category(), "cannot write the instance lock");
    }
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

InstanceLock::Attempt InstanceLock::acquire(const PrivateFolder& folder) {
    const int fd = ::openat(folder.descriptor(), fileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), std::string("cannot open ") + fileName);
    InstanceLock held(fd);
    // The holder writes its ID just after it takes the lock; a copy that comes in between waits a
    // moment for the line rather than take the holder for one it cannot name.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    for (;;) {
        if (tryLock(fd)) {
            writeOwnPID(fd);
            return Attempt{std::move(held), std::nullopt};
        }
        if (auto holder = readHolder(fd))
            return Attempt{std::nullopt, holder};
        if (std::chrono::steady_clock::now() >= deadline)
            return Attempt{};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<uint64_t> processLaunchTimeMs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses: fields are counted after the
    // last ")". The state is field 3, the start time field 22.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    size_t position = close + 1;
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        while (position < line.size() && line[position] == ' ')
            ++position;
        const size_t end = line.find(' ', position);
        field = line.substr(position, end == std::string::npos ? std::string::npos : end - position);
        if (field.empty())
            return std::nullopt;
        position = end == std::string::npos ? line.size() : end;
    }
    uint64_t ticks = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0)
        return std::nullopt;
    return ticks * 1000 / static_cast<uint64_t>(perSecond);
}

uint64_t millisecondsSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace ferrovel::platform
