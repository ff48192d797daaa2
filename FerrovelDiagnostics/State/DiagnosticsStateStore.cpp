/*
 * Turns the handled report names and the waiting reports into one JSON file and back, and runs
 * that work on a single queue. A load reads bounded bytes, decodes them and trims both lists; a
 * save trims the names, encodes everything, prepares the folder and then replaces the file. Both
 * directions choose the names with the same function, against the spool as it is listed at that
 * moment. The queued jobs hold the I/O object alive, and completions are delivered whether or not
 * there was a folder to use.
 */
#include "FerrovelDiagnostics/State/DiagnosticsStateStore.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "FerrovelDiagnostics/Envelope/ReportCoding.h"
#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"
#include "FerrovelDiagnostics/State/PrivateFiles.h"
#include "platform/Foundation/AtomicFile.h"
#include "platform/Foundation/PrivateFolder.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

namespace DiagnosticsStateStore {

namespace {

using nlohmann::json;

const platform::Logger& stateLog() {
    static const platform::Logger log("app.ferrovel.diagnostics", "state");
    return log;
}

// Throws ReportCodingError or nlohmann's errors for anything but the state's form.
State decodeState(const std::string& bytes) {
    const json document = ReportCoding::read(bytes);
    if (!document.is_object() || !document.contains("processed") || !document.contains("queue"))
        throw ReportCodingError(ReportCodingError::Kind::missingKey, "processed", "not a state document");
    const json& processed = document.at("processed");
    const json& queue = document.at("queue");
    if (!processed.is_array() || !queue.is_array())
        throw ReportCodingError(ReportCodingError::Kind::typeMismatch, "queue", "expected arrays");
    State state;
    for (const json& name : processed) {
        if (!name.is_string())
            throw ReportCodingError(ReportCodingError::Kind::typeMismatch, "processed", "expected strings");
        state.processed.insert(name.get<std::string>());
    }
    // An item that does not decode throws, which gives up the whole document, the names already
    // read included; load then starts from an empty state.
    for (const json& item : queue)
        state.queue.push_back(item.get<QueuedReport>());
    return state;
}

}  // namespace

std::optional<std::filesystem::path> defaultDirectory() {
    try {
        return platform::PrivateFolder::applicationSupportFolder().path() / "Diagnostics";
    } catch (const std::exception& error) {
        stateLog().error("no diagnostics folder: {}", platform::priv(std::string(error.what())));
        return std::nullopt;
    }
}

std::set<std::string> keptProcessedNames(const std::set<std::string>& processed, const ReportListing& spool) {
    // Up to the limit nothing is dropped, and the spool's listing plays no part.
    if (processed.size() <= maxProcessedNames)
        return processed;
    std::map<std::string, ReportDate> inSpool;
    for (const auto& entry : spool)
        inSpool.emplace(entry.fileName, entry.modified);
    std::vector<std::pair<ReportDate, std::string>> present;
    std::vector<std::string> gone;
    for (const auto& name : processed) {
        if (const auto found = inSpool.find(name); found != inSpool.end())
            present.emplace_back(found->second, name);
        else
            gone.push_back(name);
    }
    // The newest file comes first, and equal dates are settled by the greater name. Names are
    // unique here, so the order is total and the same input keeps the same names.
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    // Names still in the spool are taken first and may fill the limit alone. With 501 handled
    // names, 200 of them in the spool, those 200 stay, 300 of the 301 others follow, and the
    // lowest of the others by name is dropped.
    std::set<std::string> kept;
    for (const auto& [modified, name] : present) {
        if (kept.size() == maxProcessedNames)
            return kept;
        kept.insert(name);
    }
    // The set holds them in ascending order: walking back gives the newest names first.
    for (auto it = gone.rbegin(); it != gone.rend() && kept.size() < maxProcessedNames; ++it)
        kept.insert(*it);
    return kept;
}

State load(const std::filesystem::path& folder, const ReportListing& spool) {
    const auto bytes = BoundedFileReader::data(folder / stateFileName, maxStateFileBytes);
    if (!bytes)
        return {};
    State state;
    try {
        state = decodeState(*bytes);
    } catch (const std::exception&) {
        return {};
    }
    state.processed = keptProcessedNames(state.processed, spool);
    // Entries are cut from the tail, so the first ones keep their places. Without the size test,
    // resize would pad a shorter queue with default-made reports.
    if (state.queue.size() > maxQueuedReports)
        state.queue.resize(maxQueuedReports);
    return state;
}

void save(const std::set<std::string>& processed, const std::vector<QueuedReport>& queue,
          const std::filesystem::path& folder, const ReportListing& spool) {
    // The bytes are complete before the disk is touched, so a failure to encode leaves the folder
    // and the old file as they were.
    std::string bytes;
    try {
        json names = json::array();
        for (const auto& name : keptProcessedNames(processed, spool))
            names.push_back(name);
        // The queue is written at the length given, in order; the cut to maxQueuedReports is made
        // by load.
        json items = json::array();
        for (const auto& item : queue)
            items.push_back(item);
        bytes = ReportCoding::write(json{{"processed", std::move(names)}, {"queue", std::move(items)}});
    } catch (const std::exception& error) {
        stateLog().error("diagnostics state not saved: {}", error.what());
        return;
    }
    // defaultDirectory only names this folder, so it has to be made before a file can be written
    // into it.
    preparePrivateDirectory(folder);
    const auto file = folder / stateFileName;
    try {
        platform::writeFileAtomically(file, std::string_view(bytes), 0600);
    } catch (const platform::FileError& error) {
        stateLog().error("diagnostics state not saved: {}", platform::priv(std::string(error.what())));
        return;
    }
    restrictToOwner(file);
}

}  // namespace DiagnosticsStateStore

