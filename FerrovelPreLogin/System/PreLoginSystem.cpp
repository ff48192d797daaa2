/*
 * Answers questions about the console user, disk encryption, a program file's identity and the
 * display, from logind, /sys, mountinfo and the event system held in sources_. The encryption
 * answer is a chain: rootMount picks the mount at "/", blockDeviceFolder turns it into a /sys
 * folder, and deviceEncrypted walks down from there through the devices below. A step that cannot
 * decide returns none, which callers must keep apart from false. codeSatisfies reverses that and
 * turns each failure into false. Nothing is cached, so environmentReport and the single queries
 * read the state afresh on each call.
 */
#include "FerrovelPreLogin/System/PreLoginSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "platform/CoreGraphics/EventSystem.h"
#include "platform/CoreGraphics/X11/LogindSeat.h"
#include "platform/CoreGraphics/X11/LogindWakeWatcher.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

// A session that is the login window itself, never a user at the console.
bool isLoginWindowClass(const std::string& sessionClass) {
    return sessionClass == "greeter" || sessionClass == "lock-screen";
}

// Both consoleUser and consoleUID go through here, so they accept and reject the same sessions.
// Each call asks logind again, so a name and a uid fetched one after the other can belong to
// different users if the seat switches in between.
std::optional<platform::LogindSessionFacts> consoleSession(const std::string& bus) {
    if (bus.empty())
        return std::nullopt;
    auto session = platform::logindActiveSeatSession(bus);
    if (!session || isLoginWindowClass(session->sessionClass) || session->name.empty())
        return std::nullopt;
    return session;
}

// ---- the disk probe ----

// The first line of a small file (empty for an empty file); none when it cannot be read.
std::optional<std::string> firstLineOf(const fs::path& file) {
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    // Reading an empty file sets failbit and eofbit but not badbit, so it gives an empty string.
    // Only a real read error ends in none.
    if (in.bad())
        return std::nullopt;
    return line;
}

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs a backslash and three octal digits inside the field; anything else is
        // copied as it stands. For "a\040b", i is 1 at the backslash, "040" in base 8 is 32, a
        // space, and the result is "a b".
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos) {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            // Skips the three digits; the loop's own ++i then passes the backslash.
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

// The device numbers and source of one mount. A major of 0 marks a device without a real block
// number, and only then does blockDeviceFolder turn to source.
struct RootMount {
    unsigned major = 0, minor = 0;
    std::string source;
};

// The file system at "/": the last mountinfo line whose mount point is "/" (a later mount over it
// hides the earlier ones).
std::optional<RootMount> rootMount(const fs::path& mountInfo) {
    std::ifstream in(mountInfo);
    if (!in)
        return std::nullopt;
    std::optional<RootMount> found;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;)
            parts.push_back(part);
        // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source
        if (parts.size() < 7 || unescapeMountField(parts[4]) != "/")
            continue;
        RootMount mount;
        // A line whose device field is not two numbers is skipped, so it does not replace a mount
        // found earlier.
        if (std::sscanf(parts[2].c_str(), "%u:%u", &mount.major, &mount.minor) != 2)
            continue;
        // The number of optional fields varies, so the source is found from the "-" separator. In
        // "25 1 259:2 / / rw shared:1 - ext4 /dev/sda2 rw" the "-" is part 7 and the source part
        // 9. The bound i + 2 keeps that access inside the list; without a separator the source
        // stays empty.
        for (size_t i = 6; i + 2 < parts.size(); ++i)
            if (parts[i] == "-") {
                mount.source = unescapeMountField(parts[i + 2]);
                break;
            }
        found = mount;
    }
    if (in.bad())
        return std::nullopt;
    return found;
}

