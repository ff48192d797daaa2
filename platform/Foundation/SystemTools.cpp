#include "platform/Foundation/SystemTools.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

namespace ferrovel::platform {

namespace {

SystemToolTranslation unavailable(std::string reason) {
    return {std::nullopt, std::move(reason), std::nullopt, std::nullopt};
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The NFS client options of mount_nfs in the form mount.nfs4 takes them. Options that only mean
// something to the other system's client are left out; anything unknown refuses the whole mount
// rather than mount with other semantics than asked for.
std::optional<std::string> linuxNFSOptions(std::string_view options, std::string& unknown) {
    static constexpr std::string_view passedOn[] = {
        "port=",     "timeo=",    "retrans=", "acregmin=", "acregmax=",
        "acdirmin=", "acdirmax=", "rsize=",   "wsize="};
    std::string out;
    auto append = [&](std::string_view option) {
        if (!out.empty())
            out += ',';
        out += option;
    };
    size_t start = 0;
    while (start <= options.size()) {
        const size_t end = std::min(options.find(',', start), options.size());
        const std::string_view option = options.substr(start, end - start);
        start = end + 1;
        if (option == "vers=4") {
            append("vers=4.0");
        } else if (option == "tcp") {
            append("proto=tcp");
        } else if (option == "soft") {
            append("soft");
        } else if (option == "retrycnt=1") {
            append("retry=0");  // one attempt, no retrying in the background
        } else if (option == "intr" || option == "noowners" || option == "nobrowse" ||
                   startsWith(option, "deadtimeout=")) {
            continue;
        } else {
            bool known = false;
            for (const auto prefix : passedOn)
                known = known || (startsWith(option, prefix) && option.size() > prefix.size());
            if (!known) {
                unknown = std::string(option);
                return std::nullopt;
            }
            append(option);
        }
    }
    return out;
}

// An executable file at one of the usual places for a tool run by name.
bool toolInstalled(std::string_view name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
        if (::access((std::string(folder) + std::string(name)).c_str(), X_OK) == 0)
            return true;
    return false;
}

}  // namespace

bool kernelNFSMountUsable() {
    if (::geteuid() != 0 || ::access("/sbin/mount.nfs4", X_OK) != 0)
        return false;
    std::ifstream filesystems("/proc/filesystems");
    for (std::string line; std::getline(filesystems, line);)
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "nfs4") == 0)
            return true;
    return false;
}

