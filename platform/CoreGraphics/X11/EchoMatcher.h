#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace ferrovel::platform {

// Tells this process's own injected input apart from other synthetic input on a desktop whose
// injected events carry no user field. Before sending, a post records what the display server will
// report back and the marks (fields 41 and 42) of the posted event; when the server reports a
// synthetic event, the oldest live record it matches gives the marks back, and goes. Records expire
// after lifetimeNanos; when capacity are waiting, the oldest goes. Unmatched events are another
// client's, and stay unmarked. Safe from any thread.
class EchoMatcher {
public:
    enum class Kind : uint8_t { keyDown, keyUp, buttonDown, buttonUp, motion };
    // What the server reports: a key (server keycode), a button (server button) or an absolute
    // motion target in root pixels.
    struct Echo {
        Kind kind = Kind::motion;
        uint32_t code = 0;
        int32_t x = 0, y = 0;
        bool operator==(const Echo&) const = default;
    };
    struct Marks {
        int64_t sourceUnixProcessID = 0;
        int64_t sourceUserData = 0;
        bool operator==(const Marks&) const = default;
    };

    static constexpr uint64_t lifetimeNanos = 500'000'000;
    static constexpr size_t capacity = 512;

    explicit EchoMatcher(std::function<uint64_t()> nowNanos) : now_(std::move(nowNanos)) {}

    void record(const Echo& echo, const Marks& marks);
    // The marks of the oldest live record of this echo, which is used up; none for foreign input.
    std::optional<Marks> match(const Echo& echo);
    size_t pendingCount() const;

private:
    struct Entry {
        Echo echo;
        Marks marks;
        uint64_t deadlineNanos;
    };
    void dropExpired(uint64_t now);

    const std::function<uint64_t()> now_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace ferrovel::platform
