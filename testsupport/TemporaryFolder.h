#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace ferrovel::testsupport {

// A fresh folder (mode 0700, under $TMPDIR or /tmp) removed with everything in it at the end of the scope.
class TemporaryFolder {
public:
    // Throws std::filesystem::filesystem_error when the folder cannot be made.
    explicit TemporaryFolder(const std::string& prefix = "ferrovel-test");
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or unsets) an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace ferrovel::testsupport
