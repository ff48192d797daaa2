#pragma once
// Scaffolding shared by the platform tests that touch real files and the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testsupport/TemporaryFolder.h"

namespace ferrovel::platform::testing {

// One body for both, in the shared test support.
using testsupport::ScopedEnv;
using testsupport::TemporaryFolder;

inline unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}


inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace ferrovel::platform::testing
