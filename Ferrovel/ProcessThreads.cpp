/*
 * Lists this process's threads and polls that list until only the caller and threads with allowed
 * names are left.
 */
#include "Ferrovel/ProcessThreads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ferrovel {

std::vector<ProcessThread> processThreads() {
    std::vector<ProcessThread> threads;
    // With an error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ProcessThread thread;
        try {
            thread.tid = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        // A thread may end between the listing and this read; it is then kept with an empty name.
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, thread.name);
        threads.push_back(std::move(thread));
    }
    return threads;
}

std::vector<ProcessThread> waitForOnlyThreads(const std::set<std::string>& allowedNames,
                                              uint64_t timeoutNanos) {
    // The kernel's thread ID, which is what the directory names under /proc/self/task hold.
    const int self = static_cast<int>(::syscall(SYS_gettid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeoutNanos);
    for (;;) {
        std::vector<ProcessThread> others;
        // The kernel cuts thread names to 15 characters, so a longer allowed name never matches.
        for (auto& thread : processThreads())
            if (thread.tid != self && !allowedNames.contains(thread.name))
                others.push_back(std::move(thread));
        // Tested after the scan, so a timeout of 0 still looks once.
        if (others.empty() || std::chrono::steady_clock::now() >= deadline)
            return others;
        // Threads end on their own schedule and /proc offers no wake-up: poll briefly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace ferrovel
