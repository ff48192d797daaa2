#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/CryptoKit/Crypto.h"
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
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    platform::SHA256 hasher;
    std::vector<char> chunk(65'536);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = in.gcount();
        if (got > 0)
            hasher.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()),
                                                   static_cast<size_t>(got)));
    }
    if (in.bad())
        return std::nullopt;
    const auto digest = hasher.finalize();
    return platform::lowercaseHex(digest);
}

bool PreLoginBinaryIdentity::replacedOnDisk() const {
    if (!stamp_)
        return false;
    const auto now = stampOf(url_);
    return !now || *now != *stamp_;
}

}  // namespace ferrovel
