#include "platform/CoreGraphics/X11/XTestGuardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ferrovel::platform {

namespace {

// Keys are indices 0-255, buttons 256-511.
constexpr uint16_t buttonBase = 256;
constexpr int childPatienceMillis = 1000;

// ---- the child: system calls only, on its two descriptors ----

void ignoreSignal(int) {}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends a release for everything down, then waits (boundedly) for the reply to a request sent after
// them: the server has acted on them before the connection closes.
[[noreturn]] void releaseAndExit(int display, uint8_t opcode, const XTestGuardian::Held& held) {
    static uint8_t requests[512 * sizeof(xcb_test_fake_input_request_t) + 4];
    size_t size = 0;
    for (uint16_t i = 0; i < 512; ++i) {
        if (!held.down[i].load(std::memory_order_acquire))
            continue;
        xcb_test_fake_input_request_t request;
        std::memset(&request, 0, sizeof request);
        request.major_opcode = opcode;
        request.minor_opcode = XCB_TEST_FAKE_INPUT;
        request.length = sizeof request / 4;
        request.type = i >= buttonBase ? XCB_BUTTON_RELEASE : XCB_KEY_RELEASE;
        request.detail = static_cast<uint8_t>(i % 256);
        std::memcpy(requests + size, &request, sizeof request);
        size += sizeof request;
    }
    if (size == 0)
        ::_exit(0);
    // GetInputFocus: one word, and a reply.
    const uint8_t sync[4] = {XCB_GET_INPUT_FOCUS, 0, 1, 0};
    std::memcpy(requests + size, sync, sizeof sync);
    size += sizeof sync;
    if (!writeAll(display, requests, size))
        ::_exit(1);
    // Nothing else is asked on this connection, so the first reply is ours; errors and events are
    // 32 bytes each, like that reply.
    uint8_t unit[32];
    size_t have = 0;
    while (true) {
        pollfd p{display, POLLIN, 0};
        const int ready = ::poll(&p, 1, childPatienceMillis);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            ::_exit(1);
        const ssize_t n = ::read(display, unit + have, sizeof unit - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ::_exit(1);
        have += static_cast<size_t>(n);
        if (have < sizeof unit)
            continue;
        if (unit[0] == 1)
            ::_exit(0);
        have = 0;
    }
}

[[noreturn]] void guard(int watch, int display, pid_t parent, uint8_t opcode, const XTestGuardian::Held& shared) {
    // Nothing of the parent's signal handling applies here; the terminal's signals and a plain
    // termination go to the parent, whose end this child watches.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP)
            continue;
        action.sa_handler = SIG_DFL;
        if (signal == SIGINT || signal == SIGQUIT || signal == SIGHUP || signal == SIGTERM || signal == SIGPIPE ||
            signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU)
            action.sa_handler = SIG_IGN;
        if (signal == SIGUSR1)
            action.sa_handler = ignoreSignal;  // interrupts the read, without restarting it
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);

    // Every other descriptor the parent had stays the parent's: its own X connections, above all,
    // must close when it dies.
    const unsigned low = static_cast<unsigned>(std::min(watch, display));
    const unsigned high = static_cast<unsigned>(std::max(watch, display));
    if (low > 3)
        ::close_range(3, low - 1, 0);
    if (high > low + 1)
        ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);

    // The parent may have died before the signal was asked for.
    while (::getppid() == parent) {
        uint8_t byte;
        const ssize_t n = ::read(watch, &byte, 1);
        // The parent-death signal also comes when the thread that forked ends.
        if (n < 0 && errno == EINTR)
            continue;
        break;  // the parent's end closed: nothing is ever written on it
    }
    releaseAndExit(display, opcode, shared);
}

}  // namespace

// ---- the parent ----

std::unique_ptr<XTestGuardian> XTestGuardian::start(const std::string& displayName, std::string* failure) {
    auto fail = [&](const char* why) {
        if (failure)
            *failure = why;
        return nullptr;
    };
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return fail("the display does not open");
    }
    const auto* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (!xtest || !xtest->present) {
        xcb_disconnect(connection);
        return fail("XTEST is missing");
    }
    const uint8_t opcode = xtest->major_opcode;
    // Another client's server grab must not keep the releases waiting.
    xcb_test_grab_control(connection, 1);
    // Everything asked so far is answered and read: the child starts on a quiet connection.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return fail("the display connection failed");
    }
    const int display = xcb_get_file_descriptor(connection);
    ::fcntl(display, F_SETFD, ::fcntl(display, F_GETFD) | FD_CLOEXEC);
    // Shared with the child: what it reads when the parent is gone.
    void* mapping = ::mmap(nullptr, sizeof(Held), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        xcb_disconnect(connection);
        return fail("no shared page");
    }
    auto* held = new (mapping) Held;
    int pair[2];
    if (::pipe2(pair, O_CLOEXEC) != 0) {
        ::munmap(mapping, sizeof(Held));
        xcb_disconnect(connection);
        return fail("no pipe");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        ::munmap(mapping, sizeof(Held));
        xcb_disconnect(connection);
        return fail("the guardian process does not start");
    }
    if (pid == 0) {
        ::close(pair[1]);
        guard(pair[0], display, parent, opcode, *held);
    }
    ::close(pair[0]);
    return std::unique_ptr<XTestGuardian>(new XTestGuardian(connection, pair[1], pid, held));
}

XTestGuardian::XTestGuardian(xcb_connection_t* connection, int end, pid_t pid, Held* held)
    : connection_(connection), end_(end), pid_(pid), held_(held) {}

XTestGuardian::~XTestGuardian() {
    // The child lets go of whatever is still down and leaves at once; one that does not (stopped,
    // say) is ended rather than waited for.
    ::close(end_);
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (handle >= 0) {
        pollfd p{handle, POLLIN, 0};
        int ready;
        do
            ready = ::poll(&p, 1, childPatienceMillis);
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            ::kill(pid_, SIGKILL);
        ::close(handle);
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    xcb_disconnect(connection_);
    ::munmap(held_, sizeof(Held));
}

void XTestGuardian::changed(bool button, uint8_t code, bool down) {
    const uint16_t index = static_cast<uint16_t>((button ? buttonBase : 0) + code);
    down_[index] = down;
    touched_.push_back(index);
}

void XTestGuardian::beforeFlush() { tell(true); }

void XTestGuardian::afterFlush() { tell(false); }

void XTestGuardian::tell(bool downs) {
    if (touched_.empty())
        return;
    for (uint16_t index : touched_)
        if (down_[index] == downs)
            held_->down[index].store(downs, std::memory_order_release);
    std::erase_if(touched_, [&](uint16_t index) { return held_->down[index].load(std::memory_order_relaxed) == down_[index]; });
}

}  // namespace ferrovel::platform
