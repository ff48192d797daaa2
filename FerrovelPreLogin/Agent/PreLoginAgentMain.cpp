/*
 * Runs the agent process from its arguments to its exit: it sets up the log, the display output
 * and the session host, then waits for a user to log in. A seat watch and a poll timer run the
 * same check on queue threads, and the first check to see a user hands the host off and sets the
 * exit time in the shared Handoff. The main thread sleeps until that time is set, lets it pass so
 * the peers can hear the news, and then takes everything down in order. If the host could not be
 * started, the process still waits for the login.
 */
#include "FerrovelPreLogin/Agent/PreLoginAgentMain.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "FerrovelInput/Injection/EventPoster.h"
#include "FerrovelPreLogin/Agent/LoginWindowOutput.h"
#include "FerrovelPreLogin/Agent/LoginWindowSink.h"
#include "FerrovelPreLogin/Agent/PreLoginAgentHost.h"
#include "FerrovelPreLogin/Daemon/PreLoginDaemonCore.h"
#include "FerrovelPreLogin/Enrollment/PreLoginEnrollment.h"
#include "FerrovelPreLogin/KeyVault/PreLoginKeyVault.h"
#include "FerrovelPreLogin/Log/PreLoginLogger.h"
#include "FerrovelPreLogin/Store/PreLoginStore.h"
#include "FerrovelPreLogin/System/PreLoginSystem.h"
#include "FerrovelPreLogin/System/SeatWatch.h"
#include "FerrovelPreLogin/Wire/PreLoginMessages.h"
#include "FerrovelPreLogin/Wire/PreLoginWire.h"
#include "platform/CoreGraphics/X11/X11EventSystem.h"
#include "platform/Dispatch/LiveDispatch.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/IOKit/PowerManager.h"
#include "platform/Network/Network.h"

namespace ferrovel {

namespace fs = std::filesystem;

namespace {

// The one hand-off of the agent's life: set by the first login check that sees a user.
struct Handoff {
    // Guards the fields below once the login checks are running.
    std::mutex mutex;
    std::condition_variable done;
    // Means that a check has claimed the handoff, not that it is finished; exitAt marks the end,
    // and that is what the main thread waits for.
    bool handedOff = false;
    std::optional<std::chrono::steady_clock::time_point> exitAt;
    std::shared_ptr<PreLoginAgentHost> host;  // the running host, once started
};

// Builds and starts the session host, or logs why the agent stays idle; none when it does.
std::shared_ptr<PreLoginAgentHost> startHost(const PreLoginStore& store, const PreLoginLogger& logLines,
                                             const std::shared_ptr<const PreLoginLogger>& logger,
                                             const std::shared_ptr<LoginWindowLiveOutput>& output,
                                             const std::shared_ptr<platform::SystemClock>& clock,
                                             const std::shared_ptr<platform::DispatchQueueFactory>& queues,
                                             std::shared_ptr<platform::Network>& network) {
    // Each missing requirement has its own log line and ends in null: the enrolment, an enrolled
    // peer, the login key, the display output. The caller carries on without a host.
    const auto enrollment = PreLoginEnrollment::load(store, false);
    if (!enrollment) {
        logLines.log("net", PreLoginAgentMain::notEnrolled);
        return nullptr;
    }
    if (enrollment->peers.empty()) {
        logLines.log("net", PreLoginAgentMain::noAllowedPeers);
        return nullptr;
    }
    const auto key = PreLoginKeyVault::load(store);
    if (!key) {
        logLines.log("net", PreLoginAgentMain::noLoginKey);
        return nullptr;
    }
    if (!output) {
        logLines.log("net", PreLoginAgentMain::noDisplay);
        return nullptr;
    }
    // Made only once every requirement is met, and stored in the caller's variable so that run can
    // let it go after the host and the queues have ended.
    network = platform::LiveNetwork::make();
    auto sink = std::make_shared<LoginWindowSink>(output, logger, clock);
    // The pointer method is postMouseEvent, so the cursor follows what is posted.
    auto host = PreLoginAgentHost::make(*enrollment, *key, sink, logger, true,
                                        {queues, clock, network, output->events()});
    // On failure the host is dropped on return. If the key was the cause, no manager exists yet
    // and the destructor's stop has nothing to do.
    try {
        host->start();
    } catch (const std::exception& error) {
        logLines.log("error", std::string("could not start the session host: ") + error.what());
        return nullptr;
    }
    return host;
}

}  // namespace

// --root takes the next argument whatever it is, so --root --log sets the root to "--log" and
// leaves logging alone. A --root at the very end and unknown arguments are ignored.
PreLoginAgentMain::Options PreLoginAgentMain::options(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--root" && i + 1 < arguments.size())
            options.root = fs::path(arguments[++i]);
        else if (arguments[i] == "--log")
            options.log = true;
    }
    return options;
}

