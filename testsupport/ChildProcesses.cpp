/*
 * Finds processes by walking the numeric folders of /proc and reading one file in each: status for
 * the parent's ID, cmdline for the program and its arguments. The result is a snapshot; a process
 * that ends before its file is opened yields no text and is normally left out.
 */
#include "testsupport/ChildProcesses.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace ferrovel::testsupport {

namespace {

// Calls `visit` with the ID and /proc folder of every process listed there.
template <typename Visit>
void forEachProcess(Visit&& visit) {
    // With the error code, a /proc that cannot be opened gives an empty walk instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        visit(static_cast<pid_t>(std::stoi(name)), entry.path());
    }
}

}  // namespace

std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    forEachProcess([&](pid_t pid, const std::filesystem::path& folder) {
        std::ifstream status(folder / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) != 0)
                continue;
            // For "PPid:" followed by a tab and 412, substr(5) keeps the tab and the digits, and
            // stol skips the tab.
            if (std::stol(line.substr(5)) == static_cast<long>(::getpid()))
                children.push_back(pid);
            break;
        }
    });
    return children;
}

std::vector<pid_t> processesRunning(const std::string& program, const std::string& naming) {
    std::vector<pid_t> found;
    forEachProcess([&](pid_t pid, const std::filesystem::path& folder) {
        std::ifstream file(folder / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The kernel separates arguments with zero bytes, so a search for text spanning two
        // arguments needs them as spaces.
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.rfind(program, 0) == 0 && line.find(naming) != std::string::npos)
            found.push_back(pid);
    });
    return found;
}

}  // namespace ferrovel::testsupport
