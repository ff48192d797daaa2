#pragma once
// The uid of the user at the screen, kept current from logind's seat signals so that sorting out a
// caller of another user costs no bus call: read once at the start and again at each change the seat
// watch reports. Safe from any thread.
#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>

namespace ferrovel {

class PreLoginConsoleUID {
public:
    // Asks logind who is at the screen; none when nobody (or the login window) is.
    using Read = std::function<std::optional<uid_t>()>;

    explicit PreLoginConsoleUID(Read read);

    // From now on the value is the one read at the last refresh.
    void watched();
    // Reads logind again (the seat changed).
    void refresh();
    // Without a bus call: false only when the watched value is known and is another user (nobody at
    // the screen, or the login window, is no other user). Unwatched, true. Whoever passes is judged
    // later against logind itself.
    bool mayBeAtTheScreen(uid_t uid) const;

private:
    const Read read_;
    mutable std::mutex mutex_;
    bool watched_ = false;
    std::optional<uid_t> value_;
};

}  // namespace ferrovel
