// ferrovel-drive-legacy-spike: the developer drive command line. This is its composition root: the
// live environment, one sweep lock and one mount driver are made here and outlive every run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"
#include "FerrovelDriveLegacySpike/Mount/SubprocessRunner.h"
#include "FerrovelDriveLegacySpike/Mount/SystemMountTable.h"
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeCommand.h"
#include "platform/Dispatch/DispatchSource.h"
#include "platform/Environment/Environment.h"
#include "platform/Network/DnsSd.h"

// SIGPIPE is ignored before anything else, so that a write to a closed pipe or socket returns an
// error instead of ending the process.
int main(int argc, char** argv) {
    using namespace ferrovel;
    ::signal(SIGPIPE, SIG_IGN);
    // Line buffering shows each line as it is finished even when stdout is a pipe or a file; it
    // has to be set before the first output on the stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    platform::LiveEnvironmentOptions options;
    options.directory = std::make_shared<platform::InProcessServiceDirectory>();  // nothing is advertised
    platform::Environment environment = platform::makeLiveEnvironment(options);
    auto sources = std::make_shared<platform::LiveDispatchSourceFactory>();
    const StandardErrorStream standardError;
    auto sweepLock = std::make_shared<FerrovelMountSweepLock>(
        std::nullopt, [standardError](const std::string& message) { standardError.write(message + "\n"); });
    std::optional<LegacyMountDriver> driver;

    LegacySpikeContext context;
    context.queues = environment.queues;
    context.sources = sources;
    context.nowMs = [clock = environment.clock] { return clock->wallClockMs(); };
    // Builds the driver on the first call and returns that same one afterwards, so a command that
    // never asks for it never constructs it. The capture is by reference: the function is valid
    // only while main's locals live.
    context.mountDriver = [&]() -> LegacyMountDriver& {
        if (!driver)
            driver.emplace(std::make_shared<SubprocessRunner>(environment.processes),
                           std::make_shared<SystemMountTable>(),
                           std::vector<std::filesystem::path>{LegacySpikeFiles::homeDirectory()},
                           LegacyMountDriver::responsivenessProbeTimeout,
                           LegacyMountDriver::defaultRecoveryUnmountTimeout, sweepLock,
                           LegacyMountDriver::standardErrorLog());
        return *driver;
    };
    context.out = [](const std::string& line) { std::fputs((line + "\n").c_str(), stdout); };
    context.err = [standardError](const std::string& line) { standardError.write(line + "\n"); };

    const int status = LegacySpikeCommand::main(std::vector<std::string>(argv, argv + argc), context);
    // Output is flushed before teardown begins. The driver is then destroyed, if one was made,
    // while the sources, environment and sweep lock still exist; only after that are the sources
    // shut down. The status was fixed beforehand, so teardown does not change it.
    std::fflush(stdout);
    driver.reset();
    sources->shutDown();
    return status;
}
