#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"

#include <sys/stat.h>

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

bool PreLoginBinaryIdentity::replacedOnDisk() const {
    if (!stamp_)
        return false;
    const auto now = stampOf(url_);
    return !now || *now != *stamp_;
}

}  // namespace ferrovel
