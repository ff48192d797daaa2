// The probe: what the drag pasteboard offers when the drag reaches the seam, read into the manifest
// that crosses ahead of the capture.
#include <algorithm>

#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;
using Boundary = DragHostAccessProbe::Boundary;

namespace {

// Gives the first value whose type name matches exactly. A type present with no bytes yields empty
// Bytes, which differs from nullopt for a missing type.
std::optional<Bytes> itemValue(const platform::PasteboardItem& item, const std::string& type) {
    for (const auto& [name, bytes] : item.values)
        if (name == type)
            return Bytes(bytes.begin(), bytes.end());
    return std::nullopt;
}

// The dragged files: the board's file URLs, else its legacy list of file names.
std::vector<std::filesystem::path> draggedFiles(const SeamCaptureDrop& drop) {
    if (!drop.fileURLs.empty())
        return drop.fileURLs;
    for (const auto& item : drop.board.items)
        if (auto legacy = itemValue(item, legacyFilenamesType))
            return legacyFilenameURLs(legacy);
    return {};
}

// Only traces. Files and URLs pair up by index, and the loop stops at the shorter list.
void traceUnreadable(const std::vector<std::filesystem::path>& urls, const std::vector<DragProbedDirectFile>& files) {
    for (size_t i = 0; i < files.size() && i < urls.size(); ++i) {
        const auto& file = files[i];
        if (file.availability == DragDirectFileAvailability::downloading)
            DebugTrace::log(nativeDragGateTraceCategory, [&] {
                return "direct file still in iCloud index=" + std::to_string(i) + " path=" + urls[i].string() +
                       " bytes=" + (file.byteCount ? std::to_string(*file.byteCount) : std::string("unknown")) +
                       " — download requested; the transfer waits for it";
            });
        else if (file.availability == DragDirectFileAvailability::unreadable)
            DebugTrace::log(nativeDragGateTraceCategory, [&] {
                return "direct file unreadable index=" + std::to_string(i) + " path=" + urls[i].string() +
                       " — dropping that flavour so the item's other bytes can still cross";
            });
    }
}

// Whether some item's available flavours hold neither a value nor a dragged file, but a promise.
bool needsPromiseReadiness(const DragInventorySnapshot& snapshot) {
    // One such item is enough. An item with text and a promise does not count, but if its text is
    // unavailable only the promise is left and the result is true, which gives the capture its
    // longer entry wait.
    for (const auto& item : snapshot.items) {
        bool value = false, direct = false, promised = false;
        for (const auto& r : item.representations) {
            if (r.isUnavailable)
                continue;
            value |= r.storage == DragStorageClass::boundedValue;
            direct |= r.storage == DragStorageClass::directFile;
            promised |= r.storage == DragStorageClass::promisedFile;
        }
        if (!value && !direct && promised)
            return true;
    }
    return false;
}

}  // namespace

// Without a diagnostics sink the same event goes to the debug trace instead.
void AppKitSeamCaptureAdapter::emit(Stage stage, Outcome outcome, Category category) {
    if (parts_.diagnostics)
        emitNativeDragGateEvent(*parts_.diagnostics, {stage, outcome, category});
    else
        DebugTrace::log(nativeDragGateTraceCategory, [&] { return gateDiagnosticLine({stage, outcome, category}); });
}

SeamCaptureDrop AppKitSeamCaptureAdapter::dropOf(const DragPasteboardContent& content) const {
    // The count is the pasteboard's current one, not one saved with the content; it is 0 when
    // there is no pasteboard to ask.
    const int64_t changeCount = parts_.dragPasteboard ? parts_.dragPasteboard->changeCount() : 0;
    return {content.board(changeCount), content.fileURLs()};
}