// The /sys folder of the block device under the root mount; empty when it cannot be named.
fs::path blockDeviceFolder(const fs::path& sysRoot, const RootMount& mount) {
    std::error_code error;
    // Device numbers lead straight to the folder: 259:2 becomes dev/block/259:2 under sysRoot.
    // That entry is normally a link, which deviceEncrypted resolves.
    if (mount.major != 0)
        return sysRoot / "dev/block" / (std::to_string(mount.major) + ":" + std::to_string(mount.minor));
    // File systems such as btrfs report an anonymous device: the mount source names the device.
    constexpr std::string_view devPrefix = "/dev/";
    constexpr std::string_view mapperPrefix = "/dev/mapper/";
    const std::string& source = mount.source;
    // This test has to come before the "/dev/" one, which a mapper path also matches; there the
    // name would be "mapper/root" and be refused for its slash. A mapper name is not the kernel's
    // name (dm-0, say), so the block devices are searched for the one whose dm/name equals it.
    if (source.rfind(mapperPrefix, 0) == 0) {
        const std::string name = source.substr(mapperPrefix.size());
        for (fs::directory_iterator it(sysRoot / "block", error), end; !error && it != end;
             it.increment(error))
            if (firstLineOf(it->path() / "dm/name") == name)
                return it->path();
        return {};
    }
    if (source.rfind(devPrefix, 0) == 0) {
        const std::string name = source.substr(devPrefix.size());
        // The name becomes the last component of a path, so a slash, "." or ".." would lead to
        // some folder other than a device's.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return {};
        return sysRoot / "class/block" / name;
    }
    return {};
}

// Whether a device-mapper uuid is that of a dm-crypt target. cryptsetup also names its
// integrity-only layers (verity hashes, dm-integrity) "CRYPT-": they encrypt nothing, and what lies
// below them decides.
bool isEncryptingTarget(const std::string& uuid) {
    // "CRYPT-LUKS2-..." counts as encrypting, while "CRYPT-VERITY-..." does not, and neither does
    // a uuid without the "CRYPT-" prefix, such as "LVM-...".
    return uuid.rfind("CRYPT-", 0) == 0 && uuid.rfind("CRYPT-VERITY-", 0) != 0 &&
           uuid.rfind("CRYPT-INTEGRITY-", 0) != 0;
}

// Whether the device, or one below it, is a dm-crypt target.
std::optional<bool> deviceEncrypted(const fs::path& folder, int depth, std::set<fs::path>& seen) {
    std::error_code error;
    // The first call passes depth 0. A stack deeper than 16 levels is reported as unknown, because
    // the layers not looked at could still be encrypted.
    if (depth > 16)
        return std::nullopt;
    // Links are resolved first so that one device reached by two paths has one key in seen. It
    // also makes parent_path of a partition, such as .../sda/sda1, the folder of its disk.
    const fs::path real = fs::canonical(folder, error);
    if (error)
        return std::nullopt;
    // Returning false here loses nothing: the first visit has already handed its own true or
    // unknown to its caller.
    if (!seen.insert(real).second)
        return false;  // already looked at through another path
    // With an error code, exists tells "no such folder" from "could not look". A missing dm folder
    // just means this is no device-mapper device and the walk goes on; a failed look gives none.
    if (fs::exists(real / "dm", error)) {
        auto uuid = firstLineOf(real / "dm/uuid");
        if (!uuid)
            return std::nullopt;
        if (isEncryptingTarget(*uuid))
            return true;
    } else if (error) {
        return std::nullopt;
    }
    bool unknown = false;
    std::vector<fs::path> below;
    if (fs::exists(real / "slaves", error)) {
        for (fs::directory_iterator it(real / "slaves", error), end; !error && it != end; it.increment(error))
            below.push_back(it->path());
        if (error)
            return std::nullopt;
    } else if (error) {
        return std::nullopt;
    }
    // A partition's own slaves are its disk's.
    if (fs::exists(real / "partition", error))
        below.push_back(real.parent_path());
    // One encrypted device below settles the answer, even after an unknown one. With an unreadable
    // device and an encrypted one the result is true; with an unreadable one and a plain one it is
    // none; false needs every device below to answer false.
    for (const fs::path& device : below) {
        auto answer = deviceEncrypted(device, depth + 1, seen);
        if (answer == true)
            return true;
        if (!answer)
            unknown = true;
    }
    if (unknown)
        return std::nullopt;
    return false;
}

// ---- trusted program files ----

// Owned by root and writable by nobody else.
bool rootOnly(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder from the root down to this one (as named, links allowed when root owns them)
// belongs to root and is writable by nobody else.
bool folderChainTrusted(const fs::path& folder, bool allowLinks) {
    // Grows the path one component at a time: for "/usr/local/bin" it checks "/", "/usr",
    // "/usr/local" and "/usr/local/bin". One folder that others can write to is enough to fail,
    // since its entries could be swapped.
    fs::path prefix;
    for (const fs::path& component : folder) {
        prefix /= component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0)
            return false;
        // lstat describes the link itself. Linux gives links mode 0777, so rootOnly would reject
        // each one; the owner alone is checked. The link's target is not judged here, which is why
        // codeSatisfies calls this again on the resolved folder with links refused.
        if (S_ISLNK(st.st_mode)) {
            if (!allowLinks || st.st_uid != 0)
                return false;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !rootOnly(st))
            return false;
    }
    return true;
}

