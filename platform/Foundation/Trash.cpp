#include "platform/Foundation/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void makeFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0)
        return;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return;
    fail(error == EEXIST ? ENOTDIR : error, "cannot make the trash folder " + path.string());
}

// The first `bytes` bytes of UTF-8 text or fewer, never ending inside a character.
std::string utf8Prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes)
        return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// "name", then "name 2", "name 3" ... with an extension kept last ("report 2.txt"), the stem cut so
// that the whole stays within the longest trashed name.
std::string candidateName(const std::string& name, int attempt) {
    const size_t dot = name.rfind('.');
    const size_t longest = Trash::longestTrashedName;
    // An extension is kept only while it leaves room for a stem.
    const bool hasExtension = dot != std::string::npos && dot > 0 && name.size() - dot <= 32;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    const std::string suffix = (attempt == 1 ? std::string() : " " + std::to_string(attempt)) + extension;
    if (attempt == 1 && name.size() <= longest)
        return name;
    return utf8Prefix(stem, longest - suffix.size()) + suffix;
}

void writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(errno, "cannot write a trash info file");
        written += static_cast<size_t>(n);
    }
}

}  // namespace

Trash::Trash(std::filesystem::path folder, std::shared_ptr<Clock> clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {}

std::filesystem::path Trash::homeTrashFolder() {
    return xdgBaseFolder("XDG_DATA_HOME", ".local/share") / "Trash";
}

std::string Trash::encodedPath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                           byte == '~' || byte == '/';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::filesystem::path Trash::moveToTrash(const std::filesystem::path& item) const {
    std::string original = item.string();
    while (original.size() > 1 && original.back() == '/')
        original.pop_back();
    const std::filesystem::path source(original);
    const std::string name = source.filename().string();
    if (!source.is_absolute() || name.empty() || name == "." || name == "..")
        fail(EINVAL, "not an item that can go to the trash: " + item.string());
    struct stat itemInfo {};
    if (::lstat(source.c_str(), &itemInfo) != 0)
        fail(errno, "cannot trash " + original);

    makeFolder(folder_);
    const std::filesystem::path files = folder_ / "files";
    const std::filesystem::path info = folder_ / "info";
    makeFolder(files);
    makeFolder(info);

    const std::time_t seconds = static_cast<std::time_t>(clock_->wallClockMs() / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const std::string infoText =
        "[Trash Info]\nPath=" + encodedPath(original) + "\nDeletionDate=" + date + "\n";

    // The info file is made first and exclusively: it reserves the name against other trashers.
    for (int attempt = 1; attempt <= 100'000; ++attempt) {
        const std::string candidate = candidateName(name, attempt);
        const std::filesystem::path infoPath = info / (candidate + ".trashinfo");
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            fail(errno, "cannot make a trash info file for " + original);
        const std::filesystem::path destination = files / candidate;
        struct stat taken {};
        int error = 0;
        if (::lstat(destination.c_str(), &taken) == 0) {
            error = EEXIST;  // an item without its info file: leave it, try the next name
        } else {
            try {
                writeAll(fd, infoText);
            } catch (const std::system_error& e) {
                error = e.code().value();
            }
            if (error == 0 && ::fsync(fd) != 0)
                error = errno;
        }
        ::close(fd);
        if (error == 0) {
            if (::rename(source.c_str(), destination.c_str()) == 0)
                return destination;
            error = errno;
        }
        ::unlink(infoPath.c_str());
        if (error == EEXIST)
            continue;
        fail(error, "cannot move " + original + " to the trash");
    }
    fail(EEXIST, "no free name in the trash for " + original);
}

std::filesystem::path Trash::volumeTrashFolder(const std::filesystem::path& item) {
    struct stat info {};
    std::filesystem::path top = item.parent_path();
    if (::lstat(item.c_str(), &info) != 0)
        fail(errno, "cannot find the volume of " + item.string());
    const dev_t device = info.st_dev;
    // Up from the item while the folders above stay on its file system.
    while (top.has_parent_path() && top.parent_path() != top) {
        struct stat above {};
        if (::stat(top.parent_path().c_str(), &above) != 0 || above.st_dev != device)
            break;
        top = top.parent_path();
    }
    return top / (".Trash-" + std::to_string(::getuid()));
}

std::optional<std::filesystem::path> Trash::dispose(const std::filesystem::path& item) const {
    try {
        return moveToTrash(item);
    } catch (const std::system_error& error) {
        if (error.code().value() != EXDEV)
            throw;
    }
    try {
        return Trash(volumeTrashFolder(item), clock_).moveToTrash(item);
    } catch (const std::system_error&) {
        // No Trash can be kept on that volume: the item goes for good.
    }
    struct stat info {};
    if (::lstat(item.c_str(), &info) != 0)
        fail(errno, "cannot remove " + item.string());
    if ((S_ISDIR(info.st_mode) ? ::rmdir(item.c_str()) : ::unlink(item.c_str())) != 0)
        fail(errno, "cannot remove " + item.string());
    return std::nullopt;
}

}  // namespace ferrovel::platform
