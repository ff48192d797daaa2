#pragma once
// The drive's FUSE mount program at work in a test or a benchmark (header only, for the programs that
// link the drive's NFS server): a loopback NFS server over a store on queues of its own, the program's
// mount of its export at a folder, and what the mount table and /proc show of a mount.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Process.h"
#include "testsupport/ChildProcesses.h"

namespace ferrovel::testsupport {

// The attribute times the application mounts the drive with, and none at all (every call asks).
inline constexpr const char* applicationAttributeTimes = "acregmin=5,acregmax=60,acdirmin=1,acdirmax=5";
inline constexpr const char* noAttributeTimes = "acregmin=0,acregmax=0,acdirmin=0,acdirmax=0";

// The mount options for a loopback server's port, with those attribute times and `extra` (",opt...").
inline std::string driveMountOptions(uint16_t port, const std::string& attributeTimes, const std::string& extra) {
    return "vers=4.0,port=" + std::to_string(port) + ",proto=tcp,soft," + attributeTimes +
           ",rsize=262144,wsize=262144,retry=0" + extra;
}

// The mount table's entry at the path; none while nothing is mounted there.
inline std::optional<MountTableEntry> mountAt(const std::filesystem::path& path) {
    for (const auto& entry : SystemMountTable().entries())
        if (entry.mountPoint == path.string())
            return entry;
    return std::nullopt;
}

// The processes running `program` whose command line names the path: the mount programs serving there.
inline std::vector<pid_t> mountProgramsAt(const std::filesystem::path& program, const std::filesystem::path& path) {
    return processesRunning(program.string(), path.string());
}

// A loopback NFS server over a store, listening on a port the system picks from construction until it
// goes, on queues of its own.
class LoopbackDriveServer {
public:
    LoopbackDriveServer(std::shared_ptr<DriveStore> store, size_t threads)
        : queues_(std::make_shared<platform::LiveDispatchQueueFactory>(threads)),
          sources_(std::make_shared<platform::LiveDispatchSourceFactory>()),
          server_(std::move(store), LoopbackNFSServer::makeMountSecret(), "Ferrovel Drive", false,
                  120'000'000'000ull,
                  LoopbackNFSServer::Environment{queues_, sources_, [] {
                                                               return static_cast<uint64_t>(
                                                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       std::chrono::system_clock::now().time_since_epoch())
                                                                       .count());
                                                           }}),
          port_(server_.start(std::nullopt).nfs) {}
    ~LoopbackDriveServer() { server_.stop(); }
    LoopbackDriveServer(const LoopbackDriveServer&) = delete;
    LoopbackDriveServer& operator=(const LoopbackDriveServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& exportPath() const { return server_.exportPath(); }
    LoopbackNFSServer& server() { return server_; }

private:
    std::shared_ptr<platform::LiveDispatchQueueFactory> queues_;
    std::shared_ptr<platform::LiveDispatchSourceFactory> sources_;
    LoopbackNFSServer server_;
    uint16_t port_;
};

// The mount program's FUSE mount at a folder (made here); forced off when it goes, if still mounted.
class DriveFuseMount {
public:
    DriveFuseMount(std::string program, std::filesystem::path mountPoint)
        : program_(std::move(program)), mountPoint_(std::move(mountPoint)) {
        std::error_code ignored;
        std::filesystem::create_directories(mountPoint_, ignored);
    }
    ~DriveFuseMount() {
        if (mountAt(mountPoint_))
            unmount(true);
    }
    DriveFuseMount(const DriveFuseMount&) = delete;
    DriveFuseMount& operator=(const DriveFuseMount&) = delete;

    // Mounts the server's export with the options: its path on the command line, or, as the
    // application passes it, on standard input.
    platform::ProcessResult mount(const LoopbackDriveServer& server, const std::string& options,
                                  bool exportOnStandardInput) const {
        platform::ProcessOptions process;
        std::string source = "127.0.0.1:" + server.exportPath();
        if (exportOnStandardInput) {
            process.stdinBytes = server.exportPath() + "\n";
            source = "127.0.0.1:-";
        }
        return platform::runProcess({program_, source, mountPoint_.string(), "-o", options}, process);
    }
    platform::ProcessResult unmount(bool force) const {
        std::vector<std::string> argv{program_, "--unmount"};
        if (force)
            argv.push_back("-f");
        argv.push_back(mountPoint_.string());
        return platform::runProcess(argv);
    }
    bool mounted() const { return mountAt(mountPoint_).has_value(); }
    const std::filesystem::path& mountPoint() const { return mountPoint_; }
    const std::string& program() const { return program_; }

private:
    std::string program_;
    std::filesystem::path mountPoint_;
};

}  // namespace ferrovel::testsupport