// Owns a descriptor and closes it on every way out of codeSatisfies. A failed open leaves -1,
// which is not closed. Copying is off because two owners would close the same number twice.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

// ---- the report ----

std::string flag(bool value) {
    return value ? "true" : "false";
}

// Drops the fraction toward zero, so 1919.7 gives "1919" and -0.5 gives "0".
std::string whole(double value) {
    return std::to_string(static_cast<long long>(std::trunc(value)));
}

// Takes the first non-empty PRETTY_NAME, and falls back to the kernel's name and release when the
// file is missing or has none.
std::string operatingSystem(const fs::path& osRelease) {
    std::ifstream in(osRelease);
    for (std::string line; in && std::getline(in, line);) {
        constexpr std::string_view key = "PRETTY_NAME=";
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = line.substr(key.size());
        // Quotes are removed only as a matching pair, and the size test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        // A backslash is dropped and the character after it kept, so \" becomes a plain quote. A
        // backslash at the very end has nothing to escape and stays.
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size())
                ++i;
            unescaped.push_back(value[i]);
        }
        if (!unescaped.empty())
            return unescaped;
    }
    struct utsname names {};
    if (::uname(&names) == 0)
        return std::string(names.sysname) + " " + names.release;
    return "unknown";
}

}  // namespace

PreLoginSystem::Sources PreLoginSystem::Sources::forSystem(const PreLoginPaths& paths,
                                                           std::shared_ptr<platform::EventSystem> events) {
    // The values follow the field order of Sources. Only the bus address depends on the given
    // root; the three file paths are fixed.
    return Sources{systemBusAddress(paths), std::move(events), "/sys", "/proc/self/mountinfo",
                   "/etc/os-release"};
}

std::string PreLoginSystem::systemBusAddress(const PreLoginPaths& paths) {
    if (paths.root() == "/")
        return platform::LogindWakeWatcher::systemBusAddress();
    // The right-hand path must stay relative, because joining an absolute one would discard the
    // root. A root of "/srv/image" gives "unix:path=/srv/image/run/dbus/system_bus_socket".
    return "unix:path=" + (paths.root() / "run/dbus/system_bus_socket").string();
}

std::optional<std::string> PreLoginSystem::consoleUser() const {
    auto session = consoleSession(sources_.systemBus);
    if (!session)
        return std::nullopt;
    return session->name;
}

std::optional<uid_t> PreLoginSystem::consoleUID() const {
    auto session = consoleSession(sources_.systemBus);
    if (!session)
        return std::nullopt;
    return static_cast<uid_t>(session->uid);
}

std::optional<bool> PreLoginSystem::fileVaultOn() const {
    return rootOnEncryptedDevice(sources_.sysRoot, sources_.mountInfo);
}

std::optional<bool> PreLoginSystem::rootOnEncryptedDevice(const fs::path& sysRoot,
                                                          const fs::path& mountInfo) {
    auto mount = rootMount(mountInfo);
    if (!mount)
        return std::nullopt;
    const fs::path folder = blockDeviceFolder(sysRoot, *mount);
    if (folder.empty())
        return std::nullopt;
    // Starts empty for each query, since a device left over from an earlier walk would be answered
    // false without a look.
    std::set<fs::path> seen;
    return deviceEncrypted(folder, 0, seen);
}

