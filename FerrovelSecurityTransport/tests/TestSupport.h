#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelSecurityTransport/Log/SecurityLog.h"
#include "platform/Dispatch/DispatchQueue.h"

extern char** environ;

namespace ferrovel::testing {

// A serial queue on its own thread, enough for code that posts or syncs onto a named queue.
class ThreadQueue final : public platform::DispatchQueue {
public:
    explicit ThreadQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}
    ~ThreadQueue() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    const std::string& label() const override { return label_; }
    void async(platform::DispatchTask task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    void sync(const platform::DispatchTask& task) override {
        if (isCurrent()) throw platform::DispatchError("sync onto the current queue");
        std::mutex m;
        std::condition_variable done;
        bool finished = false;
        async([&] {
            task();
            std::lock_guard lock(m);
            finished = true;
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return finished; });
    }
    void asyncAfter(uint64_t, platform::DispatchTask task) override { async(std::move(task)); }
    std::shared_ptr<platform::DispatchTimer> makeTimer(uint64_t, uint64_t, uint64_t, platform::DispatchTask) override {
        return nullptr;
    }
    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run() {
        for (;;) {
            platform::DispatchTask task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<platform::DispatchTask> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

class ThreadQueueFactory final : public platform::DispatchQueueFactory {
public:
    std::shared_ptr<platform::DispatchQueue> makeQueue(const std::string& label) override {
        std::lock_guard lock(mutex_);
        labels.push_back(label);
        auto queue = std::make_shared<ThreadQueue>(label);
        queues.push_back(queue);
        return queue;
    }
    std::shared_ptr<platform::DispatchQueue> mainQueue() override { return makeQueue("main"); }
    std::shared_ptr<platform::Clock> clock() override { return nullptr; }
    std::vector<std::string> labels;
    std::vector<std::shared_ptr<ThreadQueue>> queues;

private:
    std::mutex mutex_;
};

// A private temporary folder, removed with its contents at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ferrovel-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline void writeFile(const std::filesystem::path& p, const Bytes& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProcessResult {
    int exitCode = -1;  // -1: killed after the timeout or could not start
    std::string output;
};

// Runs a program with an argument vector (no shell), stdin from /dev/null, stdout and stderr
// collected; kills it when it outlives the timeout.
inline ProcessResult runProcess(const std::vector<std::string>& args, const std::filesystem::path& outputFile,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result;
    if (rc != 0) return result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.output = "timed out";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto bytes = readFile(outputFile);
    result.output.assign(bytes.begin(), bytes.end());
    return result;
}

// Collects log lines for the life of the object.
class LogCapture {
public:
    LogCapture() {
        previous_ = setSecurityLogSink([this](SecurityLogLevel, const std::string&, const std::string& m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(m);
        });
    }
    ~LogCapture() { setSecurityLogSink(previous_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& message) const {
        int n = 0;
        for (auto& l : lines()) n += l == message;
        return n;
    }
    bool contains(const std::string& fragment) const {
        for (auto& l : lines())
            if (l.find(fragment) != std::string::npos) return true;
        return false;
    }

private:
    SecurityLogSink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace ferrovel::testing
