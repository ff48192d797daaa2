// Takes the single-instance guard as the application does, then says so on standard output and
// either returns at once ("--once") or waits for SIGTERM.
#include <signal.h>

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
    const auto lock = ferrovel::SingleInstanceGuard::standDownIfDuplicate(log);
    std::printf("past the guard%s\n", lock ? " holding the lock" : "");
    std::fflush(stdout);
    if (once)
        return 0;
    int signal = 0;
    ::sigwait(&terminate, &signal);
    return 0;
}
