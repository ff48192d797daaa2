#pragma once
// A stand-in for the system tools that the mount driver runs, over a mount table file: mount_nfs,
// umount and stat edit or read the table the way the real tools would change the kernel's.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/LegacyMountError.h"

namespace ferrovel::mounttest {

// What one run of a tool does.
struct ToolStep {
    int32_t status = 0;
    // mount_nfs: adds its mount to the table; umount: removes the entry at its path.
    bool changesTable = true;
    std::string standardError = {};
    std::string standardOutput = {};
    // Runs until the stop request (a tool that does not answer).
    bool hangs = false;
    // Called while the tool runs, before it changes the table.
    std::function<void()> during = {};
};

class MountTools final : public ProcessRunning {
public:
    explicit MountTools(std::filesystem::path tableFile) : tableFile_(std::move(tableFile)) { writeTable(); }

    // Scripted steps per tool label ("mount_nfs", "umount", "stat", "mdutil"); a tool without a
    // scripted step succeeds (mdutil then reports indexing disabled).
    void script(const std::string& tool, ToolStep step) {
        std::lock_guard guard(lock_);
        steps_[tool].push_back(std::move(step));
    }
    void makeMdutilUnavailable() {
        std::lock_guard guard(lock_);
        mdutilUnavailable_ = true;
    }
    void addMount(const std::string& mountPoint, const std::string& source,
                  const std::string& type = "nfs4") {
        std::lock_guard guard(lock_);
        table_.push_back({mountPoint, source, type, nextDevice()});
        writeTable();
    }
    std::vector<MountTableEntry> table() const {
        std::lock_guard guard(lock_);
        return table_;
    }
    // Each run as the tool's name and its arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::vector<std::vector<std::string>> callsOf(const std::string& tool) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : calls())
            if (call.front() == tool)
                out.push_back(call);
        return out;
    }

    SubprocessResult run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                         std::stop_token stop) override {
        const std::string tool = executable.filename().string();
        ToolStep step;
        {
            std::lock_guard guard(lock_);
            std::vector<std::string> call{tool};
            call.insert(call.end(), arguments.begin(), arguments.end());
            calls_.push_back(call);
            if (tool == "mdutil" && mdutilUnavailable_)
                throw LegacyMountError::commandUnavailable(executable.string(),
                                                           "no indexing service on this system");
            auto& queue = steps_[tool];
            if (!queue.empty()) {
                step = std::move(queue.front());
                queue.pop_front();
            } else if (tool == "mdutil") {
                step.standardOutput =
                    arguments.front() == "-s" ? arguments.back() + ":\n\tIndexing disabled." : "";
            }
        }
        if (step.during)
            step.during();
        if (step.hangs) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock wait(m);
            cv.wait(wait, stop, [] { return false; });
            return {15, {}, {}};
        }
        if (step.status == 0 && step.changesTable) {
            std::lock_guard guard(lock_);
            if (tool == "mount_nfs") {
                // -o OPTIONS SOURCE DIRECTORY
                table_.push_back({arguments[3], arguments[2], "nfs4", nextDevice()});
                writeTable();
            } else if (tool == "umount") {
                const std::string& path = arguments.back();
                std::erase_if(table_, [&](const MountTableEntry& e) { return e.mountPoint == path; });
                writeTable();
            }
        }
        return {step.status, Bytes(step.standardOutput.begin(), step.standardOutput.end()),
                Bytes(step.standardError.begin(), step.standardError.end())};
    }

private:
    void writeTable() {
        std::ofstream out(tableFile_);
        int id = 100;
        for (const auto& entry : table_) {
            auto escaped = [](const std::string& text) {
                std::string out;
                for (const char c : text)
                    out += c == ' ' ? std::string("\\040") : std::string(1, c);
                return out;
            };
            out << id++ << " 1 " << entry.device << " / " << escaped(entry.mountPoint) << " rw - " << entry.filesystemType
                << " " << escaped(entry.source) << " rw\n";
        }
    }

    // Each mount its own file system's device, as the kernel numbers them.
    std::string nextDevice() { return "0:" + std::to_string(devices_++); }

    std::filesystem::path tableFile_;
    int devices_ = 50;
    mutable std::mutex lock_;
    std::vector<MountTableEntry> table_;
    std::map<std::string, std::deque<ToolStep>> steps_;
    std::vector<std::vector<std::string>> calls_;
    bool mdutilUnavailable_ = false;
};

}  // namespace ferrovel::mounttest
