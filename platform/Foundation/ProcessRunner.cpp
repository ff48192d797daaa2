/*
 * Stands between callers and runProcess: the live runner translates a command through its tool
 * table and then runs it, while the scripted one records each call and hands back queued results.
 */
#include "platform/Foundation/ProcessRunner.h"


namespace ferrovel::platform {

ProcessResult LiveProcessRunner::run(std::vector<std::string> argv, ProcessOptions options) {
    auto translated = translateSystemTool(argv, table_);
    if (!translated.argv) {
        ProcessResult unavailable;
        unavailable.error = std::move(translated.unavailableReason);
        return unavailable;
    }
    // What the table supplies replaces the caller's own working directory and stdin; otherwise the
    // caller's options pass through unchanged.
    if (translated.workingDirectory)
        options.workingDirectory = *translated.workingDirectory;
    if (translated.standardInput)
        options.stdinBytes = std::move(*translated.standardInput);
    return runProcess(std::move(*translated.argv), std::move(options));
}

void ScriptedProcessRunner::script(ProcessResult result) {
    std::lock_guard g(lock_);
    scripted_.push_back(std::move(result));
}

std::vector<ScriptedProcessRunner::Call> ScriptedProcessRunner::calls() const {
    std::lock_guard g(lock_);
    return calls_;
}

ProcessResult ScriptedProcessRunner::run(std::vector<std::string> argv, ProcessOptions options) {
    // Held throughout, so recorded calls and results pair up in order even across threads.
    std::lock_guard g(lock_);
    // Copied before argv is moved into the record, because the error text still needs it.
    const std::string program = argv.empty() ? std::string() : argv.front();
    calls_.push_back({std::move(argv), std::move(options)});
    if (scripted_.empty()) {
        ProcessResult unavailable;
        unavailable.error = program + ": not available";
        return unavailable;
    }
    ProcessResult next = std::move(scripted_.front());
    scripted_.pop_front();
    return next;
}

}  // namespace ferrovel::platform
