// The drive's mount tool where the kernel's own NFS client cannot be used: an NFSv4.0 client of the
// loopback server that mounts the export through FUSE, so a normal user mounts with fusermount3.
//
//   ferrovel-drive-mount SOURCE DIRECTORY -o OPTIONS    as the NFS mount tool is called (a SOURCE of
//       "ADDRESS:-" reads the export path, which holds the export's secret, as one line on standard
//       input; the mount table lists the export with its secret replaced by a digest): 0 once the
//       volume is mounted (the client then runs on in the background until it is unmounted), 32 with
//       the reason on standard error when it could not be, 1 for a command line it does not take.
//       The server is the process of this user (or root) that holds the other end of the first
//       connection; every later connection must end in that same process. Once that process has
//       exited, or another holds the port, the client unmounts (lazily), logs one line to the system
//       log and exits with status 2.
//   ferrovel-drive-mount --unmount [-f] DIRECTORY       unmounts what is mounted there: a FUSE mount
//       with fusermount3 (-f: lazily, for a server that no longer answers), anything else with umount.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "ferrovel-drive-mount/DriveFilesystem.h"
#include "ferrovel-drive-mount/DriveMountOptions.h"
#include "ferrovel-drive-mount/DriveServerIdentity.h"

#include <fuse_lowlevel.h>

using namespace ferrovel;
using namespace ferrovel::drivemount;