bool PreLoginSystem::codeSatisfies(const fs::path& path, const fs::path& expected) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // A path that ends in "/" has no file name and is refused before anything is opened.
    if (error || absolute.filename().empty())
        return false;
    // The file itself is opened without following a link, and judged by what was opened.
    OpenFile file(::open(absolute.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Owner, mode, size and digest all come from this one descriptor, so they describe the same
    // file even if the name is pointed elsewhere meanwhile. O_NONBLOCK keeps the open from waiting
    // on a FIFO, which the regular-file test then rejects.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st))
        return false;
    const fs::path folder = absolute.parent_path();
    const fs::path realFolder = fs::canonical(folder, error);
    if (error || !folderChainTrusted(folder, true) || !folderChainTrusted(realFolder, false))
        return false;
    OpenFile reference(::open(expected.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat expectedSt {};
    if (reference.fd < 0 || ::fstat(reference.fd, &expectedSt) != 0 || !S_ISREG(expectedSt.st_mode) ||
        expectedSt.st_size != st.st_size)
        return false;
    // Hashing comes last, after the cheaper checks; files of different size never get here.
    const auto digest = PreLoginBinaryIdentity::digestOfOpenFile(file.fd);
    const auto expectedDigest = PreLoginBinaryIdentity::digestOfOpenFile(reference.fd);
    // Both digests must exist, so two failed reads do not count as a match.
    return digest && expectedDigest && *digest == *expectedDigest;
}

std::optional<std::array<double, 4>> PreLoginSystem::mainDisplayBounds() const {
    if (!sources_.events)
        return std::nullopt;
    std::optional<std::array<double, 4>> first;
    // With displays at (-1920, 0) and (0, 0) the second is returned, whatever the order of the
    // list. The first one's bounds are kept only for the case that none sits at the origin.
    for (uint32_t display : sources_.events->activeDisplayList()) {
        const auto bounds = sources_.events->displayBounds(display);
        if (bounds[0] == 0 && bounds[1] == 0)
            return bounds;
        if (!first)
            first = bounds;
    }
    return first;
}

std::vector<std::string> PreLoginSystem::environmentReport() const {
    std::vector<std::string> lines;
    lines.push_back("uid=" + std::to_string(::getuid()) + " euid=" + std::to_string(::geteuid()) +
                    " pid=" + std::to_string(::getpid()) + " ppid=" + std::to_string(::getppid()));

    const auto user = consoleUser();
    const auto encrypted = fileVaultOn();
    // An undecided encryption state is printed as "unknown", so the log does not show it as false.
    lines.push_back("consoleUser=" + user.value_or("none") +
                    " fileVault=" + (encrypted ? flag(*encrypted) : std::string("unknown")));

    // This is the session the calling process belongs to, which can differ from the console
    // session used for consoleUser above.
    const auto own =
        sources_.systemBus.empty() ? std::nullopt : platform::logindOwnSession(sources_.systemBus);
    if (own) {
        auto number = [](bool b) { return std::string(b ? "1" : "0"); };
        lines.push_back("session kCGSSessionUserIDKey=" + std::to_string(own->uid) +
                        " kCGSSessionOnConsoleKey=" + number(own->active) +
                        " kCGSessionLoginDoneKey=" + number(own->sessionClass == "user") +
                        " CGSSessionScreenIsLocked=" + number(own->locked) +
                        " kCGSSessionUserNameKey=" + (own->name.empty() ? std::string("-") : own->name));
    } else {
        lines.push_back("session none (no window-server session for this process)");
    }

    const auto& events = sources_.events;
    if (events) {
        // One answer fills both postEvent and axTrusted below, so those two fields always agree.
        const bool posting = events->accessibilityTrusted(false);
        lines.push_back(
            "access postEvent=" + flag(posting) + " listenEvent=" + flag(events->listenEventAccessGranted()) +
            " axTrusted=" + flag(posting) + " secureInput=" + flag(events->secureEventInputEnabled()));
        const auto displays = events->activeDisplayList(16);
        std::string line = "displays n=" + std::to_string(displays.size()) + " ";
        // Two displays give, for example, "displays n=2 1@(0,0 1920x1080) 2@(1920,0 1280x1024)";
        // the separator is put before each entry but the first.
        for (size_t i = 0; i < displays.size(); ++i) {
            const auto b = events->displayBounds(displays[i]);
            line += (i ? " " : "") + std::to_string(displays[i]) + "@(" + whole(b[0]) + "," + whole(b[1]) +
                    " " + whole(b[2]) + "x" + whole(b[3]) + ")";
        }
        lines.push_back(line);
        const auto cursor = events->cursorLocation();
        lines.push_back("cursor=(" + whole(cursor.x) + "," + whole(cursor.y) + ")");
    } else {
        // Stands in for the same three lines as the branch above, so the report has seven lines
        // with or without an event system.
        lines.push_back("access postEvent=false listenEvent=false axTrusted=false secureInput=false");
        lines.push_back("displays unavailable");
        lines.push_back("cursor unavailable");
    }
    lines.push_back("os=" + operatingSystem(sources_.osRelease));
    return lines;
}

}  // namespace ferrovel
