#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ferrovel {

// Whether this process may unmount loopback exports it did not mount itself.
class FerrovelMountSweepAuthorizing {
public:
    virtual ~FerrovelMountSweepAuthorizing() = default;
    virtual bool mayUnmountForeignExports() = 0;
};

// The production authority: an exclusive lock on a file, held for the life of the process. The first
// copy of the application to ask holds it and may sweep; every other copy may not while the first
// lives. A lock that cannot be kept at all does not stop sweeps. The composition root makes one and
// hands it to the mount driver and to the developer command line.
class FerrovelMountSweepLock final : public FerrovelMountSweepAuthorizing {
public:
    static constexpr const char* fileName = "drive-mount-sweep.lock";
    using Log = std::function<void(const std::string& message)>;

    // path: where the lock file lives; none for fileName in the user's application support folder.
    // log receives the two messages of a lock that cannot be kept. Touches nothing yet.
    FerrovelMountSweepLock(std::optional<std::filesystem::path> path, Log log);
    ~FerrovelMountSweepLock() override;
    FerrovelMountSweepLock(const FerrovelMountSweepLock&) = delete;
    FerrovelMountSweepLock& operator=(const FerrovelMountSweepLock&) = delete;

    // True while this process holds the lock (taking it on the first call that can) or when the lock
    // cannot be kept; false, silently, while another process holds it.
    bool mayUnmountForeignExports() override;
    // Lets go of the lock if held, so the next question tries afresh.
    void releaseForTesting();

private:
    std::optional<std::filesystem::path> path_;
    Log log_;
    std::mutex lock_;
    std::optional<int> descriptor_;
    bool unusable_ = false;
};

// A fixed answer, for tests and tools.
class FixedFerrovelMountSweepAuthority final : public FerrovelMountSweepAuthorizing {
public:
    explicit FixedFerrovelMountSweepAuthority(bool answer) : answer_(answer) {}
    bool mayUnmountForeignExports() override { return answer_; }

private:
    bool answer_;
};

}  // namespace ferrovel
