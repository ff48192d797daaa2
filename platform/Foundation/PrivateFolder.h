#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrovel::platform {

// A folder that is not, or cannot be made, private to this user.
class PrivateFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A directory that belongs to this user alone: owned by our user id, a real directory (not a
// symbolic link), no access for group or others. It is held open, so later checks and children
// refer to the directory that was checked, not to whatever the path names by then.
//
// Because the folder admits nobody else, nothing below it can be replaced by another user, so code
// may work with paths beneath path() directly.
class PrivateFolder {
public:
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    // The per-user root for what would go in "the system's temporary folder":
    // $XDG_RUNTIME_DIR/ferrovel when XDG_RUNTIME_DIR is set, absolute and itself private to us;
    // else /tmp/ferrovel-<uid>. Throws PrivateFolderError when the chosen root exists but is not
    // private to us (someone else's, a symbolic link, wider than 0700, not a directory).
    static PrivateFolder temporaryRoot();
    // The same rule with the runtime directory and shared temporary folder given.
    static PrivateFolder temporaryRoot(const std::optional<std::string>& runtimeDirectory,
                                       const std::filesystem::path& sharedTemporaryFolder);

    // $XDG_DATA_HOME/ferrovel (~/.local/share/ferrovel when XDG_DATA_HOME is unset, empty or
    // relative), created with missing parents.
    static PrivateFolder applicationSupportFolder();

    // Opens the directory at path, creating it (mode 0700) if absent, and checks it as above. Missing
    // parents are created with mode 0700 when createParents is true.
    static PrivateFolder openOrCreate(const std::filesystem::path& path, bool createParents = false);

    // The child directory name, created or opened and checked the same way. name must be a single
    // path component: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
    PrivateFolder subfolder(std::string_view name) const;

    const std::filesystem::path& path() const { return path_; }
    // The open directory, for *at() calls. Owned by this object.
    int descriptor() const { return fd_; }

    // True when name is acceptable to subfolder().
    static bool isSafeComponent(std::string_view name);

private:
    PrivateFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    static PrivateFolder openChecked(int parentFd, const std::filesystem::path& parentPath, const std::string& name);

    std::filesystem::path path_;
    int fd_ = -1;
};

// The user's home folder: $HOME when set and absolute, else the password database's entry.
std::filesystem::path homeFolder();

// The user's login name from the password database, else $USER, else empty.
std::string loginName();

// An XDG base folder: the variable's value when set and absolute, else home + fallback.
std::filesystem::path xdgBaseFolder(const char* variable, std::string_view fallbackBelowHome);

// Why the folder at path cannot hold this user's files, or nothing when it can. It is created (mode
// 0700, with missing parents) when absent, and must then be a folder this user can write; with
// privateToUser it must also be one PrivateFolder accepts (ours alone, no symbolic link).
std::optional<std::string> unusableFolderProblem(const std::filesystem::path& path, bool privateToUser);

}  // namespace ferrovel::platform
