#pragma once
// Network namespaces a test makes with `ip` and removes at the end, and a way to run code on a thread
// that has entered one. Needs root: available() says whether this run may use them.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Foundation/Process.h"

namespace ferrovel::testing {

class NetworkNamespaces {
public:
    NetworkNamespaces() = default;
    ~NetworkNamespaces() {
        for (auto it = names_.rbegin(); it != names_.rend(); ++it)
            platform::runProcess({"ip", "netns", "del", *it});
    }
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    // Root and a working `ip netns`.
    static bool available() {
        if (::geteuid() != 0)
            return false;
        return platform::runProcess({"ip", "netns", "list"}).succeeded();
    }

    // A new namespace with a name unique to this process and run; its loopback is brought up.
    std::string add(const std::string& role) {
        static std::atomic<int> counter{0};
        std::string name = "fv" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + role;
        if (ip({"netns", "add", name}))
            names_.push_back(name);
        in(name, {"link", "set", "lo", "up"});
        return name;
    }

    // `ip args...`; a failure fails the test and answers false.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        const auto result = platform::runProcess(args);
        if (!result.succeeded()) {
            std::string line;
            for (const auto& a : args)
                line += a + " ";
            ADD_FAILURE() << line << "failed: " << result.standardError;
        }
        return result.succeeded();
    }
    // `ip -n <namespace> args...`.
    bool in(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"-n", ns});
        return ip(std::move(args));
    }

    // Runs f on a fresh thread inside the namespace and waits for it.
    template <typename F>
    void runIn(const std::string& ns, F&& f) {
        std::thread thread([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                ADD_FAILURE() << "cannot enter namespace " << ns;
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            f();
        });
        thread.join();
    }

private:
    std::vector<std::string> names_;
};

}  // namespace ferrovel::testing