namespace {

constexpr int usageStatus = 1;
constexpr int mountFailureStatus = 32;
constexpr int serverGoneStatus = 2;
constexpr const char* fileSystemType = "ferrovel-drive";
// The kernel hands the client reads and writes of up to this much; each goes to the server in
// pieces of the mount's read and write sizes, several in flight at once.
constexpr uint32_t kernelRequestBytes = 1'048'576;

void writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

int refuse(int status, const std::string& message) {
    writeAll(STDERR_FILENO, "ferrovel-drive-mount: " + message + "\n");
    return status;
}

// A FUSE option value with its commas and backslashes escaped.
std::string escapedOption(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

int unmount(int argc, char** argv) {
    const bool force = argc == 4 && std::strcmp(argv[2], "-f") == 0;
    if (argc != (force ? 4 : 3) || argv[argc - 1][0] != '/')
        return refuse(usageStatus, "usage: ferrovel-drive-mount --unmount [-f] DIRECTORY");
    const std::string path = argv[argc - 1];
    bool fuseMount = false;
    try {
        for (const auto& entry : SystemMountTable().entries())
            if (sameMountText(entry.mountPoint, path))
                fuseMount = entry.filesystemType.rfind("fuse", 0) == 0;
    } catch (const std::exception& error) {
        return refuse(mountFailureStatus, std::string("cannot read the mount table: ") + error.what());
    }
    std::vector<const char*> command;
    if (fuseMount) {
        command = {"fusermount3", "-u"};
        if (force)
            command.push_back("-z");
    } else {
        command = {"umount"};
        if (force)
            command.push_back("-f");
    }
    command.push_back(path.c_str());
    command.push_back(nullptr);
    if (fuseMount)
        ::execvp(command[0], const_cast<char* const*>(command.data()));
    else
        ::execv("/bin/umount", const_cast<char* const*>(command.data()));
    return refuse(mountFailureStatus, std::string("cannot run ") + command[0] + ": " + std::strerror(errno));
}

// The device of the file system this program mounted at the path: the last of its kind there in
// this process's mount table, read before anything is served. None when the table does not show it.
// Only the folder above is resolved: a look at the mount point itself would wait on this program.
std::optional<std::string> mountedDevice(const std::string& path) {
    const std::filesystem::path given(path);
    std::error_code error;
    const std::string shown =
        (std::filesystem::canonical(given.parent_path(), error) / given.filename()).string();
    std::optional<std::string> device;
    try {
        for (const auto& entry : SystemMountTable().entries())
            if ((sameMountText(entry.mountPoint, path) || (!error && sameMountText(entry.mountPoint, shown))) &&
                entry.filesystemType == std::string("fuse.") + fileSystemType && !entry.device.empty())
                device = entry.device;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return device;
}

// Whether this process's mount table still shows the file system somewhere; true when it cannot be
// read, so that nothing is taken for gone on a guess.
bool deviceMounted(const std::string& device) {
    try {
        for (const auto& entry : SystemMountTable().entries())
            if (entry.device == device)
                return true;
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// Ends the FUSE loop once the mount is over: the server is gone for good (its process has exited,
// its descriptor turns readable, or the connection reported another at the port), or the mount has
// left this process's mount table. The kernel ends the loop itself on an unmount, but not while a
// copy of the mount lives on in another mount namespace (one made while it was mounted): this
// program would serve that copy on, its connection to the server open, long after it was unmounted
// here. Ending the loop closes the FUSE device, which cuts off any such copy.
class LoopEndWatch {
public:
    LoopEndWatch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot make the watch's pipe");
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
    }
    ~LoopEndWatch() {
        stop();
        ::close(wakeRead_);
        ::close(wakeWrite_);
        if (mountTable_ >= 0)
            ::close(mountTable_);
    }
    LoopEndWatch(const LoopEndWatch&) = delete;
    LoopEndWatch& operator=(const LoopEndWatch&) = delete;

    // Any thread: the server is gone, for this reason (the first one given is kept).
    void report(const std::string& why) {
        {
            std::lock_guard guard(lock_);
            if (why_.empty())
                why_ = why;
        }
        wake(1);
    }
    // Watches the server's process and the mount of the device (none: not the mount); ends the
    // session's loop, run by loopThread, when either is gone.
    void start(int processDescriptor, const std::optional<std::string>& device, fuse_session* session,
               pthread_t loopThread) {
        // Opened before the table is looked at: a change after that look wakes the poll.
        if (device)
            mountTable_ = ::open(SystemMountTable::processMountInfo, O_RDONLY | O_CLOEXEC);
        const bool watchingMount = mountTable_ >= 0;
        thread_ = std::thread([this, processDescriptor, device, watchingMount, session, loopThread] {
            bool unmounted = watchingMount && !deviceMounted(*device);
            while (!unmounted) {
                pollfd polled[3] = {{wakeRead_, POLLIN, 0},
                                    {processDescriptor, POLLIN, 0},
                                    {watchingMount ? mountTable_ : -1, POLLPRI, 0}};
                if (::poll(polled, 3, -1) < 0) {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                char byte = 0;
                if ((polled[0].revents & POLLIN) && ::read(wakeRead_, &byte, 1) == 1 && byte == 0)
                    return;  // stopping
                if (polled[1].revents & POLLIN) {
                    report("the program that serves the drive has ended");
                    break;
                }
                if (byte == 1)
                    break;
                if (polled[2].revents & (POLLPRI | POLLERR))
                    unmounted = !deviceMounted(*device);
            }
            {
                std::lock_guard guard(lock_);
                if (unmounted)
                    unmounted_ = true;
                else
                    ended_ = true;
            }
            fuse_session_exit(session);
            ::pthread_kill(loopThread, SIGTERM);
        });
    }
    void stop() {
        if (thread_.joinable()) {
            wake(0);
            thread_.join();
        }
    }
    // Why the loop was ended, when this watch ended it for the server's going.
    std::optional<std::string> ended() const {
        std::lock_guard guard(lock_);
        return ended_ ? std::optional<std::string>(why_) : std::nullopt;
    }

private:
    void wake(char byte) { [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1); }

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int mountTable_ = -1;
    mutable std::mutex lock_;
    std::string why_;
    bool ended_ = false;
    bool unmounted_ = false;
    std::thread thread_;
};

// The background side: connects, checks the export, mounts, tells the waiting side how it went
// (a status byte and the message) and then serves the mount until it is unmounted.
int serve(int report, const DriveMountSource& source, const std::string& directory,
          const DriveMountOptions& options, const std::string& listedSource, pid_t starter) {
    auto tell = [&](int status, const std::string& message) {
        std::string text(1, static_cast<char>(status));
        text += message;
        writeAll(report, text);
        ::close(report);
        return status;
    };
    try {
        LoopEndWatch endWatch;
        // Set by the connection's I/O thread on the first connection, read here once a call on it has
        // been answered.
        std::unique_ptr<DriveServerIdentity> identity;
        NFS4ClientConnection::Watch watch;
        watch.check = [&](int socket, std::chrono::milliseconds wait, std::string& why) {
            if (identity)
                return identity->check(socket, wait, why);
            identity = DriveServerIdentity::pin(socket, starter, wait, why);
            return identity ? DriveServerIdentity::Check::held : DriveServerIdentity::Check::foreign;
        };
        watch.gone = [&](const std::string& why) { endWatch.report(why); };
        NFS4ClientConnection connection({source.address, options.port}, options.softTimeout(), watch);
        std::unique_ptr<NFS4DriveClient> client;
        try {
            client = std::make_unique<NFS4DriveClient>(connection, source.exportPath);
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            const std::string why = code == ENOENT      ? "the export does not exist"
                                    : code == EACCES    ? "the NFS server refused this user"
                                    : code == ETIMEDOUT ? "the NFS server did not answer"
                                    : code == EPERM  ? "not this user's own server: " + connection.refusal()
                                    : code == EPROTO ? "the NFS server's answer is not a valid RPC reply"
                                                     : std::strerror(code);
            return tell(mountFailureStatus, "mounting " + listedSource + " failed: " + why);
        }
        client->setTransferSizes(options.readBytes, options.writeBytes);
        client->setFolderHandleSeconds(options.folderAttributesMinimum);
        client->setMadeFolderSeconds(options.folderAttributesMinimum, options.folderAttributesMaximum);
        client->setFileAttributeSeconds(options.fileAttributesMinimum);

        DriveFilesystemContext context;
        context.client = client.get();
        context.readOnly = options.readOnly;
        context.fileAttributesSeconds = options.fileAttributesMinimum;
        context.folderAttributesSeconds = options.folderAttributesMinimum;
        context.readBytes = kernelRequestBytes;
        context.writeBytes = kernelRequestBytes;

        std::string mountOptions = "fsname=" + escapedOption(listedSource) + ",subtype=" + fileSystemType +
                                   ",max_read=" + std::to_string(kernelRequestBytes);
        if (options.readOnly)
            mountOptions += ",ro";
        std::vector<std::string> arguments{"ferrovel-drive-mount", "-o", mountOptions};
        std::vector<char*> argumentPointers;
        for (auto& argument : arguments)
            argumentPointers.push_back(argument.data());
        fuse_args fuseArguments =
            FUSE_ARGS_INIT(static_cast<int>(argumentPointers.size()), argumentPointers.data());
        const fuse_operations operations = driveFilesystemOperations();
        fuse* filesystem = fuse_new(&fuseArguments, &operations, sizeof operations, &context);
        if (!filesystem)
            return tell(mountFailureStatus, "mounting " + listedSource + " failed: FUSE refused the options");
        if (fuse_mount(filesystem, directory.c_str()) != 0) {
            fuse_destroy(filesystem);
            const bool device = ::access("/dev/fuse", F_OK) == 0;
            return tell(mountFailureStatus,
                        "mounting " + listedSource + " on " + directory +
                            " failed: " + (device ? "FUSE refused the mount" : "No such device (/dev/fuse)"));
        }
        fuse_session* session = fuse_get_session(filesystem);
        fuse_set_signal_handlers(session);
        ::setsid();
        if (::chdir("/") != 0) {
            // Nothing here depends on the folder it runs in.
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        const auto device = mountedDevice(directory);
        tell(0, {});
        endWatch.start(identity ? identity->exitDescriptor() : -1, device, session, ::pthread_self());

        fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, 16);
        fuse_loop_cfg_set_idle_threads(loop, 8);
        const int served = fuse_loop_mt(filesystem, loop);
        endWatch.stop();
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(session);
        // Unmounted by the path only while the path still shows this file system: once it has gone
        // from the table, whatever is mounted there now is another's. Destroying closes the device.
        if (!device || deviceMounted(*device))
            fuse_unmount(filesystem);
        fuse_destroy(filesystem);
        if (const auto why = endWatch.ended()) {
            ::openlog("ferrovel-drive-mount", LOG_PID, LOG_DAEMON);
            ::syslog(LOG_NOTICE, "unmounted %s: %s", directory.c_str(), why->c_str());
            ::closelog();
            return serverGoneStatus;
        }
        return served == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        return tell(mountFailureStatus, std::string("mounting ") + listedSource + " failed: " + error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--unmount") == 0)
        return unmount(argc, argv);
    if (argc != 5 || std::strcmp(argv[3], "-o") != 0)
        return refuse(usageStatus, "usage: ferrovel-drive-mount SOURCE DIRECTORY -o OPTIONS");
    const std::string sourceText = argv[1];
    const std::string directory = argv[2];
    auto source = parseDriveMountSource(sourceText);
    if (!source)
        return refuse(usageStatus, "the source \"" + sourceText + "\" is not ADDRESS:/EXPORT");
    if (source->exportPath.empty()) {
        const auto exportPath = readExportPath(STDIN_FILENO);
        if (!exportPath)
            return refuse(usageStatus,
                          "no export path on standard input for the source \"" + sourceText + "\"");
        source->exportPath = *exportPath;
    }
    // What the mount table shows: the address and the export under its listed name.
    const std::string listedSource =
        source->address + ":" + LegacyMountDriver::listedExportPath(source->exportPath);
    std::string refused;
    const auto options = parseDriveMountOptions(argv[4], refused);
    if (!options)
        return refuse(usageStatus, "the option \"" + refused + "\" is not one this mount takes");
    struct stat st {};
    if (directory.empty() || directory.front() != '/' || ::stat(directory.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return refuse(mountFailureStatus, "mount point " + directory + " does not exist or is not a folder");

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return refuse(mountFailureStatus, std::string("cannot start: ") + std::strerror(errno));
    const pid_t starter = ::getppid();
    const pid_t child = ::fork();
    if (child < 0)
        return refuse(mountFailureStatus, std::string("cannot start: ") + std::strerror(errno));
    if (child == 0) {
        ::close(report[0]);
        ::_exit(serve(report[1], *source, directory, *options, listedSource, starter));
    }
    ::close(report[1]);
    std::string answer;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0)
            answer.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(report[0]);
    if (answer.empty()) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return refuse(mountFailureStatus,
                      "mounting " + listedSource + " failed: the client ended before it mounted");
    }
    const int status = static_cast<unsigned char>(answer.front());
    if (status != 0) {
        int ended = 0;
        ::waitpid(child, &ended, 0);
        return refuse(status, answer.substr(1));
    }
    return 0;
}
