#include "testsupport/ProcessResources.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ferrovel::testsupport {

namespace {

size_t entryCount(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

}  // namespace

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t threadCount() {
    return entryCount("/proc/self/task");
}

size_t openDescriptorCount() {
    return entryCount("/proc/self/fd");
}

}  // namespace ferrovel::testsupport
