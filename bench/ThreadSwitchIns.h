#pragma once
// How often the threads of some processes were switched in, read from the scheduler's per-thread
// statistics (/proc/<pid>/task/<tid>/schedstat, whose third field counts the times a thread ran). A
// count of wake-ups that load does not move, unlike the time each one takes: taken before and after a
// run of events, the difference per event is the number of thread hand-offs on the event's road.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ferrovel::bench {

// Switch-ins of every thread of some processes at one instant, by process and thread ID.
class ThreadSwitchIns {
public:
    struct Thread {
        std::string name;  // the thread's name (comm), prefixed with the process's tag
        uint64_t switchIns = 0;
    };

    // Reads every thread of each (tag, pid); a process that is gone contributes nothing.
    static ThreadSwitchIns read(const std::vector<std::pair<std::string, pid_t>>& processes) {
        ThreadSwitchIns snapshot;
        for (const auto& [tag, pid] : processes) {
            const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
            std::error_code ec;
            for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
                std::ifstream stat(task.path() / "schedstat");
                uint64_t runNanos = 0, waitNanos = 0, slices = 0;
                if (!(stat >> runNanos >> waitNanos >> slices))
                    continue;
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                // The main thread apart: threads nobody names carry its name.
                const std::string tid = task.path().filename().string();
                if (tid == std::to_string(pid))
                    name += "(main)";
                snapshot.threads_[tag + ":" + tid] = {tag + ":" + name, slices};
            }
        }
        return snapshot;
    }

    // Switch-ins of one thread of this process so far; 0 when it cannot be read.
    static uint64_t ofOwnThread(pid_t tid) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        uint64_t runNanos = 0, waitNanos = 0, slices = 0;
        stat >> runNanos >> waitNanos >> slices;
        return slices;
    }

    // Switch-ins since `before`, over the threads present in both (threads that came or went in
    // between count from zero or not at all).
    uint64_t since(const ThreadSwitchIns& before) const {
        uint64_t total = 0;
        for (const auto& [id, thread] : threads_) {
            const auto earlier = before.threads_.find(id);
            total += thread.switchIns - (earlier == before.threads_.end() ? 0 : earlier->second.switchIns);
        }
        return total;
    }

    // The same by thread name (threads of one name summed), most switched-in first.
    std::vector<std::pair<std::string, uint64_t>> byName(const ThreadSwitchIns& before) const {
        std::map<std::string, uint64_t> sums;
        for (const auto& [id, thread] : threads_) {
            const auto earlier = before.threads_.find(id);
            sums[thread.name] +=
                thread.switchIns - (earlier == before.threads_.end() ? 0 : earlier->second.switchIns);
        }
        std::vector<std::pair<std::string, uint64_t>> sorted(sums.begin(), sums.end());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& l, const auto& r) { return l.second > r.second; });
        return sorted;
    }

private:
    std::map<std::string, Thread> threads_;
};

}  // namespace ferrovel::bench
