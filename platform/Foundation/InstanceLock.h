#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::platform {

// An exclusive lock that one process of a user holds for as long as it lives: the file "instance.lock"
// in a private folder, locked with flock. The holder writes its process ID into it and keeps the
// descriptor open until it exits, so any exit, a crash too, lets the lock go.
class InstanceLock {
public:
    static constexpr const char* fileName = "instance.lock";

    // What an attempt to take the lock found.
    struct Attempt;

    // Tries once, without waiting. Throws std::system_error when the lock file cannot be opened (a
    // symbolic link in its place, for one).
    static Attempt acquire(const PrivateFolder& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Lets the lock go.
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct InstanceLock::Attempt {
    // Set when this process now holds the lock.
    std::optional<InstanceLock> lock;
    // When another process holds it: that process's ID, unless it could not be read.
    std::optional<pid_t> holder;
};

// When the process started, in milliseconds since boot (the clock CLOCK_BOOTTIME counts), at the
// resolution of the kernel's clock ticks; nothing when the process is gone or cannot be examined.
std::optional<uint64_t> processLaunchTimeMs(pid_t pid);
// Now, on the same clock.
uint64_t millisecondsSinceBoot();

}  // namespace ferrovel::platform
