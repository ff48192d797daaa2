// A stand-in for the NFS mount tool, run in its place by the tests that start the program on a machine
// whose kernel has no NFS client (FERROVEL_MOUNT_TOOL names it). It mounts nothing: it records the
// call, holds it open while the test asks it to, and then answers as the real tool answers on such a
// kernel, "mount.nfs4: No such device" with status 32.
//
// Mount tools run with PATH alone in their environment, so the files it keeps are named after the
// path it was started by (a link the test makes in its own folder):
//   <path>.calls     one JSON line per call: {"call", "source", "mountPoint", "options", "port", "pid"}
//   <path>.armed     while it exists a call is held, until <path>.released holds a number at least the
//                    call's own or the file is removed; without it every call is answered at once.
// A held call gives up after a minute; the mount driver's own limit ends it well before that.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int noDeviceStatus = 32;
constexpr auto holdLimit = std::chrono::seconds(60);
constexpr auto pollInterval = std::chrono::milliseconds(10);

std::string readAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Appends the call's line under a lock on the file; the call's number, from 1.
long record(const std::string& path, nlohmann::json line) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    ::flock(fd, LOCK_EX);
    long calls = 1;
    for (const char c : readAll(path))
        calls += c == '\n';
    line["call"] = calls;
    const std::string text = line.dump() + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return written ? calls : 0;
}

int answer() {
    std::fputs("mount.nfs4: No such device\n", stderr);
    return noDeviceStatus;
}

}  // namespace

int main(int argc, char** argv) {
    // As mount.nfs4 is called: SOURCE DIRECTORY -o OPTIONS.
    if (argc != 5 || std::string(argv[3]) != "-o") {
        std::fputs("usage: mount-tool-stand-in SOURCE DIRECTORY -o OPTIONS\n", stderr);
        return 1;
    }
    const std::string self = argv[0];
    const std::string options = argv[4];
    nlohmann::json line{{"source", argv[1]},
                        {"mountPoint", argv[2]},
                        {"options", options},
                        {"pid", static_cast<long>(::getpid())}};
    std::istringstream parts(options);
    for (std::string option; std::getline(parts, option, ',');)
        if (option.rfind("port=", 0) == 0)
            line["port"] = std::strtol(option.c_str() + 5, nullptr, 10);
    const long call = record(self + ".calls", std::move(line));

    const auto until = std::chrono::steady_clock::now() + holdLimit;
    while (std::filesystem::exists(self + ".armed") && std::chrono::steady_clock::now() < until) {
        if (std::strtol(readAll(self + ".released").c_str(), nullptr, 10) >= call)
            break;
        std::this_thread::sleep_for(pollInterval);
    }
    return answer();
}
