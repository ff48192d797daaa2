#include "testsupport/ChildProcesses.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ferrovel::testsupport {

std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) != 0)
                continue;
            if (std::stol(line.substr(5)) == static_cast<long>(::getpid()))
                children.push_back(std::stoi(name));
            break;
        }
    }
    return children;
}

}  // namespace ferrovel::testsupport
