#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace ferrovel {

// The pasteboard type that marks an item as one of this system's lazy files. It never carries data.
inline constexpr std::string_view lazyFilePasteboardType = "dev.torvek.ferrovel.lazyfile";
// The type under which a pasteboard item gives a file's URL.
inline constexpr std::string_view fileURLPasteboardType = "public.file-url";

// One lazily pulled clipboard file: the peer's offer and the file's position in it.
struct PullKey2 {
    uint64_t offerID = 0;
    int64_t fileIndex = 0;
    bool operator==(const PullKey2&) const = default;
    auto operator<=>(const PullKey2&) const = default;
};

}  // namespace ferrovel

template <>
struct std::hash<ferrovel::PullKey2> {
    size_t operator()(const ferrovel::PullKey2& key) const noexcept {
        size_t seed = std::hash<uint64_t>{}(key.offerID);
        seed ^= std::hash<int64_t>{}(key.fileIndex) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

namespace ferrovel {

// A counting semaphore whose timed wait runs on the monotonic clock.
class PullSemaphore {
public:
    void signal();
    // Takes one signal if there is one.
    bool tryAcquire();
    // Waits at most boundNanos for a signal; true when one was taken.
    bool waitFor(uint64_t boundNanos);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    uint64_t count_ = 0;
};

// Connects pastes that wait for a lazily pulled file with the file landing, and remembers which
// files were asked for and where the landed ones are. Safe from any thread; waiters are signalled
// after the lock is released.
class LazyPullRegistry {
public:
    struct Cached {
        std::filesystem::path url;
        bool operator==(const Cached&) const = default;
    };
    struct Waiting {
        std::shared_ptr<PullSemaphore> semaphore;
        bool shouldRequest = false;
    };
    using Registration = std::variant<Cached, Waiting>;
    struct RequestNow {
        bool operator==(const RequestNow&) const = default;
    };
    struct AlreadyRequested {
        bool operator==(const AlreadyRequested&) const = default;
    };
    using RequestProbe = std::variant<Cached, RequestNow, AlreadyRequested>;
    // Called once, on the thread that resolves the key, with the landed file or none.
    using Waker = std::function<void(const std::optional<std::filesystem::path>&)>;
    struct Listening {
        uint64_t id = 0;
        bool shouldRequest = false;
        bool operator==(const Listening&) const = default;
    };
    using Subscription = std::variant<Cached, Listening>;

    // For a paste that will wait for the bytes: the landed file, or a semaphore that resolve signals
    // and whether this paste is the one to send the request.
    Registration registerWaiter(const PullKey2& key);
    // For a paste that waits for the bytes without blocking: the landed file, or the waker's number
    // (resolve calls the waker once) and whether this paste is the one to send the request.
    Subscription listen(const PullKey2& key, Waker waker);
    // Takes a waker back; true when resolve had not called it yet, and now never will.
    bool stopListening(const PullKey2& key, uint64_t id);
    // For a paste that will not wait: the landed file, or whether this paste sends the request.
    RequestProbe probe(const PullKey2& key);
    std::optional<std::filesystem::path> cachedResult(const PullKey2& key);
    // Records the landed file (or, without one, forgets the request so a later paste asks again)
    // and wakes every waiter and waker of the key.
    void resolve(const PullKey2& key, std::optional<std::filesystem::path> url);
    // Forgets the landed file of a key; the only way one leaves the registry.
    void clearResult(const PullKey2& key);
    // Marks each key as requested, in one locked step, unless it has landed or was already asked
    // for; returns the keys newly marked, in order, which the caller then requests.
    std::vector<PullKey2> markRequested(const std::vector<PullKey2>& keys);

    // Told when a paste asked for a file and was answered without it because it has not landed yet;
    // called on the pasting thread with no lock held. Replaceable at any time.
    using EarlyPaste = std::function<void(const PullKey2& key)>;
    void setOnEarlyPaste(EarlyPaste observer);
    void noteEarlyPaste(const PullKey2& key);

private:
    // With the lock held.
    bool markRequestedLocked(const PullKey2& key);

    std::mutex mutex_;
    std::unordered_map<PullKey2, std::vector<std::shared_ptr<PullSemaphore>>> sems_;
    std::unordered_map<PullKey2, std::vector<std::pair<uint64_t, Waker>>> wakers_;
    uint64_t lastWaker_ = 0;
    std::unordered_map<PullKey2, std::filesystem::path> results_;
    std::unordered_set<PullKey2> requested_;
    EarlyPaste onEarlyPaste_;  // guarded by mutex_
};

}  // namespace ferrovel