std::optional<std::string> driveFUSEMountUnavailableReason(const std::filesystem::path& program,
                                                           const std::filesystem::path& fuseDevice) {
    if (::access(fuseDevice.c_str(), F_OK) != 0)
        return "no FUSE device on this system (" + fuseDevice.string() + " is missing)";
    const int fd = ::open(fuseDevice.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fuseDevice.string() + " is not usable by this user";
    ::close(fd);
    if (::geteuid() != 0 && !toolInstalled("fusermount3"))
        return "the FUSE mount tool fusermount3 is missing (package fuse3)";
    if (::access(program.c_str(), X_OK) != 0)
        return "the drive's mount tool " + program.filename().string() + " is missing";
    return std::nullopt;
}

SystemToolTranslation translateSystemTool(const std::vector<std::string>& argv,
                                          const SystemToolTable& table) {
    if (argv.empty())
        return {argv, {}, std::nullopt, std::nullopt};
    const std::string& program = argv.front();
    if (program == "/sbin/mount_nfs") {
        // mount_nfs -o OPTIONS SOURCE DIRECTORY
        if (argv.size() != 5 || argv[1] != "-o")
            return unavailable("mount_nfs takes -o OPTIONS SOURCE DIRECTORY here");
        std::string unknown;
        const auto options = linuxNFSOptions(argv[2], unknown);
        if (!options)
            return unavailable("the NFS mount option \"" + unknown + "\" has no counterpart on this system");
        std::string tool = "/sbin/mount.nfs4";
        if (table.mountTool) {
            tool = table.mountTool->string();
        } else if (table.driveMountProgram && !table.kernelNFSMount) {
            if (auto reason = driveFUSEMountUnavailableReason(*table.driveMountProgram))
                return unavailable(std::move(*reason));
            // The export path holds the export's secret: the drive's tool reads it on its standard
            // input ("ADDRESS:-"), where no other user sees it.
            const size_t colon = argv[3].find(':');
            if (colon != std::string::npos && colon + 1 < argv[3].size() && argv[3][colon + 1] == '/')
                return {std::vector<std::string>{table.driveMountProgram->string(),
                                                 argv[3].substr(0, colon + 1) + "-", argv[4], "-o", *options},
                        {},
                        std::nullopt,
                        argv[3].substr(colon + 1) + "\n"};
            tool = table.driveMountProgram->string();
        }
        return {
            std::vector<std::string>{tool, argv[3], argv[4], "-o", *options}, {}, std::nullopt, std::nullopt};
    }
    if (program == "/sbin/umount") {
        std::vector<std::string> out = argv;
        out.front() = "/bin/umount";
        // The drive's tool unmounts either kind: its own FUSE mount with fusermount3, else with umount.
        if (table.driveMountProgram) {
            out.front() = "--unmount";
            out.insert(out.begin(), table.driveMountProgram->string());
        }
        return {out, {}, std::nullopt, std::nullopt};
    }
    if (program == "/usr/bin/stat") {
        // stat -f FORMAT PATH: the format flag is spelled -c here.
        if (argv.size() == 4 && argv[1] == "-f")
            return {
                std::vector<std::string>{program, "-c", argv[2], argv[3]}, {}, std::nullopt, std::nullopt};
        return unavailable("stat takes -f FORMAT PATH here");
    }
    if (program == "/usr/bin/ditto" && argv.size() >= 2 && argv[1] == "-x") {
        // ditto -x -k ARCHIVE FOLDER: unpacks a zip archive (ZIP64 included) into the folder. unzip
        // keeps its own refusal of absolute and ".." names; -o replaces without asking.
        if (argv.size() != 5 || argv[2] != "-k")
            return unavailable("ditto takes -x -k ARCHIVE FOLDER here");
        if (!std::filesystem::path(argv[3]).is_absolute() || !std::filesystem::path(argv[4]).is_absolute())
            return unavailable("ditto needs an absolute archive and folder here");
        return {std::vector<std::string>{"/usr/bin/unzip", "-qq", "-o", argv[3], "-d", argv[4]},
                {},
                std::nullopt,
                std::nullopt};
    }
    if (program == "/usr/bin/ditto") {
        // ditto -c -k --sequesterRsrc --keepParent FOLDER ARCHIVE: a zip archive holding the folder
        // itself. zip names entries as given, so it runs in the folder's parent with the folder's
        // name; links are stored as links, and ZIP64 records appear where the sizes need them.
        if (argv.size() != 7 || argv[1] != "-c" || argv[2] != "-k" || argv[3] != "--sequesterRsrc" ||
            argv[4] != "--keepParent")
            return unavailable("ditto takes -c -k --sequesterRsrc --keepParent FOLDER ARCHIVE here");
        const std::filesystem::path folder = std::filesystem::path(argv[5]).lexically_normal();
        const std::filesystem::path archive(argv[6]);
        std::filesystem::path trimmed = folder;
        if (!trimmed.has_filename())
            trimmed = trimmed.parent_path();
        const std::string name = trimmed.filename().string();
        if (!folder.is_absolute() || !archive.is_absolute() || name.empty() || name == "." || name == ".." ||
            name.front() == '-')
            return unavailable("ditto needs an absolute folder and archive here");
        return {std::vector<std::string>{"/usr/bin/zip", "-r", "-y", "-q", argv[6], name},
                {},
                trimmed.parent_path(),
                std::nullopt};
    }
    if (program == "/usr/bin/mdutil")
        return unavailable("no indexing service on this system");
    if (program == "/usr/bin/log")
        return unavailable("no unified log tool on this system: the application's log store stands in");
    return {argv, {}, std::nullopt, std::nullopt};
}

}  // namespace ferrovel::platform
