#pragma once
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/TestServerProcess.h"

extern char** environ;

namespace ferrovel::testsupport {

// An mDNS daemon of the test's own, on a message bus of the test's own: avahi-daemon serving only the
// loopback interface. The daemon keeps its pid file and socket in a fixed run folder, so beside the
// machine's daemon it runs in a mount namespace of its own where /run is a fresh tmpfs. Needs root (the
// namespace, the mount and the loopback's multicast flag). Ended by its process ID when dropped.
//
// With `ownNetwork`, the daemon also has a network namespace of its own, whose loopback no other
// daemon shares: it answers for the services its own clients publish and for nobody else's, so the
// programs of one test see each other and no other copy on the host. It resolves them to 127.0.0.1,
// which its clients in the host's network reach too. Needs no root there: a user namespace in which
// the daemon is root stands in (the bus must then admit anonymous clients, see PrivateBus).
class PrivateMdnsDaemon {
public:
    static constexpr const char* program = "/usr/sbin/avahi-daemon";

    // Whether one can be started here; the reason when not.
    static std::optional<std::string> unavailableBecause() {
        if (::geteuid() != 0)
            return "a private mDNS daemon needs root (a mount namespace of its own)";
        if (::access(program, X_OK) != 0)
            return "avahi-daemon is not installed";
        return std::nullopt;
    }

    // Starts the daemon on the bus at `busAddress`, with its configuration and log in `folder`. It
    // answers on the bus a moment later: wait for that on the client's side. None when it cannot start.
    static std::optional<PrivateMdnsDaemon> start(const std::string& busAddress,
                                                  const std::filesystem::path& folder, bool ownNetwork = false) {
        if (ownNetwork ? ::access(program, X_OK) != 0 : (unavailableBecause() || !loopbackMulticastOn()))
            return std::nullopt;
        // In a user namespace the daemon's own user is none the namespace knows: it is named root there
        // by passwd and group files of the test's, mounted over the system's in the daemon's namespace.
        const bool userNamespace = ownNetwork && ::geteuid() != 0;
        const std::string passwd = (folder / "passwd").string(), group = (folder / "group").string();
        const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
        const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
        if (userNamespace) {
            std::ofstream(passwd) << "root:x:0:0::/:/bin/false\navahi:x:0:0::/:/bin/false\n";
            std::ofstream(group) << "root:x:0:\navahi:x:0:\n";
        }
        const std::filesystem::path config = folder / "avahi-daemon.conf";
        {
            std::ofstream out(config);
            // The computer's own host name: its address records then match those of the machine's
            // daemon on the same interface, where another name would conflict with them for ever.
            out << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                   "ratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n"
                   "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
            if (!out)
                return std::nullopt;
        }
        const std::string logPath = (folder / "avahi-daemon.log").string();
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0)
            return std::nullopt;

        const std::vector<std::string> args{program,        "--no-chroot", "--no-drop-root",
                                            "--no-rlimits", "-f",          config.string()};
        std::vector<std::string> environment{"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
                environment.emplace_back(*e);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(log);
            return std::nullopt;
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            const int namespaces =
                CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0) | (userNamespace ? CLONE_NEWUSER : 0);
            if (::unshare(namespaces) != 0)
                ::_exit(126);
            if (userNamespace && (!writeAll("/proc/self/setgroups", "deny") ||
                                  !writeAll("/proc/self/uid_map", uidMap.c_str()) ||
                                  !writeAll("/proc/self/gid_map", gidMap.c_str())))
                ::_exit(126);
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                ::mkdir("/run/avahi-daemon", 0755) != 0)
                ::_exit(126);
            if (userNamespace && (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                                  ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0))
                ::_exit(126);
            if (ownNetwork && !loopbackUpWithMulticast())
                ::_exit(126);
            if (::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
                ::_exit(127);
            ::execve(program, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(log);
        return PrivateMdnsDaemon(pid, logPath);
    }

    PrivateMdnsDaemon(PrivateMdnsDaemon&& other) noexcept
        : pid_(std::exchange(other.pid_, 0)), logPath_(std::move(other.logPath_)) {}
    PrivateMdnsDaemon& operator=(PrivateMdnsDaemon&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, 0);
            logPath_ = std::move(other.logPath_);
        }
        return *this;
    }

    // What the daemon wrote so far (its log, shared by every daemon started in the same folder).
    std::string log() const {
        std::ifstream in(logPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~PrivateMdnsDaemon() { stop(); }

    // Ends it: SIGTERM, a bounded wait, then SIGKILL; reaps it. Safe to repeat.
    void stop() {
        if (pid_ > 0)
            TestServerProcess::end(std::exchange(pid_, 0));
    }

private:
    PrivateMdnsDaemon(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}

    // The whole text written to the file; async-signal-safe.
    static bool writeAll(const char* path, const char* text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const size_t length = std::strlen(text);
        const bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
        ::close(fd);
        return written;
    }
    // A new network namespace's loopback is down: brought up, with multicast; async-signal-safe.
    static bool loopbackUpWithMulticast() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        if (up) {
            request.ifr_flags |= IFF_UP | IFF_MULTICAST;
            up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        ::close(fd);
        return up;
    }
    // mDNS needs multicast, which the loopback interface has off by default: turned on.
    static bool loopbackMulticastOn() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool on = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        if (on && !(request.ifr_flags & IFF_MULTICAST)) {
            request.ifr_flags |= IFF_MULTICAST;
            on = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        }
        ::close(fd);
        return on;
    }

    pid_t pid_ = 0;
    std::string logPath_;
};

}  // namespace ferrovel::testsupport
