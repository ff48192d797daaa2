#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

namespace ferrovel::platform {

// Shows files to the user in the desktop's file manager, each selected in its folder. Asking never
// blocks the caller and never fails: when no file manager takes the request, nothing is shown.
class FileViewer {
public:
    virtual ~FileViewer() = default;
    // Absolute paths; an empty list shows nothing.
    virtual void reveal(const std::vector<std::filesystem::path>& files) = 0;
};

// A file viewer for tests: keeps each request, oldest first, instead of showing anything.
class InMemoryFileViewer final : public FileViewer {
public:
    void reveal(const std::vector<std::filesystem::path>& files) override;
    std::vector<std::vector<std::filesystem::path>> requests() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::filesystem::path>> requests_;
};

}  // namespace ferrovel::platform
