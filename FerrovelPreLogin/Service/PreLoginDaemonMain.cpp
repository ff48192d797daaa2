#include "FerrovelPreLogin/Service/PreLoginDaemonMain.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "FerrovelPreLogin/Daemon/PreLoginBinaryIdentity.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "FerrovelPreLogin/Service/PreLoginConsoleUID.h"
#include "FerrovelPreLogin/Service/PreLoginDaemonListenerDelegate.h"
#include "FerrovelPreLogin/System/PreLoginAuthRestart.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/System/SeatWatch.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/Process.h"
#include "platform/Log/Logger.h"
#include "platform/XPC/LocalServiceListener.h"

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

// An eventfd that some thread writes once to end the daemon.
struct ExitRequest {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~ExitRequest() {
        if (fd >= 0)
            ::close(fd);
    }
    void raise() const {
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
};

// The running program's file: the kernel's record, else the first word with links resolved.
fs::path programFile(const std::string& programArgument) {
    fs::path program = platform::currentExecutablePath();
    if (!program.empty() || programArgument.empty())
        return program;
    std::error_code error;
    program = fs::weakly_canonical(fs::absolute(programArgument, error), error);
    return error ? fs::path(programArgument) : program;
}

// Waits for SIGTERM, SIGINT or SIGHUP (read from the signal descriptor) or the exit request.
void waitForTheEnd(int signals, const ExitRequest& exit) {
    for (;;) {
        pollfd waits[2] = {{signals, POLLIN, 0}, {exit.fd, POLLIN, 0}};
        // A descriptor below zero (no signal descriptor) is skipped by poll.
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || waits[0].revents != 0 || waits[1].revents != 0)
            return;
    }
}

}  // namespace

PreLoginDaemonMain::Options PreLoginDaemonMain::options(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--socket")
            options.socket = fs::path(arguments[++i]);
        else if (arguments[i] == "--root")
            options.root = fs::path(arguments[++i]);
    }
    return options;
}

int PreLoginDaemonMain::run(const std::vector<std::string>& arguments, const std::string& programArgument) {
    const platform::Logger systemLog("dev.torvek.ferrovel.prelogin", "daemon");
    // The ending signals are taken from a descriptor; every thread made from here on has them blocked.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);

    const Options chosen = options(arguments);
    const PreLoginPaths paths(chosen.root);
    const auto clock = std::make_shared<platform::SystemClock>();
    const auto logger = std::make_shared<const PreLoginLogger>(
        PreLoginLogger::Role::daemon, paths.logDirectory(), PreLoginLogger::standardMaxBytes,
        PreLoginLogger::enabledByDefault, clock);

    const fs::path program = programFile(programArgument);
    logger->log("life", "start pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
                            " program=" + program.string());

    const auto system =
        std::make_shared<const PreLoginSystem>(PreLoginSystem::Sources::forSystem(paths, nullptr));
    const PreLoginAuthRestart unlockTool{fs::path(PreLoginAuthRestart::standardUnlockTool)};
    const auto core = std::make_shared<const PreLoginDaemonCore>(
        PreLoginStore(paths, std::make_shared<platform::PosixFileCalls>()), program, logger,
        [system] { return system->fileVaultOn(); },
        // The agent's copy must be root's, in root's folders, and the very program that runs now.
        [program](const fs::path& copy) { return PreLoginSystem::codeSatisfies(copy, program); },
        static_cast<int32_t>(::getpid()),
        [unlockTool](const std::vector<std::string>& words, const std::optional<std::string>& input) {
            return unlockTool.runFdesetup(words, input);
        },
        clock);
    std::optional<PreLoginBinaryIdentity> binary;
    if (!program.empty())
        binary.emplace(program);

    std::unique_ptr<platform::LocalServiceListener> listener;
    try {
        if (chosen.socket) {
            listener = platform::LocalServiceListener::bind(*chosen.socket, 0666);
        } else {
            std::string whyNot;
            const auto handed = platform::LocalServiceListener::activationSocket(whyNot);
            if (!handed)
                throw std::runtime_error(whyNot);
            listener = platform::LocalServiceListener::adopt(*handed);
        }
    } catch (const std::exception& error) {
        logger->log("error", std::string("cannot listen: ") + error.what());
        systemLog.error("cannot listen: {}", error.what());
        if (signals >= 0)
            ::close(signals);
        return 1;
    }

    const ExitRequest exitRequest;
    // One pool thread per connection the service serves at once, one for the exit timer and one for
    // the seat watch. One user holds at most half the slots, so root keeps some for itself.
    platform::LocalServiceListener::Limits limits;
    limits.maxConnectionsPerUID = limits.maxConnections / 2;
    platform::LiveDispatchQueueFactory queues(limits.maxConnections + 2);
    const auto exitQueue = queues.makeQueue("prelogin.exit");
    // Who is at the screen, from logind's seat signals: judging a caller costs no bus call.
    PreLoginConsoleUID console([system] { return system->consoleUID(); });
    auto seatWatch =
        SeatWatch::create(PreLoginSystem::systemBusAddress(paths), queues, [&console] { console.refresh(); });
    if (seatWatch)
        console.watched();
    else
        logger->log("xpc", "no seat watch: each caller is judged by asking logind");
    // The seat signals only sort callers before they take a slot; whoever passes is judged against
    // logind itself, so a caller is never served on a reading the signals have not caught up with.
    const PreLoginDaemonListenerDelegate delegate(
        core, logger, binary, [system] { return system->consoleUID(); },
        &PreLoginDaemonListenerDelegate::systemAccountName,
        [exitQueue, &exitRequest] {
            exitQueue->asyncAfter(static_cast<uint64_t>(std::chrono::nanoseconds(exitDelay).count()),
                                  [&exitRequest] { exitRequest.raise(); });
        });
    listener->start(
        queues, connectionQueuePrefix,
        {[&delegate](const platform::PeerCredentials& peer) { return delegate.shouldAccept(peer); },
         [&delegate](std::span<const uint8_t> request, const platform::PeerCredentials& peer) {
             return delegate.perform(request, peer);
         },
         // Every caller but root and the user at the screen is closed before it takes a slot.
         [&console](const platform::PeerCredentials& peer) {
             return peer.uid == 0 || console.mayBeAtTheScreen(peer.uid);
         }},
        limits);
    logger->log("xpc", "listening on " + std::string(PreLoginPaths::serviceName));
    systemLog.notice("listening on {}", PreLoginPaths::serviceName);

    waitForTheEnd(signals, exitRequest);

    // The connections' work returns before the pool stops; nothing runs once this returns.
    listener->stop();
    if (seatWatch)
        seatWatch->stop();
    queues.shutDown();
    listener.reset();
    if (signals >= 0)
        ::close(signals);
    return 0;
}

}  // namespace ferrovel
