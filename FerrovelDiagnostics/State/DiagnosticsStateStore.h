#pragma once
// What the diagnostics coordinator keeps across a relaunch, in one private file of the diagnostics
// folder, "coordinatorState.json": the crash report file names already handled and the consented
// reports waiting to be sent again. Written whole and atomically, read back bounded; a file that is
// missing, too large or malformed reads as an empty state.
//
// Its JSON form: one object with exactly the keys "processed" (an array of file names, order not
// significant) and "queue" (an array of queued reports), both required, written by the report coding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelDiagnostics/Coordinator/DiagnosticsCoordinator.h"
#include "FerrovelDiagnostics/Queue/ReportQueuePolicy.h"
#include "FerrovelDiagnostics/Sources/CrashReportScanner.h"
#include "FerrovelDiagnostics/Sources/DiagnosticReportsSource.h"
#include "platform/Dispatch/DispatchQueue.h"

namespace ferrovel {

namespace DiagnosticsStateStore {

constexpr std::string_view stateFileName = "coordinatorState.json";
constexpr int64_t maxStateFileBytes = 4'194'304;
constexpr size_t maxProcessedNames = 500;
constexpr size_t maxQueuedReports = 3;

struct State {
    std::set<std::string> processed;
    std::vector<QueuedReport> queue;
    bool operator==(const State&) const = default;
};

// The diagnostics folder: "Diagnostics" in the application's data folder ($XDG_DATA_HOME/ferrovel),
// which is made when missing; the "Diagnostics" folder itself is not made here. None when the
// application's folder cannot be made or is not private to this user.
std::optional<std::filesystem::path> defaultDirectory();

// At most 500 of the handled names. A handled name whose report is still in the spool must stay, or
// that report would be offered again: those come first, newest file first, then the others by name,
// newest first (a report's name carries its date).
std::set<std::string> keptProcessedNames(const std::set<std::string>& processed, const ReportListing& spool);

// The state in the folder, or an empty one; at most 500 names (kept as above against the spool's
// listing) and the first 3 queued reports. Never throws.
State load(const std::filesystem::path& folder, const ReportListing& spool);
// Replaces the state file with the given state (at most 500 names, kept as above): the folder made
// private, the file written atomically and made private. On any failure the old file stays. Never
// throws.
void save(const std::set<std::string>& processed, const std::vector<QueuedReport>& queue,
          const std::filesystem::path& folder, const ReportListing& spool);

}  // namespace DiagnosticsStateStore

// The state file's loads and saves, one at a time on the state queue, away from the caller and from
// the coordinator. The folder is resolved afresh for every load and save; the spool is listed there
// too, to choose which handled names to keep.
class DiagnosticsStateIO : public std::enable_shared_from_this<DiagnosticsStateIO> {
public:
    template <typename... T>
    using Completion = DiagnosticsCoordinator::Completion<T...>;
    // The diagnostics folder, or none when there is none to use (nothing is then read or written).
    using FolderResolver = std::function<std::optional<std::filesystem::path>()>;

    static constexpr std::string_view queueLabel = "app.ferrovel.diagnostics.stateio";

    static std::shared_ptr<DiagnosticsStateIO> make(platform::DispatchQueueFactory& queues,
                                                    FolderResolver folder, DiagnosticReportsSource spool);
    DiagnosticsStateIO(const DiagnosticsStateIO&) = delete;
    DiagnosticsStateIO& operator=(const DiagnosticsStateIO&) = delete;

    // Reads the stored state.
    void loadState(Completion<DiagnosticsStateStore::State> done);
    // Writes the state; done runs once the file is written or the write has failed.
    void saveState(std::set<std::string> processed, std::vector<QueuedReport> queue, Completion<> done);
    // Asks the coordinator for its handled names and then its queue, and saves both.
    void persistCoordinatorState(const std::shared_ptr<DiagnosticsCoordinator>& coordinator,
                                 Completion<> done);

private:
    DiagnosticsStateIO(platform::DispatchQueueFactory& queues, FolderResolver folder,
                       DiagnosticReportsSource spool);

    const std::shared_ptr<platform::DispatchQueue> queue_;
    const FolderResolver folder_;
    const DiagnosticReportsSource spool_;
};

}  // namespace ferrovel
