/*
 * Runs the server and the client verbs that steer it through files beside its state file. The
 * serve run starts the server, publishes the state record, then polls the control file, applies
 * what changed and writes the same record back as the acknowledgement. A control verb checks the
 * recorded process, writes a control with the next generation and waits until the acknowledgement
 * reaches it. Mounting uses the port and export path from the state record, while unmounting needs
 * just the mount point.
 */
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeRuns.h"

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "FerrovelDriveLegacySpike/Compound/NFS4CompoundService.h"
#include "FerrovelDriveLegacySpike/Server/LoopbackNFSServer.h"
#include "FerrovelDriveLegacySpike/Tool/ControlledDriveStore.h"

namespace ferrovel {

// Called from a dispatch source's handler or a test while the serve loop reads on its own thread,
// hence the mutex.
void TerminationLatch::raise() {
    std::lock_guard lock(lock_);
    raised_ = true;
}

bool TerminationLatch::isRaised() const {
    std::lock_guard lock(lock_);
    return raised_;
}

namespace LegacySpikeRuns {

namespace {

constexpr uint64_t serveDispatchTimeoutNanos = 30'000'000'000ull;

std::string boolText(bool value) {
    return value ? "true" : "false";
}

std::string controlText(const LegacySpikeControl& c) {
    return "(online=" + boolText(c.online) + " frozen=" + boolText(c.frozen) + ")";
}

void runControl(const std::filesystem::path& statePath, ControlVerb verb, bool online,
                LegacySpikeContext& context) {
    // Comes first so that no control file is written for a server that is gone.
    checkServer(LegacySpikeState::read(statePath));
    const auto controlPath = LegacySpikeFiles::controlURL(statePath);
    const auto acknowledgementPath = LegacySpikeFiles::acknowledgementURL(statePath);
    // The previous control supplies the flag this verb leaves alone and the generation to count on
    // from.
    const LegacySpikeControl control = nextControl(LegacySpikeControl::read(controlPath), verb, online);
    control.write(controlPath);
    const auto deadline = std::chrono::steady_clock::now() + context.timings.acknowledgementTimeout;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw LegacySpikeRuntimeError::controlNotAcknowledged(control.generation);
        // A later generation counts too: if control 5 replaces control 4 before the server polls,
        // the server acknowledges just 5, and the client waiting for 4 must not time out.
        if (const auto acknowledged = LegacySpikeControl::read(acknowledgementPath);
            acknowledged && acknowledged->generation >= control.generation) {
            context.out("control generation " + std::to_string(control.generation) + " applied " +
                        controlText(control));
            return;
        }
        std::this_thread::sleep_for(context.timings.acknowledgementPoll);
    }
}

std::string errorText(const std::exception& e) {
    return e.what();
}

}  // namespace

// The order matters. Pids and start times count from boot, so they mean nothing until the boot
// identifier matches; a live pid then still has to show the recorded start time, or it was reused.
// A process that exits between the last two steps has no start time and is reported as a different
// process.
void checkServer(const LegacySpikeState& state) {
    if (LegacySpikeProcess::bootIdentifier() != state.bootIdentifier)
        throw LegacySpikeRuntimeError::serverIsFromAnotherBoot();
    if (!LegacySpikeProcess::isRunning(state.pid))
        throw LegacySpikeRuntimeError::serverNotRunning(state.pid);
    const auto started = LegacySpikeProcess::startTime(state.pid);
    if (!started || *started != state.startTime)
        throw LegacySpikeRuntimeError::serverIsADifferentProcess(state.pid);
}

// Changes one flag and carries the other over. From generation 7, offline and not frozen, freeze
// gives generation 8, offline and frozen. With no previous control the generation is 1 and the
// other flag takes its default, online or not frozen.
LegacySpikeControl nextControl(const std::optional<LegacySpikeControl>& previous, ControlVerb verb,
                               bool online) {
    LegacySpikeControl next;
    next.generation = previous ? previous->generation + 1 : 1;  // wraps modulo 2^64
    switch (verb) {
        case ControlVerb::setOnline:
            next.online = online;
            next.frozen = previous ? previous->frozen : false;
            break;
        case ControlVerb::freeze:
            next.online = previous ? previous->online : true;
            next.frozen = true;
            break;
        case ControlVerb::thaw:
            next.online = previous ? previous->online : true;
            next.frozen = false;
            break;
    }
    return next;
}

void serve(const std::filesystem::path& statePath, LegacySpikeContext& context) {
    // Shared between the server, which serves from it, and the loop below, which switches it
    // online, offline, frozen or thawed.
    auto store = std::make_shared<ControlledDriveStore>(
        std::make_shared<InMemoryDriveStore>(DriveFixtureSeed::compatibility),
        ControlledDriveStore::defaultFreezeCeiling, std::chrono::nanoseconds::zero(),
        context.timings.freezePoll);
    const Bytes secret = LoopbackNFSServer::makeMountSecret();
    LoopbackNFSServer server(store, secret, std::string(LegacySpikeState::volumeName), true,
                             serveDispatchTimeoutNanos,
                             LoopbackNFSServer::Environment{context.queues, context.sources, context.nowMs});
    // The state record needs the port, which is known only once the server has started.
    const uint16_t port = server.start(std::nullopt).nfs;

    LegacySpikeState state;
    state.pid = static_cast<int32_t>(::getpid());
    state.startTime = LegacySpikeProcess::startTime(state.pid).value_or("unknown");
    state.bootIdentifier = LegacySpikeProcess::bootIdentifier();
    // The secret is kept as hexadecimal text because exportPath places it in a path.
    for (const auto& pair : hexDigitPairs(secret))
        state.exportSecret += pair;
    state.nfsPort = port;
    const auto controlPath = LegacySpikeFiles::controlURL(statePath);
    const auto acknowledgementPath = LegacySpikeFiles::acknowledgementURL(statePath);
    // A control left by an earlier run is never taken for a command to this one.
    LegacySpikeFiles::removeFile(controlPath);
    LegacySpikeFiles::removeFile(acknowledgementPath);
    // Written after the old files are removed: a client may send a control as soon as it can read
    // the state, and a later removal could delete that new command.
    state.write(statePath);
    context.out("serving on 127.0.0.1 port " + std::to_string(port) + "; state " + statePath.string());

    // The sources take the signals over: from here on a stop always runs the steps below.
    std::vector<std::shared_ptr<platform::DispatchSource>> signalSources;
    if (context.catchStopSignals) {
        auto queue = context.queues->makeQueue("com.ferrovel.drive-legacy-spike.signals");
        for (int signal : {SIGTERM, SIGINT}) {
            auto source = context.sources->makeSignalSource(signal, queue);
            // The handler holds its own shared reference to the latch, so it does not depend on
            // the context's lifetime.
            source->setEventHandler([latch = context.latch] { latch->raise(); });
            source->resume();
            signalSources.push_back(std::move(source));
        }
    }

    // nextControl starts at generation 1, so a first command differs from this one and is
    // acknowledged even when it asks for the flags already in force.
    LegacySpikeControl applied{0, true, false};
    for (;;) {
        // The latch is polled, so a stop is noticed after at most about one controlPoll, 200 ms by
        // default, plus the work of the current turn.
        if (context.latch->isRaised()) {
            context.out("stopping");
            break;
        }
        if (const auto control = LegacySpikeControl::read(controlPath); control && *control != applied) {
            // Both flags are set before the acknowledgement is written, so a client that sees its
            // generation knows the store has already been switched.
            store->setOnline(control->online);
            store->setFrozen(control->frozen);
            try {
                control->write(acknowledgementPath);
            } catch (const LegacySpikeRuntimeError&) {
                // The control stays applied; the waiting client times out.
            }
            context.out("applied control generation " + std::to_string(control->generation) + " " +
                        controlText(*control));
            // Recorded even when the acknowledgement failed, so the same control is not applied
            // again on every poll.
            applied = *control;
        }
        std::this_thread::sleep_for(context.timings.controlPoll);
    }

    store->setFrozen(false);  // held operations go on before the server goes away
    server.stop();
    LegacySpikeFiles::removeFile(statePath);
    LegacySpikeFiles::removeFile(controlPath);
    LegacySpikeFiles::removeFile(acknowledgementPath);
    // Cancelled last: a second signal during the steps above merely raises the latch again instead
    // of ending the process midway.
    for (auto& source : signalSources)
        source->cancel();
}

void mount(const std::filesystem::path& statePath, const std::filesystem::path& mountPoint,
           LegacySpikeContext& context) {
    const LegacySpikeState state = LegacySpikeState::read(statePath);
    checkServer(state);
    LegacyMountDriver& driver = context.mountDriver();
    // No stop is ever requested on this source, so its tokens cannot cut the driver calls short.
    std::stop_source never;
    // Comes before isMounted, so that the answer below describes what is there after recovery.
    driver.recoverStaleMount(mountPoint, never.get_token());
    if (driver.isMounted(mountPoint)) {
        context.out("already mounted at " + mountPoint.string());
        return;
    }
    LegacyMountConfiguration configuration;
    configuration.mountPoint = mountPoint;
    configuration.nfsPort = state.nfsPort;
    configuration.exportPath = state.exportPath();
    configuration.hideFromFinder = false;
    driver.mount(configuration, context.timings.mountTimeout, never.get_token());
    context.out("mounted at " + mountPoint.string());
}

// Reads no state file and checks no server, so a mount can be removed after its server has gone.
void unmount(const std::filesystem::path& mountPoint, LegacySpikeContext& context) {
    LegacyMountDriver& driver = context.mountDriver();
    std::stop_source never;
    if (!driver.isMounted(mountPoint)) {
        context.out("nothing is mounted at " + mountPoint.string());
    } else {
        try {
            // The first attempt is not forced. If it throws, the reason is printed and a forced
            // attempt gets a full timeout of its own; a failure of that one leaves this function,
            // and the directory is not touched.
            driver.unmount(mountPoint, false, context.timings.unmountTimeout, never.get_token());
        } catch (const std::exception& e) {
            context.err("ferrovel-drive-legacy-spike: unmount failed (" + errorText(e) + "); forcing");
            driver.unmount(mountPoint, true, context.timings.unmountTimeout, never.get_token());
        }
        context.out("unmounted " + mountPoint.string());
    }
    // Also runs when nothing was mounted, which clears a directory left from before. A failure
    // here is only printed, so the run still succeeds.
    try {
        driver.removeMountPointDirectory(mountPoint);
    } catch (const std::exception& e) {
        context.err("ferrovel-drive-legacy-spike: left " + mountPoint.string() +
                    " in place: " + errorText(e));
    }
}

void setOnline(const std::filesystem::path& state, bool online, LegacySpikeContext& context) {
    runControl(state, ControlVerb::setOnline, online, context);
}

void freeze(const std::filesystem::path& state, LegacySpikeContext& context) {
    // The false is a filler: nextControl reads online for the setOnline verb alone.
    runControl(state, ControlVerb::freeze, false, context);
}

void thaw(const std::filesystem::path& state, LegacySpikeContext& context) {
    runControl(state, ControlVerb::thaw, false, context);
}

}  // namespace LegacySpikeRuns

}  // namespace ferrovel
