/*
 * Ties a loopback connection to one server process and later tells whether a new connection still
 * ends there. The socket at the other end is looked up for its uid and inode, and the inode is
 * then matched against the open files listed under /proc. Pinning keeps the pid together with a
 * pidfd; checking looks up each new connection afresh and compares it with that pid. The pid alone
 * proves nothing once the process has ended, as the number can be reused, so the pidfd is
 * consulted around the /proc lookups.
 */
#include "ferrovel-drive-mount/DriveServerIdentity.h"

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/Network/LoopbackSockets.h"

namespace ferrovel::drivemount {

namespace {

// The owner of the other end once a process holds it, or the first answer that settles it: none when
// the other end has no entry at all, inode 0 when no process took it within the wait.
std::optional<platform::LoopbackPeerOwner> ownerOf(int socket, std::chrono::milliseconds wait) {
    const auto local = platform::localEndpoint(socket);
    const auto peer = platform::peerEndpoint(socket);
    if (!local || !peer)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms. The deadline is tested after a lookup, so a
    // wait of zero still gets one answer, and a longer wait can overrun by one pause.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto owner = platform::loopbackPeerOwner(*local, *peer);
        // Another user's listener is refused before it accepts: a taken end carries its taker's uid.
        if (!owner || owner->socketInode != 0 || (owner->uid != ::getuid() && owner->uid != 0) ||
            std::chrono::steady_clock::now() >= deadline)
            return owner;
        // The server has not accepted the connection yet.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// The same rule stands in the loop of ownerOf and must change with this one: a uid accepted only
// here would end the wait there before the connection is taken.
bool acceptableUser(uid_t uid) {
    return uid == ::getuid() || uid == 0;
}

// Whether the process has the socket among its open files.
bool holdsSocket(pid_t pid, uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    // A process that has gone, or whose folder may not be read, counts as not holding the socket.
    if (!dir)
        return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    char target[64];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // readlinkat writes no terminating NUL, hence the explicit length. The wanted text has at
        // most 29 characters (8, up to 20 digits, 1), so a longer target cut at 64 bytes cannot
        // match by accident.
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Trying the hint first usually spares the walk through every process. If several processes share
// the socket, the first one found is returned.
std::optional<pid_t> holderOf(uint64_t inode, pid_t hint) {
    if (hint > 0 && holdsSocket(hint, inode))
        return hint;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return std::nullopt;
    std::optional<pid_t> holder;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Drops the entries of /proc that are not processes, such as "self", along with this
        // process and the hint already tried.
        if (pid <= 0 || *end != '\0' || pid == ::getpid() || pid == hint)
            continue;
        if (holdsSocket(static_cast<pid_t>(pid), inode)) {
            holder = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(proc);
    return holder;
}

std::string ownerText(const platform::LoopbackPeerOwner& owner) {
    return "uid " + std::to_string(owner.uid);
}

}  // namespace

std::unique_ptr<DriveServerIdentity> DriveServerIdentity::pin(int socket, pid_t hint,
                                                              std::chrono::milliseconds wait,
                                                              std::string& why) {
    const auto owner = ownerOf(socket, wait);
    if (!owner) {
        why = "the other end of the connection is held by no process";
        return nullptr;
    }
    if (!acceptableUser(owner->uid)) {
        why = "the server on the port is " + ownerText(*owner) + ", not this user's";
        return nullptr;
    }
    // Tested after the uid, so another user's listener is reported as such and not as a server
    // that is slow to accept.
    if (owner->socketInode == 0) {
        why = "the server did not take the connection";
        return nullptr;
    }
    const auto pid = holderOf(owner->socketInode, hint);
    if (!pid) {
        why = "the process that serves the port cannot be found";
        return nullptr;
    }
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (descriptor < 0) {
        why = "cannot watch the server's process (errno " + std::to_string(errno) + ")";
        return nullptr;
    }
    // The object owns the descriptor from here on, so the failure return below closes it too.
    std::unique_ptr<DriveServerIdentity> identity(new DriveServerIdentity(*pid, descriptor));
    // The descriptor names the process found only if that process still holds the socket now.
    if (identity->exited() || !holdsSocket(*pid, owner->socketInode)) {
        why = "the server's process ended while it was being looked at";
        return nullptr;
    }
    return identity;
}

DriveServerIdentity::~DriveServerIdentity() {
    ::close(processDescriptor_);
}

bool DriveServerIdentity::exited() const {
    pollfd p{processDescriptor_, POLLIN, 0};
    // A pidfd turns readable when its process ends. The zero timeout makes this a query that does
    // not block, and a failed poll counts as exited.
    return ::poll(&p, 1, 0) != 0;
}

DriveServerIdentity::Check DriveServerIdentity::check(int socket, std::chrono::milliseconds wait,
                                                      std::string& why) const {
    const auto owner = ownerOf(socket, wait);
    if (!owner) {
        why = "the other end of the connection is held by no process";
        return Check::foreign;
    }
    if (!acceptableUser(owner->uid)) {
        why = "the port is now served by " + ownerText(*owner) + ", not this user";
        return Check::foreign;
    }
    // Kept apart from foreign because no process has been identified yet, so the caller can treat
    // a busy server differently from a replaced one.
    if (owner->socketInode == 0) {
        why = "the server did not take the connection";
        return Check::unanswered;
    }
    if (exited()) {
        why = "the server's process has ended";
        return Check::foreign;
    }
    // The second exited() closes the gap after the first: if the process is still running once its
    // files have been read, the pid meant the pinned process throughout the lookup.
    if (!holdsSocket(pid_, owner->socketInode) || exited()) {
        why = "the port is now served by another process than the one the drive was mounted from";
        return Check::foreign;
    }
    return Check::held;
}

}  // namespace ferrovel::drivemount