int PreLoginAgentMain::run(const std::vector<std::string>& arguments) {
    const Options chosen = options(arguments);
    const PreLoginPaths paths(chosen.root);
    // Below a root of its own the agent reaches that root's system bus for everything, the mDNS
    // daemon too, whose client library reads the bus from the environment. Set before any thread.
    if (paths != PreLoginPaths::system())
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", PreLoginSystem::systemBusAddress(paths).c_str(), 1);
    const auto clock = std::make_shared<platform::SystemClock>();
    const auto logger = std::make_shared<const PreLoginLogger>(
        PreLoginLogger::Role::agent, paths.logDirectory(), PreLoginLogger::standardMaxBytes,
        chosen.log || PreLoginLogger::enabledByDefault, clock);
    logger->log("life", "start");

    const PreLoginStore store(paths, std::make_shared<platform::PosixFileCalls>());
    // Checked before the display, the queues and the host exist, so this early return has nothing
    // to stop or join.
    if (PreLoginDaemonCore::installationOrphaned(store, &PreLoginDaemonCore::isMountPoint)) {
        logger->log("life", "the Ferrovel that installed this agent is gone → removing the agent, its helper "
                            "and its store");
        PreLoginDaemonCore::removeInstallation(paths);
        return 0;
    }

    // The greeter's display, when the hook handed one over.
    std::shared_ptr<LoginWindowLiveOutput> output;
    {
        // getenv returns null when the variable is unset, and a std::string must not be built from
        // null. If opening fails, output stays null: no host starts, but the login watch still
        // runs.
        const char* display = std::getenv("DISPLAY");
        std::string failure;
        output = LoginWindowLiveOutput::open(display ? display : "", PreLoginKeyMethod::postKeyboardEvent,
                                             PreLoginMouseMethod::postMouseEvent,
                                             std::make_shared<IOPMUserActivityDeclarer>(platform::PowerManager::make()),
                                             &failure);
        if (!output)
            logger->log("env", failure);
    }
    const PreLoginSystem system(PreLoginSystem::Sources::forSystem(paths, output ? output->events() : nullptr));
    if (logger->enabled())
        for (const auto& line : system.environmentReport())
            logger->log("env", line);

    try {
        // Milliseconds to seconds with the fraction kept: 1500 becomes 1.5. A failed write is only
        // logged and does not keep the agent from running.
        const double now = static_cast<double>(clock->wallClockMs()) / 1000.0;
        store.write(PreLoginWire::encode(PreLoginAgentState{now}), paths.agentStateFile());
    } catch (const std::exception& error) {
        logger->log("error", std::string("could not record start: ") + error.what());
    }
    logger->log("config", "key=postKeyboardEvent mouse=postMouseEvent selfTest=false");

    const auto queues = std::make_shared<platform::LiveDispatchQueueFactory>(4);
    std::shared_ptr<platform::Network> network;
    Handoff handoff;
    // Set without the mutex, since neither the watch nor the poll exists yet.
    handoff.host = startHost(store, *logger, logger, output, clock, queues, network);

    // Two checks may overlap (the notification's queue and the poll's); the flag lets one through.
    const auto check = [&handoff, &system, logger](const char* source) {
        // With no console user the check leaves the state untouched, and the next notification or
        // poll tries again.
        const auto user = system.consoleUser();
        if (!user)
            return;
        std::shared_ptr<PreLoginAgentHost> host;
        {
            std::lock_guard guard(handoff.mutex);
            if (handoff.handedOff)
                return;
            handoff.handedOff = true;
            // The host is copied out so that handOff, which calls the sink and the manager, runs
            // without the mutex held.
            host = handoff.host;
        }
        logger->log("life", "consoleUser=" + *user + " (via " + source + ") → handing off to the app");
        if (host)
            host->handOff(*user + " logged in");
        {
            // Set only after handOff has returned, so the full delay is left for the peers to
            // receive the message.
            std::lock_guard guard(handoff.mutex);
            handoff.exitAt = std::chrono::steady_clock::now() + exitDelay;
        }
        handoff.done.notify_all();
    };

    // The watch may be null; the poll alone then finds the login, up to one interval later.
    auto watch = SeatWatch::create(PreLoginSystem::systemBusAddress(paths), *queues,
                                   [check] { check("notification"); });
    logger->log("life", watch ? "watching for login (notification + 0.5 s poll)"
                              : "watching for login (0.5 s poll only: no SCDynamicStore notification)");
    const auto pollQueue = queues->makeQueue("prelogin.login-poll");
    // The timer counts in nanoseconds: 0.5 s is 500'000'000.
    const uint64_t interval = static_cast<uint64_t>(std::chrono::nanoseconds(pollInterval).count());
    auto poll = pollQueue->makeTimer(interval, interval, 0, [check] { check("poll"); });

    {
        std::unique_lock wait(handoff.mutex);
        // The predicate covers spurious wake-ups and a login that was handled before this wait
        // began, when the notification would otherwise be missed.
        handoff.done.wait(wait, [&] { return handoff.exitAt.has_value(); });
    }
    // The login watch has done its work; it ends while the peers hear that the session ends.
    poll->cancel();
    if (watch)
        watch->stop();
    // Waits for a fixed point in time, so the time spent ending the watch and the poll is part of
    // the delay, not added to it.
    std::this_thread::sleep_until(*handoff.exitAt);
    logger->log("life", "exit after handoff");

    // Everything else started above ends and is joined before the agent returns.
    std::shared_ptr<PreLoginAgentHost> host;
    {
        std::lock_guard guard(handoff.mutex);
        // Takes the reference out of the shared state, so that the reset below can give up the
        // agent's hold on the host.
        host = std::exchange(handoff.host, nullptr);
    }
    // handOff has already run, so this only ends the manager. It comes before the queues shut down
    // because the manager and the host's timers were built on them.
    if (host)
        host->stop();
    host.reset();
    // Queues go first, then the objects whose callbacks ran on them, and last the network and the
    // display output that the host was using.
    queues->shutDown();
    watch.reset();
    poll.reset();
    network.reset();
    output.reset();
    return 0;
}

}  // namespace ferrovel
