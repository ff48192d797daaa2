#pragma once
#include <sys/types.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace ferrovel::platform {

// Lets go of what this process holds down on the XTest devices once the process is gone, however it
// ends. The X server keeps a key or button pressed through XTest down after its poster's connection
// closes, so a program killed while it drives this desktop for a peer would leave the key repeating
// in whatever has the focus.
//
// A child process forked with the injector, holding an X connection of its own opened before the
// fork, finds which keys and buttons are down in a page it shares with the parent, which the parent
// writes as it posts: no system call and no X round trip on the hot path. When the pipe from the parent
// closes (the parent died, or ended the guardian in order) or the parent-death signal comes and the
// parent is gone, it sends the releases still owed on its connection and exits. It runs no code of the
// program after the fork: only system calls on its two descriptors. The destructor closes the pipe and
// reaps the child, so an orderly end leaves nothing held either.
//
// Not thread-safe: its owner serialises the calls (the injector's lock).
class XTestGuardian {
public:
    // None when the display does not open, lacks XTEST or the child cannot be started; failure says why.
    static std::unique_ptr<XTestGuardian> start(const std::string& displayName, std::string* failure = nullptr);
    ~XTestGuardian();
    XTestGuardian(const XTestGuardian&) = delete;
    XTestGuardian& operator=(const XTestGuardian&) = delete;

    // A key (X keycode) or button (physical number) pressed or released through XTest: recorded here,
    // shown to the child by the next beforeFlush (presses) or afterFlush (releases).
    void changed(bool button, uint8_t code, bool down);
    // Tells the child of every press since the last call, before the injector flushes them to the server:
    // a press the server has seen is always known to the child.
    void beforeFlush();
    // Tells the child of every release since the last call, once the injector has flushed them: the child
    // forgets a key only after the server has been sent its release.
    void afterFlush();

    pid_t pid() const { return pid_; }

    // The shared page: keys by X keycode at 0-255, buttons by physical number at 256-511.
    struct Held {
        std::atomic<bool> down[512];
    };
    static_assert(std::atomic<bool>::is_always_lock_free, "shared between processes");

private:
    XTestGuardian(xcb_connection_t* connection, int end, pid_t pid, Held* held);
    void tell(bool downs);

    xcb_connection_t* connection_;
    int end_;  // the write end of the pipe the child watches; nothing is written on it
    pid_t pid_;
    Held* held_;
    // What is down as the injector posted it.
    std::bitset<512> down_;
    std::vector<uint16_t> touched_;
};

}  // namespace ferrovel::platform
