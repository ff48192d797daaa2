/*
 * Checks the alternate signal stack and the exception catcher by their effects. The stack tests
 * ask the kernel through sigaltstack what a thread has, or let a forked child overflow and read
 * its exit status, so that the crash stays out of the test process. The catcher test passes blocks
 * that return or throw and inspects the optional that comes back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "crash-capture/CrashCapture.h"

using namespace ferrovel;

TEST(CrashAltStack, InstallsOnceWithAGuardPageBelow) {
    // An alternate stack belongs to one thread, so a new thread keeps the test runner's own out of
    // the result.
    std::thread([] {
        stack_t before{};
        ASSERT_EQ(sigaltstack(nullptr, &before), 0);
        if (before.ss_sp != nullptr && (before.ss_flags & SS_DISABLE) == 0) {
            // A runtime (a sanitizer) already gave the thread a stack: it is kept as it is.
            FerrovelInstallCrashAltStackOnCurrentThread();
            stack_t kept{};
            ASSERT_EQ(sigaltstack(nullptr, &kept), 0);
            EXPECT_EQ(kept.ss_sp, before.ss_sp);
            return;
        }
        FerrovelInstallCrashAltStackOnCurrentThread();
        stack_t installed{};
        ASSERT_EQ(sigaltstack(nullptr, &installed), 0);
        ASSERT_NE(installed.ss_sp, nullptr);
        EXPECT_EQ(installed.ss_flags & SS_DISABLE, 0);
        EXPECT_EQ(installed.ss_size, crashAltStackSize);
        // The page below the stack is the guard: mincore sees it mapped, but it cannot be touched.
        const long page = sysconf(_SC_PAGESIZE);
        char* guard = static_cast<char*>(installed.ss_sp) - page;
        unsigned char residency = 0;
        EXPECT_EQ(mincore(guard, static_cast<size_t>(page), &residency), 0);
        // Like mincore, mprotect fails on an unmapped page, so success shows that the page belongs
        // to a mapping.
        EXPECT_EQ(mprotect(guard, static_cast<size_t>(page), PROT_NONE), 0);

        // A second install keeps the stack already in place.
        FerrovelInstallCrashAltStackOnCurrentThread();
        stack_t again{};
        ASSERT_EQ(sigaltstack(nullptr, &again), 0);
        EXPECT_EQ(again.ss_sp, installed.ss_sp);
    }).join();
}

namespace {
// Counts up from 1, so the stack runs out long before n could be 0. The volatile array makes each
// frame at least 4096 bytes: 8 MiB lasts for about 2000 calls.
int overflowDepth(int n) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(n);
    return n == 0 ? pad[0] : overflowDepth(n + 1) + pad[0];
}
}  // namespace

TEST(CrashAltStack, HandlerRunsAfterStackOverflow) {
    // A child overflows its stack; the handler on the alternate stack reports by exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FerrovelInstallCrashAltStackOnCurrentThread();
        struct sigaction action {};
        action.sa_flags = SA_ONSTACK | SA_SIGINFO;
        // Status 42 differs from the 0 of a child that never faulted; without SA_ONSTACK the
        // kernel would have no room for the handler's frame and would kill the child by signal,
        // failing WIFEXITED.
        action.sa_sigaction = [](int, siginfo_t*, void*) { _exit(42); };
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
        overflowDepth(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(CatchException, ReturnsWhatTheBlockRaised) {
    int runs = 0;
    EXPECT_FALSE(FerrovelCatchObjCException([&] { ++runs; }).has_value());
    EXPECT_EQ(runs, 1);

    auto raised = FerrovelCatchObjCException([] {
        throw FerrovelException("NSRangeException", "index 3", {{"k", "v"}});
    });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->name, "NSRangeException");
    EXPECT_EQ(raised->reason, "index 3");
    EXPECT_EQ(raised->userInfo.at("k"), "v");

    // Not a FerrovelException, so it reaches the catch-all, which takes the reason from what().
    auto other = FerrovelCatchObjCException([] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->name, "FerrovelUnknownObjCException");
    EXPECT_EQ(other->reason, "boom");
    EXPECT_TRUE(other->userInfo.empty());

    auto value = FerrovelCatchObjCException([] { throw 7; });
    ASSERT_TRUE(value);
    EXPECT_EQ(value->name, "FerrovelUnknownObjCException");
}
