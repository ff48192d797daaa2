#pragma once
// Who the mount's server is: the process of this user (or root) that held the other end of the
// connection the volume was mounted over. Every later connection must end in a socket held by that
// same process; once it has exited, the server is gone for good, whoever listens on its port next.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace ferrovel::drivemount {

class DriveServerIdentity {
public:
    enum class Check : uint8_t { held, foreign, unanswered };

    // The process that holds the other end of the connected socket, looked at first under `hint`
    // (the process that started this one); none, with why, when that end is another user's or its
    // process cannot be told within `wait`.
    static std::unique_ptr<DriveServerIdentity> pin(int socket, pid_t hint, std::chrono::milliseconds wait,
                                                    std::string& why);
    ~DriveServerIdentity();
    DriveServerIdentity(const DriveServerIdentity&) = delete;
    DriveServerIdentity& operator=(const DriveServerIdentity&) = delete;

    // Whether the other end of the connected socket is held by the pinned process: foreign when it is
    // another user's or another process's, unanswered when no process has taken it within `wait` (a
    // server that does not accept). `why` says which.
    Check check(int socket, std::chrono::milliseconds wait, std::string& why) const;
    // Readable once the process has exited.
    int exitDescriptor() const { return processDescriptor_; }
    bool exited() const;
    pid_t pid() const { return pid_; }

private:
    DriveServerIdentity(pid_t pid, int processDescriptor)
        : pid_(pid), processDescriptor_(processDescriptor) {}
    const pid_t pid_;
    const int processDescriptor_;
};

}  // namespace ferrovel::drivemount
