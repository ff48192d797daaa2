/*
 * Opens folders that must belong to the effective user alone and keeps them open, so that what was
 * checked is what gets used. openOrCreate, subfolder and temporaryRoot each settle on an open
 * parent and a single name and hand both to openChecked, which creates, opens and examines the
 * child relative to that parent. A refused folder travels as a PrivateFolderError naming it, which
 * unusableFolderProblem turns into a returned string. homeFolder and xdgBaseFolder supply base
 * paths; loginName stands apart from the folder work.
 */
#include "platform/Foundation/PrivateFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace ferrovel::platform {

namespace {

std::string errnoText(int error) { return std::strerror(error); }

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
    throw PrivateFolderError("folder " + path.string() + " " + why);
}

// Closes the directory on every way out, including the exception refuse throws, unless release has
// handed it on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Why the open directory fd is not private to us, or nothing when it is.
std::optional<std::string> privacyProblem(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "cannot be examined: " + errnoText(errno);
    if (!S_ISDIR(st.st_mode)) return std::string("is not a directory");
    if (st.st_uid != ::geteuid()) {
        return "belongs to user id " + std::to_string(st.st_uid) + ", not to us (" + std::to_string(::geteuid()) + ")";
    }
    // One bit for group or others is enough to refuse: 0750 & 077 is 050, so the text reads "has
    // mode 0750, wider than 0700".
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("has mode ") + mode + ", wider than 0700";
    }
    return std::nullopt;
}

// Follows a symbolic link, unlike the open in openChecked: a parent may be reached through one,
// the private folder itself may not.
Descriptor openDirectory(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) refuse(path, "cannot be opened: " + errnoText(errno));
    return Descriptor(fd);
}

// Works from the root down: /a/b gives /, which is skipped, then /a, then /a/b. EEXIST counts as
// success, so existing folders keep their mode, and something other than a folder at a name is
// left for the caller's later open or stat to refuse.
void createParents(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (current == current.root_path()) continue;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            refuse(current, "cannot be created: " + errnoText(errno));
        }
    }
}

}  // namespace

// The source is left with -1, so only one object ever closes the descriptor.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool PrivateFolder::isSafeComponent(std::string_view name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The system calls go through parentFd; parentPath only builds the path for messages and for
// path().
PrivateFolder PrivateFolder::openChecked(int parentFd, const std::filesystem::path& parentPath,
                                         const std::string& name) {
    const std::filesystem::path path = parentPath / name;
    // EEXIST is no failure: an existing folder goes through the same open and check as a new one.
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse(path, "cannot be created: " + errnoText(errno));
    }
    // O_NOFOLLOW: a symbolic link planted at the name is refused, never followed.
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept first, because the fstatat below may overwrite the reason openat failed.
        const int error = errno;
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) refuse(path, "is a symbolic link");
            if (!S_ISDIR(st.st_mode)) refuse(path, "is not a directory");
        }
        refuse(path, "cannot be opened: " + errnoText(error));
    }
    // Ownership moves to the PrivateFolder only after the check has passed; a refusal closes the
    // descriptor here.
    Descriptor held(fd);
    if (auto problem = privacyProblem(fd)) refuse(path, *problem);
    return PrivateFolder(path, held.release());
}

PrivateFolder PrivateFolder::openOrCreate(const std::filesystem::path& path, bool createMissingParents) {
    if (!path.is_absolute()) refuse(path, "is not an absolute path");
    const std::filesystem::path normal = path.lexically_normal();
    std::filesystem::path parent = normal.parent_path();
    std::string name = normal.filename().string();
    // /a/b/ has an empty filename and the parent /a/b, so the name becomes b and the parent /a.
    // For / the name stays empty and is refused below.
    if (name.empty()) {  // a trailing slash
        name = parent.filename().string();
        parent = parent.parent_path();
    }
    if (!isSafeComponent(name)) refuse(path, "does not end in a usable name");
    // Has to come before openDirectory, which creates nothing and refuses a missing parent.
    if (createMissingParents) createParents(parent);
    Descriptor parentFd = openDirectory(parent);
    return openChecked(parentFd.get(), parent, name);
}

PrivateFolder PrivateFolder::subfolder(std::string_view name) const {
    if (!isSafeComponent(name)) {
        std::string shown;
        // Control bytes are escaped, a newline as \x0a, and at most 80 bytes are shown, so the
        // message stays short and on one line.
        for (const char c : name.substr(0, 80)) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                shown += escaped;
            } else {
                shown.push_back(c);
            }
        }
        if (name.size() > 80) shown += "...";
        throw PrivateFolderError("\"" + shown + "\" is not a single safe folder name");
    }
    return openChecked(fd_, path_, std::string(name));
}

PrivateFolder PrivateFolder::temporaryRoot(const std::optional<std::string>& runtimeDirectory,
                                           const std::filesystem::path& sharedTemporaryFolder) {
    if (runtimeDirectory && !runtimeDirectory->empty() && std::filesystem::path(*runtimeDirectory).is_absolute()) {
        const int fd = ::open(runtimeDirectory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A runtime directory that cannot be opened is passed over silently. Once it has passed
        // privacyProblem, a failure in openChecked throws and the shared folder is not tried.
        if (fd >= 0) {
            Descriptor runtime(fd);
            // The runtime directory is only usable when it is ours alone; otherwise fall back.
            if (!privacyProblem(fd)) return openChecked(fd, *runtimeDirectory, "ferrovel");
        }
    }
    // Users share this folder, so the name carries the user id: user 1000 gets ferrovel-1000.
    Descriptor shared = openDirectory(sharedTemporaryFolder);
    return openChecked(shared.get(), sharedTemporaryFolder, "ferrovel-" + std::to_string(::geteuid()));
}

PrivateFolder PrivateFolder::temporaryRoot() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return temporaryRoot(runtime ? std::optional<std::string>(runtime) : std::nullopt, "/tmp");
}

PrivateFolder PrivateFolder::applicationSupportFolder() {
    return openOrCreate(xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "ferrovel", true);
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when there is no entry. pw_dir points into buffer,
    // so it is copied into the returned path before buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    throw PrivateFolderError("the home folder is unknown: HOME is unset and the user has no password entry");
}

std::string loginName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_name && result->pw_name[0] != '\0')
        return result->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

std::optional<std::string> unusableFolderProblem(const std::filesystem::path& path, bool privateToUser) {
    try {
        if (privateToUser) {
            // The folder is closed again at once; only the creation and the checks matter here.
            PrivateFolder::openOrCreate(path, true);
        } else {
            if (!path.is_absolute()) refuse(path, "is not an absolute path");
            createParents(path.lexically_normal());
        }
    } catch (const PrivateFolderError& error) {
        return error.what();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "folder " + path.string() + " cannot be examined: " + errnoText(errno);
    if (!S_ISDIR(st.st_mode)) return "folder " + path.string() + " is not a directory";
    // Adding an entry to a directory takes search permission as well as write permission, hence
    // both flags.
    if (::access(path.c_str(), W_OK | X_OK) != 0) return "folder " + path.string() + " cannot be written: " + errnoText(errno);
    return std::nullopt;
}

std::filesystem::path xdgBaseFolder(const char* variable, std::string_view fallbackBelowHome) {
    // The base-directory rules ignore a relative value.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    // homeFolder is asked only here, so its exception cannot arise while the variable is usable.
    return homeFolder() / fallbackBelowHome;
}

}  // namespace ferrovel::platform