// The constructor is private, which rules out std::make_shared. The object has to be owned by a
// shared_ptr from the start, because its methods call shared_from_this.
std::shared_ptr<DiagnosticsStateIO> DiagnosticsStateIO::make(platform::DispatchQueueFactory& queues,
                                                             FolderResolver folder,
                                                             DiagnosticReportsSource spool) {
    return std::shared_ptr<DiagnosticsStateIO>(
        new DiagnosticsStateIO(queues, std::move(folder), std::move(spool)));
}

DiagnosticsStateIO::DiagnosticsStateIO(platform::DispatchQueueFactory& queues, FolderResolver folder,
                                       DiagnosticReportsSource spool)
    : queue_(queues.makeQueue(std::string(queueLabel))),
      folder_(std::move(folder)),
      spool_(std::move(spool)) {}

void DiagnosticsStateIO::loadState(Completion<DiagnosticsStateStore::State> done) {
    queue_->async([self = shared_from_this(), done = std::move(done)] {
        DiagnosticsStateStore::State state;
        // Without a folder the spool is not listed either, and the caller gets the same empty
        // state as for a missing file.
        if (const auto folder = self->folder_())
            state = DiagnosticsStateStore::load(*folder, self->spool_.listing());
        done.deliver(std::move(state));
    });
}

void DiagnosticsStateIO::saveState(std::set<std::string> processed, std::vector<QueuedReport> queue,
                                   Completion<> done) {
    queue_->async([self = shared_from_this(), processed = std::move(processed), queue = std::move(queue),
                   done = std::move(done)] {
        if (const auto folder = self->folder_())
            DiagnosticsStateStore::save(processed, queue, *folder, self->spool_.listing());
        // The completion carries no result: it is delivered alike after a write, after a failed
        // write and when there is no folder.
        done.deliver();
    });
}

void DiagnosticsStateIO::persistCoordinatorState(const std::shared_ptr<DiagnosticsCoordinator>& coordinator,
                                                 Completion<> done) {
    auto self = shared_from_this();
    // Both answers are directed to the state queue, and the second question is asked only once the
    // names have arrived. The lambdas hold this object and the coordinator until then. saveState
    // adds the write as a further job on the queue instead of writing inside the answer.
    coordinator->processedFileNames(
        {queue_, [self, coordinator, done = std::move(done)](std::set<std::string> processed) {
             coordinator->queueSnapshot({self->queue_, [self, processed = std::move(processed),
                                                        done](std::vector<QueuedReport> queue) {
                                             self->saveState(processed, std::move(queue), done);
                                         }});
         }});
}

}  // namespace ferrovel
