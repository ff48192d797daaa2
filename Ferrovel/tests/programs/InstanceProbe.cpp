// Takes the single-instance guard as the application does, then says so on standard output and
// either returns at once ("--once") or, holding the lock, answers later copies' reopen requests until
// SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Ferrovel/SingleInstanceGuard.h"

int main(int argc, char** argv) {
    const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &terminate, nullptr);

    const ferrovel::platform::Logger log("app.ferrovel.app", "instance");
    const auto lock = ferrovel::SingleInstanceGuard::standDownIfDuplicate(log, {});
    std::printf("past the guard%s\n", lock ? " holding the lock" : "");
    std::fflush(stdout);
    if (once)
        return 0;
    auto listener = lock ? ferrovel::SingleInstanceGuard::listenForReopen(log) : std::nullopt;
    const int signals = ::signalfd(-1, &terminate, SFD_CLOEXEC);
    for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {listener ? listener->descriptor() : -1, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0)
            continue;
        if (waits[0].revents != 0)
            break;
        if (waits[1].revents != 0 && listener->takeRequests() > 0)
            std::fprintf(stderr, "reopen requested\n");
    }
    ::close(signals);
    return 0;
}
