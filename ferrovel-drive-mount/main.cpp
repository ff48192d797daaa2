// The drive's mount tool where the kernel's own NFS client cannot be used: an NFSv4.0 client of the
// loopback server that mounts the export through FUSE, so a normal user mounts with fusermount3.
//
//   ferrovel-drive-mount SOURCE DIRECTORY -o OPTIONS    as the NFS mount tool is called: 0 once the
//       volume is mounted (the client then runs on in the background until it is unmounted), 32 with
//       the reason on standard error when it could not be, 1 for a command line it does not take.
//   ferrovel-drive-mount --unmount [-f] DIRECTORY       unmounts what is mounted there: a FUSE mount
//       with fusermount3 (-f: lazily, for a server that no longer answers), anything else with umount.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "ferrovel-drive-mount/DriveFilesystem.h"
#include "ferrovel-drive-mount/DriveMountOptions.h"

using namespace ferrovel;
using namespace ferrovel::drivemount;

namespace {

constexpr int usageStatus = 1;
constexpr int mountFailureStatus = 32;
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

// The background side: connects, checks the export, mounts, tells the waiting side how it went
// (a status byte and the message) and then serves the mount until it is unmounted.
int serve(int report, const DriveMountSource& source, const std::string& directory,
          const DriveMountOptions& options, const std::string& sourceText) {
    auto tell = [&](int status, const std::string& message) {
        std::string text(1, static_cast<char>(status));
        text += message;
        writeAll(report, text);
        ::close(report);
        return status;
    };
    try {
        NFS4ClientConnection connection({source.address, options.port}, options.softTimeout());
        std::unique_ptr<NFS4DriveClient> client;
        try {
            client = std::make_unique<NFS4DriveClient>(connection, source.exportPath);
        } catch (const std::system_error& error) {
            const int code = error.code().value();
            const std::string why = code == ENOENT      ? "the export does not exist"
                                    : code == EACCES    ? "the NFS server refused this user"
                                    : code == ETIMEDOUT ? "the NFS server did not answer"
                                                        : std::strerror(code);
            return tell(mountFailureStatus, "mounting " + sourceText + " failed: " + why);
        }
        client->setTransferSizes(options.readBytes, options.writeBytes);
        client->setFolderHandleSeconds(options.folderAttributesMinimum);

        DriveFilesystemContext context;
        context.client = client.get();
        context.readOnly = options.readOnly;
        context.fileAttributesSeconds = options.fileAttributesMinimum;
        context.folderAttributesSeconds = options.folderAttributesMinimum;
        context.readBytes = kernelRequestBytes;
        context.writeBytes = kernelRequestBytes;

        std::string mountOptions = "fsname=" + escapedOption(sourceText) + ",subtype=" + fileSystemType +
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
            return tell(mountFailureStatus, "mounting " + sourceText + " failed: FUSE refused the options");
        if (fuse_mount(filesystem, directory.c_str()) != 0) {
            fuse_destroy(filesystem);
            const bool device = ::access("/dev/fuse", F_OK) == 0;
            return tell(mountFailureStatus,
                        "mounting " + sourceText + " on " + directory +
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
        tell(0, {});

        fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, 16);
        fuse_loop_cfg_set_idle_threads(loop, 8);
        const int served = fuse_loop_mt(filesystem, loop);
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(session);
        fuse_unmount(filesystem);
        fuse_destroy(filesystem);
        return served == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        return tell(mountFailureStatus, std::string("mounting ") + sourceText + " failed: " + error.what());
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
    const auto source = parseDriveMountSource(sourceText);
    if (!source)
        return refuse(usageStatus, "the source \"" + sourceText + "\" is not ADDRESS:/EXPORT");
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
    const pid_t child = ::fork();
    if (child < 0)
        return refuse(mountFailureStatus, std::string("cannot start: ") + std::strerror(errno));
    if (child == 0) {
        ::close(report[0]);
        ::_exit(serve(report[1], *source, directory, *options, sourceText));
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
                      "mounting " + sourceText + " failed: the client ended before it mounted");
    }
    const int status = static_cast<unsigned char>(answer.front());
    if (status != 0) {
        int ended = 0;
        ::waitpid(child, &ended, 0);
        return refuse(status, answer.substr(1));
    }
    return 0;
}
