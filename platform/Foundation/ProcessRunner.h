#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Foundation/Process.h"
#include "platform/Foundation/SystemTools.h"

namespace ferrovel::platform {

// Runs a system tool with an argument vector; injected so code that runs tools is tested without them.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Blocks until the child ends or its timeout kills it (see runProcess).
    virtual ProcessResult run(std::vector<std::string> argv, ProcessOptions options) = 0;
};

// Runs real processes through runProcess, after the system tool table (SystemTools.h) has turned a
// tool's command line into this system's; a tool without a counterpart is reported not started.
class LiveProcessRunner final : public ProcessRunner {
public:
    explicit LiveProcessRunner(SystemToolTable table = {}) : table_(std::move(table)) {}
    ProcessResult run(std::vector<std::string> argv, ProcessOptions options) override;

private:
    const SystemToolTable table_;
};

// Answers each run with the next scripted result, in order, and records what was asked; with
// nothing scripted a run reports the tool as unavailable (not started), as on a machine without it.
class ScriptedProcessRunner final : public ProcessRunner {
public:
    struct Call {
        std::vector<std::string> argv;
        ProcessOptions options;
    };
    void script(ProcessResult result);
    std::vector<Call> calls() const;
    ProcessResult run(std::vector<std::string> argv, ProcessOptions options) override;

private:
    mutable std::mutex lock_;
    std::deque<ProcessResult> scripted_;
    std::vector<Call> calls_;
};

}  // namespace ferrovel::platform
