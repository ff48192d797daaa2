// An X authority file with one fresh cookie, for a private X server started with -auth, and the
// XAUTHORITY of this process and its children while the object lives (the earlier value afterwards).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace ferrovel::testsupport {

class XAuthorityFile {
public:
    // Writes the file (mode 0600); XAUTHORITY is left as it is until use.
    explicit XAuthorityFile(const std::filesystem::path& path) : path_(path) {
        if (const char* earlier = std::getenv("XAUTHORITY"))
            earlier_ = earlier;
        // One cookie for any display (family "wild"), as a desktop session's file holds one per display.
        std::random_device random;
        std::string cookie(16, '\0');
        for (char& byte : cookie)
            byte = static_cast<char>(random() & 0xff);
        const auto field = [](const std::string& bytes) {
            return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} +
                   bytes;
        };
        {
            std::ofstream out(path, std::ios::binary);
            out << std::string("\xff\xff", 2) << field("") << field("") << field("MIT-MAGIC-COOKIE-1")
                << field(cookie);
        }
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    ~XAuthorityFile() {
        if (earlier_)
            ::setenv("XAUTHORITY", earlier_->c_str(), 1);
        else
            ::unsetenv("XAUTHORITY");
    }
    XAuthorityFile(const XAuthorityFile&) = delete;
    XAuthorityFile& operator=(const XAuthorityFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // XAUTHORITY names this path from now on (another file, or one that does not exist, to be refused).
    void use(const std::filesystem::path& path) { ::setenv("XAUTHORITY", path.c_str(), 1); }
    void use() { use(path_); }
    // No XAUTHORITY at all.
    void unset() { ::unsetenv("XAUTHORITY"); }

private:
    std::filesystem::path path_;
    std::optional<std::string> earlier_;
};

}  // namespace ferrovel::testsupport
