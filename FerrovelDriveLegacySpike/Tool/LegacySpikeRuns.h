#pragma once
// The runs of the developer drive command line: serve (the loopback server over a controllable
// store, published through a state file and steered through a control file) and the client runs,
// mount, unmount and the three control verbs, which find that server through its state file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FerrovelDriveLegacySpike/Mount/LegacyMountDriver.h"
#include "FerrovelDriveLegacySpike/Tool/LegacySpikeRecords.h"
#include "platform/Dispatch/DispatchQueue.h"
#include "platform/Dispatch/DispatchSource.h"

namespace ferrovel {

// Raised once by a stop signal, read by the serve loop; never lowered.
class TerminationLatch {
public:
    void raise();
    bool isRaised() const;

private:
    mutable std::mutex lock_;
    bool raised_ = false;
};

struct LegacySpikeTimings {
    std::chrono::nanoseconds controlPoll = std::chrono::milliseconds(200);
    std::chrono::nanoseconds acknowledgementPoll = std::chrono::milliseconds(50);
    std::chrono::nanoseconds acknowledgementTimeout = std::chrono::seconds(10);
    std::chrono::nanoseconds mountTimeout = std::chrono::seconds(45);
    std::chrono::nanoseconds unmountTimeout = std::chrono::seconds(30);
    std::chrono::nanoseconds freezePoll = std::chrono::milliseconds(50);
};

// What the runs are given by the program's composition root (or a test).
struct LegacySpikeContext {
    std::shared_ptr<platform::DispatchQueueFactory> queues;
    std::shared_ptr<platform::DispatchSourceFactory> sources;
    std::function<uint64_t()> nowMs;  // the wall clock, for the server's leases
    // The mount driver of the mount and unmount runs; not called by the others.
    std::function<LegacyMountDriver&()> mountDriver;
    std::function<void(const std::string&)> out;  // one line to standard output
    std::function<void(const std::string&)> err;  // one line to standard error
    LegacySpikeTimings timings;
    // Raised by SIGTERM and SIGINT once the serve run has caught them; a test may raise it itself.
    std::shared_ptr<TerminationLatch> latch = std::make_shared<TerminationLatch>();
    bool catchStopSignals = true;
};

namespace LegacySpikeRuns {
// Runs until the latch is raised; throws when the server cannot start or the state cannot be written.
void serve(const std::filesystem::path& state, LegacySpikeContext& context);
void mount(const std::filesystem::path& state, const std::filesystem::path& mountPoint,
           LegacySpikeContext& context);
void unmount(const std::filesystem::path& mountPoint, LegacySpikeContext& context);
void setOnline(const std::filesystem::path& state, bool online, LegacySpikeContext& context);
void freeze(const std::filesystem::path& state, LegacySpikeContext& context);
void thaw(const std::filesystem::path& state, LegacySpikeContext& context);

// The check that the state's writer is still running as the same process of this boot.
void checkServer(const LegacySpikeState& state);
// The control a control verb writes after the previous one (none when there was no valid file).
enum class ControlVerb : uint8_t { setOnline, freeze, thaw };
LegacySpikeControl nextControl(const std::optional<LegacySpikeControl>& previous, ControlVerb verb,
                               bool online);
}  // namespace LegacySpikeRuns

}  // namespace ferrovel
