#include "crash-capture/CrashCapture.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/Foundation/ThrownValue.h"

extern "C" void FerrovelInstallCrashAltStackOnCurrentThread(void) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp != nullptr &&
        (current.ss_flags & SS_DISABLE) == 0)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t total = pageSize + ferrovel::crashAltStackSize;
    void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The lowest page stays inaccessible: a handler that overruns the stack faults instead of
    // writing over whatever lies below.
    mprotect(mapping, pageSize, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + pageSize;
    stack.ss_size = ferrovel::crashAltStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0)
        munmap(mapping, total);
    // Once installed the mapping stays for the life of the process: a signal may arrive at any time.
}

std::optional<ferrovel::FerrovelException> FerrovelCatchObjCException(
    const std::function<void()>& block) noexcept {
    try {
        if (block)
            block();
        return std::nullopt;
    } catch (const ferrovel::FerrovelException& e) {
        return e;
    } catch (...) {
        // Describing the value allocates its text; should even that fail, say less.
        try {
            return ferrovel::FerrovelException(ferrovel::unknownExceptionName,
                                               ferrovel::platform::describeCurrentException());
        } catch (...) {
            return ferrovel::FerrovelException(ferrovel::unknownExceptionName, "unknown exception");
        }
    }
}
