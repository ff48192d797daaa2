#pragma once
// A scratch root for the pre-login files: its paths, a store over file calls a test can make fail,
// and small helpers to plant and inspect files.
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FerrovelPreLogin/Paths/PreLoginPaths.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::preloginTest {

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

inline void plant(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

// The login-window agent's log lines under the root's log folder, each as "category:message".
inline std::vector<std::string> agentLogLines(const PreLoginPaths& paths) {
    std::vector<std::string> out;
    std::ifstream in(paths.logDirectory() / "agent.log");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string time, role, category, rest;
        fields >> time >> role >> category;
        std::getline(fields, rest);
        const auto start = rest.find_first_not_of(' ');
        out.push_back(category + ":" + (start == std::string::npos ? "" : rest.substr(start)));
    }
    return out;
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

struct ScratchRoot {
    testsupport::TemporaryFolder folder{"ferrovel-prelogin"};
    PreLoginPaths paths{folder.path()};
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();
    PreLoginStore store{paths, files};
};

}  // namespace ferrovel::preloginTest
