#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Foundation/TextEncoding.h"

namespace ferrovel {

PreLoginBinaryIdentity::PreLoginBinaryIdentity(std::filesystem::path url)
    : url_(std::move(url)), stamp_(stampOf(url_)) {}

std::optional<PreLoginBinaryIdentity::Stamp> PreLoginBinaryIdentity::stampOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return Stamp{static_cast<int32_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                 static_cast<int64_t>(info.st_size), static_cast<int64_t>(info.st_mtim.tv_sec),
                 static_cast<int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<std::string> PreLoginBinaryIdentity::contentDigestOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto digest = digestOfOpenFile(fd);
    ::close(fd);
    if (!digest)
        return std::nullopt;
    return platform::lowercaseHex(*digest);
}

std::optional<platform::SHA256Digest> PreLoginBinaryIdentity::digestOfOpenFile(int fd) {
    platform::SHA256 hasher;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return hasher.finalize();
        hasher.update(platform::CryptoView(buffer.data(), static_cast<size_t>(got)));
    }
}

bool PreLoginBinaryIdentity::replacedOnDisk() const {
    if (!stamp_)
        return false;
    const auto now = stampOf(url_);
    return !now || *now != *stamp_;
}

}  // namespace ferrovel
