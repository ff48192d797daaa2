#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>

#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::platform {

// The running copy's door for the copies of the program started after it: the Unix socket
// "instance.sock" beside the instance lock, in its private folder. A copy that stands down connects
// to ask the running one to open itself again, as opening the application again does; each side
// takes the other only when it runs as this user.
class InstanceReopenListener {
public:
    static constexpr const char* fileName = "instance.sock";

    // Listens in the folder. Only the lock's holder calls this, so a socket file found there was left
    // by a copy that ended, and goes first. Throws std::system_error when the socket cannot be made.
    static InstanceReopenListener listen(const PrivateFolder& folder);

    InstanceReopenListener(InstanceReopenListener&& other) noexcept;
    InstanceReopenListener& operator=(InstanceReopenListener&& other) noexcept;
    InstanceReopenListener(const InstanceReopenListener&) = delete;
    InstanceReopenListener& operator=(const InstanceReopenListener&) = delete;
    // Stops listening and removes the socket file.
    ~InstanceReopenListener();

    // Readable while a request waits; never blocks.
    int descriptor() const { return fd_; }
    // Takes every waiting request without blocking, answers those from this user, and says how many
    // they were; the others are closed unanswered.
    int takeRequests();
    // The same, with the latest start time (the display server's) the requests came with.
    struct Taken {
        int count = 0;
        std::optional<uint32_t> startTime;
    };
    Taken takeRequestsWithStartTime();

private:
    InstanceReopenListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void release();

    int fd_ = -1;
    std::filesystem::path path_;
};

// Asks the copy listening in the folder to open itself again: true once a copy running as this user
// answered within the bound; false at once when none listens.
bool requestReopen(const PrivateFolder& folder, std::chrono::milliseconds bound);
// The same, naming the time (the display server's) this start was made at, so that the running copy
// may take the focus for it.
bool requestReopen(const PrivateFolder& folder, std::chrono::milliseconds bound, std::optional<uint32_t> startTime);

}  // namespace ferrovel::platform