// Reads again only while nothing came back, attempts remain, the selection still has an owner and
// the count has not moved. Three empty reads that each use their full 250 ms take about 750 ms;
// the third result is returned even if empty.
SeamCaptureDrop SystemSeamCaptureDragPasteboard::read() {
    for (int attempt = 1;; ++attempt) {
        // Taken before the read, so a drag that changes during it shows as a different count
        // afterwards and is not retried as the same one.
        const int64_t changeCount = selection_->changeCount();
        const auto content = DragPasteboardContent::read(*selection_, readTimeoutNanos);
        const bool again = content.forms.empty() && attempt < readAttempts && selection_->owned() &&
                           selection_->changeCount() == changeCount;
        if (!again)
            return {content.board(changeCount), content.fileURLs()};
        DebugTrace::log(nativeDragGateTraceCategory, [&] {
            return "drag pasteboard read " + std::to_string(attempt) + " got nothing from its owner; read again";
        });
    }
}

// Builds the whole result in a local and stores it in probe_ only at the end, so a throw at an
// earlier step leaves the previous probe usable. The manifest it returns is the stored one, which
// later captures are checked against by session and generation.
DragManifest AppKitSeamCaptureAdapter::probe(const DragSessionID& sessionID, uint64_t generation,
                                             const MachineID& sourceMachineID) {
    emit(Stage::probe, Outcome::started);
    try {
        parts_.hostAccess->authorize(Boundary::pasteboard);
        const SeamCaptureDrop drag = parts_.dragPasteboard->read();
        if (parts_.promiseDump)
            parts_.promiseDump->traceFilePromiseDump(drag.board, "seam-probe", nativeDragGateTraceCategory);

        SeamCaptureProbe next;
        next.sessionID = sessionID;
        next.generation = generation;
        next.sourceMachineID = sourceMachineID;
        next.fileURLs = draggedFiles(drag);
        // File access is authorised only when files are dragged, so a drag of text alone never
        // asks for it.
        if (!next.fileURLs.empty()) {
            parts_.hostAccess->authorize(Boundary::filesystem);
            next.directFiles = probeDirectFiles(parts_.directFiles, next.fileURLs);
            traceUnreadable(next.fileURLs, next.directFiles);
        }
        std::vector<std::vector<std::string>> fileTypes, fileNames;
        // A null promise still adds an empty entry to both lists, which keeps their indices in
        // step with the board's receivers.
        for (const auto& promise : drag.board.receivers) {
            fileTypes.push_back(promise ? promise->fileTypes() : std::vector<std::string>{});
            fileNames.push_back(promise ? promise->fileNames() : std::vector<std::string>{});
        }
        auto inventory = readDragInventory(sessionID, generation, sourceMachineID, drag.board.items, next.fileURLs,
                                           next.directFiles, fileTypes, fileNames);
        // This and normalized() read the snapshot, so both must come before it is moved into the
        // probe below.
        next.requiresPromiseReadiness = needsPromiseReadiness(inventory.snapshot);
        auto normalized = inventory.snapshot.normalized();
        next.snapshot = std::move(inventory.snapshot);
        next.bindings = std::move(inventory.bindings);
        // Counts the board's items as read, before normalisation; retainedSourceIndices comes from
        // the normalised form.
        next.pasteboardItemCount = static_cast<int64_t>(drag.board.items.size());
        next.retainedSourceIndices = std::move(normalized.retainedSourceIndices);
        next.manifest = std::move(normalized.manifest);
        // Types are gathered item by item with repeats kept, so two items offering the same type
        // list it twice. capture passes this list to the panel it makes.
        for (const auto& item : drag.board.items)
            for (auto& type : pasteboardItemTypes(item))
                next.advertisedTypes.push_back(std::move(type));
        probe_ = std::move(next);
    } catch (...) {
        // The inner rethrow only finds out the error's type for the trace. Its empty catch-all
        // keeps other errors from escaping before the failure is emitted.
        try {
            throw;
        } catch (const AppKitSeamCaptureError& error) {
            if (error.kind() == AppKitSeamCaptureError::Kind::promiseUnmaterializable)
                DebugTrace::log("drag-handoff", [] { return "probe rejected reason=promise-unmaterializable"; });
        } catch (...) {
        }
        emit(Stage::probe, Outcome::failed, Category::probeRejected);
        // The inner handlers have finished, so this rethrows the original exception with its type
        // intact.
        throw;
    }
    emit(Stage::probe, Outcome::succeeded);
    return probe_->manifest;
}

}  // namespace ferrovel
