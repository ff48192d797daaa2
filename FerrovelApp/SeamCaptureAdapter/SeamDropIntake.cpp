// The drop: every probed representation rebuilt from what the drop carries, then handed to the payload
// vault, inline while the drop waits or afterwards, and the capture answered with what the vault stored.
#include <algorithm>
#include <map>

#include "FerrovelApp/SeamCaptureAdapter/SeamCaptureAdapter.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "platform/Log/Logger.h"

namespace ferrovel {

using Stage = NativeDragGateDiagnosticStage;
using Outcome = NativeDragGateDiagnosticOutcome;
using Category = NativeDragGateDiagnosticCategory;
using Boundary = DragHostAccessProbe::Boundary;
using Kind = AppKitSeamCaptureError::Kind;

// ---- the promise wrapper ----

NativeDragFilePromiseReceiver::NativeDragFilePromiseReceiver(std::shared_ptr<platform::PlatformFilePromise> promise,
                                                             std::shared_ptr<DragHostAccessProbe> hostAccess,
                                                             std::shared_ptr<platform::DispatchQueueFactory> queues,
                                                             std::shared_ptr<platform::Clock> clock)
    : promise_(promise),
      receiver_(std::move(promise), timeoutNanos, std::move(hostAccess),
                std::make_shared<const platform::Logger>(logSubsystem, logCategory), std::move(queues),
                std::move(clock)) {}

// Forwards to the receiver set up in the constructor, which already holds the time-out, the host
// access, the queues and the clock, so a caller passes only what differs from one receive to the
// next.
void NativeDragFilePromiseReceiver::receive(const std::string& destination,
                                            const std::shared_ptr<CancellationToken>& cancel,
                                            FilePromiseReceiveContinuation completion) {
    receiver_.receive(destination, cancel, std::move(completion));
}

// ---- taking the drop ----

namespace {

// The first entry of that type wins. The pointer leads into the item's own bytes and holds only as
// long as the item does; null means the type is absent, while an empty value still gives a
// pointer.
const platform::PasteboardBytes* valueOf(const platform::PasteboardItem& item, const std::string& type) {
    for (const auto& [name, bytes] : item.values)
        if (name == type)
            return &bytes;
    return nullptr;
}

// The item's text for a type, as a string: valid UTF-8, a URL without its line end.
std::optional<Bytes> textOf(const platform::PasteboardItem& item, const std::string& type) {
    const auto* value = valueOf(item, type);
    if (!value)
        return std::nullopt;
    std::string text(value->begin(), value->end());
    // Only URL types lose their line ends: "x:y\r\n" becomes "x:y", while plain text keeps a
    // closing newline as part of its content.
    if (type == "public.url" || type == "public.file-url")
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
    // Checked after the trimming, so a URL value made only of line ends counts as absent too, and
    // the caller goes on to its next fallback type.
    if (text.empty() || !isValidUTF8(std::string_view(text)))
        return std::nullopt;
    return Bytes(text.begin(), text.end());
}

// Stands in for a representation that delivers nothing; reading it throws the vault's
// "unavailable" error.
DragInventoryProvider unavailableProvider() {
    return DragInventoryProvider::placeholder();
}

// The drop's own URLs win outright and are never merged with the legacy list. Without them, the
// first item holding a legacy list decides, even if that list decodes to no paths.
std::vector<std::filesystem::path> dropFiles(const SeamCaptureDrop& drop) {
    if (!drop.fileURLs.empty())
        return drop.fileURLs;
    for (const auto& item : drop.board.items)
        if (const auto* legacy = valueOf(item, legacyFilenamesType))
            return legacyFilenameURLs(Bytes(legacy->begin(), legacy->end()));
    return {};
}

template <typename Index, typename List>
bool validIndex(Index index, const List& list) {
    return index >= 0 && static_cast<size_t>(index) < list.size();
}

}  // namespace

// Where the text of a plain-text representation may come from, in order of preference; for any
// other type the list is empty. This is what fills the plain text that probeRepresentations adds
// beside a URL. The references stay valid because both lists are static.
const std::vector<std::string>& plainTextFallbackTypes(const std::string& uti) {
    static const std::vector<std::string> plainText{"public.utf8-plain-text", "public.plain-text", "public.url",
                                                    "public.file-url"};
    static const std::vector<std::string> none;
    return uti == "public.utf8-plain-text" ? plainText : none;
}

// Pairs the drop with the probe by position: item i uses binding i, whose indices lead into the
// pasteboard items, the files and the receivers. A mismatch throws and the drop fails as a whole,
// except that a bounded value that is gone only marks its own representation unavailable. Promises
// are wrapped here, not received.
DragInventorySnapshot takeSeamDrop(const SeamCaptureDrop& drop, const SeamCaptureProbe& probe,
                                   const SeamCapturePromiseWrapping& wrap) {
    const auto& items = drop.board.items;
    // The bindings are positions, so with another number of items they could lead to the wrong one
    // or past the end.
    if (static_cast<int64_t>(items.size()) != probe.pasteboardItemCount)
        throw AppKitSeamCaptureError(Kind::capturedItemMismatch);
    const auto files = dropFiles(drop);
    const auto& receivers = drop.board.receivers;
    // One wrapper per receiver, made at first use. A receiver that promises three files was probed
    // as three items; they share the wrapper and differ in promiseEntryIndex.
    std::map<int64_t, std::shared_ptr<FilePromiseReceiving>> wrappers;

    DragInventorySnapshot rebuilt = probe.snapshot;
    std::vector<DragCapturedProviderBinding> bindings;
    for (size_t i = 0; i < probe.snapshot.items.size(); ++i) {
        const auto& probed = probe.snapshot.items[i];
        if (i >= probe.bindings.size())
            throw AppKitSeamCaptureError(Kind::capturedItemMismatch);
        const ProbeItemBinding& binding = probe.bindings[i];
        if (!validIndex(binding.pasteboardItemIndex, items))
            throw AppKitSeamCaptureError(Kind::capturedItemMismatch);
        const auto& pasteboardItem = items[static_cast<size_t>(binding.pasteboardItemIndex)];

        std::vector<int64_t> retained;
        // An item without a list of its own keeps every representation. An empty list is
        // different: it keeps none, and the item then fails the check for a live provider.
        if (i < probe.retainedSourceIndices.size()) {
            retained = probe.retainedSourceIndices[i];
        } else {
            for (size_t r = 0; r < probed.representations.size(); ++r)
                retained.push_back(static_cast<int64_t>(r));
        }
        std::optional<std::filesystem::path> draggedFile;
        // An index out of range is no error yet; it becomes one only if a retained representation
        // needs the file. The promise below is treated the same way.
        if (binding.directFileIndex && validIndex(*binding.directFileIndex, files))
            draggedFile = files[static_cast<size_t>(*binding.directFileIndex)];
        std::optional<DragInventoryProvider> promised;
        if (binding.promiseReceiverIndex && validIndex(*binding.promiseReceiverIndex, receivers)) {
            const int64_t index = *binding.promiseReceiverIndex;
            auto& wrapper = wrappers[index];
            if (!wrapper)
                wrapper = wrap(receivers[static_cast<size_t>(index)]);
            // The first field is the receiver's index plus one, so receiver 0 gives 1, and items
            // of the same receiver share the number.
            promised = DragInventoryProvider{DragInventoryProvider::PromisedFile{
                static_cast<uint64_t>(index + 1), binding.promiseEntryIndex, binding.promisedFilename, wrapper}};
        }

        auto& item = rebuilt.items[i];
        // Set once a retained representation has a real provider. An item may lose some of its
        // values and still cross, but with nothing live it fails the whole drop.
        bool live = false;
        for (size_t r = 0; r < probed.representations.size(); ++r) {
            const auto& R = probed.representations[r];
            auto& out = item.representations[r];
            out = R;
            DragInventoryProvider provider = unavailableProvider();
            const bool kept = std::find(retained.begin(), retained.end(), static_cast<int64_t>(r)) != retained.end();
            if (!kept) {
                // Left as probed; not read.
            } else if (R.storage == DragStorageClass::boundedValue) {
                std::optional<Bytes> bytes;
                if (const auto* value = valueOf(pasteboardItem, R.uti))
                    bytes = Bytes(value->begin(), value->end());
                // The fallbacks are tried only when the type itself is absent; a value that is
                // present but empty is taken as it is, with length 0.
                if (!bytes)
                    for (const auto& type : plainTextFallbackTypes(R.uti))
                        if ((bytes = textOf(pasteboardItem, type)))
                            break;
                if (bytes) {
                    // Taken now because the bytes are moved away below.
                    const uint64_t length = bytes->size();
                    out.declaredByteCount = length;
                    // The representation's own name comes first, then the item's, then a made-up
                    // one; the ordinal starts at 1, so the item at index 2 becomes "Ferrovel Item
                    // 3" plus the type's extension if there is one.
                    std::string name = R.suggestedFilename ? *R.suggestedFilename
                                       : probed.suggestedName ? *probed.suggestedName
                                                              : fallbackItemName(static_cast<int64_t>(i) + 1, R.uti);
                    out.safeFileMetadata = DragSafeFileMetadata{std::move(name), R.uti, length};
                    // The provider owns the bytes through the shared pointer, so it can be read
                    // after the drop is gone, and more than once: each read returns a fresh copy.
                    auto shared = std::make_shared<const Bytes>(std::move(*bytes));
                    provider = {DragInventoryProvider::Value{[shared] { return *shared; }}};
                    live = true;
                } else {
                    out.isUnavailable = true;
                }
            } else if (R.storage == DragStorageClass::directFile) {
                // Unlike a missing value, a retained file or promise that cannot be matched ends
                // the drop.
                if (!draggedFile)
                    throw AppKitSeamCaptureError(Kind::missingCapturedRepresentation);
                // The size is the one the probe saw, not a new measurement; it stays empty when
                // the probe had none, as for a folder.
                std::optional<uint64_t> pinned;
                if (binding.directFileIndex && validIndex(*binding.directFileIndex, probe.directFiles))
                    pinned = probe.directFiles[static_cast<size_t>(*binding.directFileIndex)].byteCount;
                provider = {DragInventoryProvider::DirectFile{*draggedFile, pinned}};
                live = true;
            } else {
                if (!promised)
                    throw AppKitSeamCaptureError(Kind::missingCapturedRepresentation);
                provider = *promised;
                live = true;
            }
            // Every representation gets a binding, in item and representation order. Those not
            // retained or without a value carry the placeholder.
            bindings.push_back({static_cast<int64_t>(i), static_cast<int64_t>(r), std::move(provider)});
        }
        if (!live)
            throw AppKitSeamCaptureError(Kind::missingCapturedRepresentation);
        item.suggestedName = probed.suggestedName;
    }
    return DragInventoryCaptureBinder::bind(rebuilt, bindings);
}

// ---- accepting the drop ----

bool AppKitSeamCaptureAdapter::acceptDrop(const DragPasteboardContent& content) {
    return acceptDrop(dropOf(content));
}

// The result tells whether the drop was taken, not whether it was stored: on the inline path it is
// true even if the vault failed, and the error reaches the caller through the continuation.
bool AppKitSeamCaptureAdapter::acceptDrop(const SeamCaptureDrop& drop) {
    emit(Stage::drop, Outcome::started);
    // Without a probe and a waiting continuation there is nothing to rebuild from and no one to
    // answer, so the drop is refused and the adapter's state stays as it was.
    if (!probe_ || !continuation_) {
        emit(Stage::drop, Outcome::failed, Category::sourceDropNotAccepted);
        return false;
    }
    std::optional<DragInventorySnapshot> captured;
    try {
        // Comes before anything reads the drop's content; a throw from here takes the same way out
        // as a failed rebuild.
        parts_.hostAccess->authorize(Boundary::pasteboard);
        if (parts_.promiseDump)
            parts_.promiseDump->traceFilePromiseDump(drop.board, "seam-drop", nativeDragGateTraceCategory);
        auto access = parts_.hostAccess;
        auto queues = parts_.directFiles.await.queues;
        auto clock = parts_.directFiles.await.clock;
        // The callback is called only inside takeSeamDrop, so it may capture by reference; each
        // receiver takes its own shared ownership of the access, the queues and the clock.
        captured = takeSeamDrop(drop, *probe_, [&](std::shared_ptr<platform::PlatformFilePromise> promise) {
            return std::make_shared<NativeDragFilePromiseReceiver>(std::move(promise), access, queues, clock);
        });
    } catch (...) {
        const auto error = std::current_exception();
        emit(Stage::drop, Outcome::failed, Category::sourceDropNotAccepted);
        tearDown();
        // The continuation is taken and the probe cleared before resume, so whatever runs in
        // answer does not meet the state of the failed drop.
        auto continuation = takeContinuation();
        probe_.reset();
        resume(std::move(continuation), {}, error);
        return false;
    }
    // Both values are read now because either path resets probe_ before it is done.
    const bool inlinePath = probe_->requiresPromiseReadiness;
    postDropSessionID_ = probe_->sessionID;
    emit(Stage::drop, Outcome::succeeded);
    emit(Stage::vault, Outcome::started);
    DebugTrace::log(nativeDragGateTraceCategory, [&] {
        return std::string("vault path=") + (inlinePath ? "inline" : "deferred") +
               " requiresPromiseReadiness=" + (inlinePath ? "true" : "false");
    });
    if (inlinePath) {
        storeInline(*captured);
        return true;
    }
    tearDown();
    probe_.reset();
    auto token = CancellationToken::make();
    // Must be set before the capture starts, because the callback compares this token to tell
    // whether its capture is still the current one.
    postDropCapture_ = token;
    // The running capture does not keep the adapter alive. If the adapter is gone by then, the
    // callback does nothing.
    std::weak_ptr<AppKitSeamCaptureAdapter> weak = weak_from_this();
    auto vault = parts_.vault;
    vault->capture(std::move(*captured), token, parts_.directFiles.await.queues->mainQueue(),
                   [weak, token](DragManifest manifest, std::exception_ptr error) {
                       auto self = weak.lock();
                       if (!self)
                           return;
                       // A capture cancelled meanwhile still reports how the vault ended.
                       if (self->postDropCapture_ == token) {
                           // Cleared before the continuation runs, so that a capture started in
                           // answer does not have its own token wiped afterwards.
                           self->postDropCapture_.reset();
                           self->postDropSessionID_.reset();
                           self->finishDeferredCapture(std::move(manifest), error);
                       } else if (error) {
                           // A capture that is no longer current only reports its stage; it
                           // neither clears the newer token nor touches the continuation.
                           self->emit(Stage::vault, Outcome::failed, Category::vaultCaptureFailed);
                       } else {
                           self->emit(Stage::vault, Outcome::succeeded);
                       }
                   });
    return true;
}

// Runs on the main queue, where the vault's answer was asked for. The vault stage is reported
// before resume, so the trace shows the outcome ahead of anything the caller does with it.
void AppKitSeamCaptureAdapter::finishDeferredCapture(DragManifest manifest, std::exception_ptr error) {
    auto continuation = takeContinuation();
    if (error)
        emit(Stage::vault, Outcome::failed, Category::vaultCaptureFailed);
    else
        emit(Stage::vault, Outcome::succeeded);
    resume(std::move(continuation), std::move(manifest), error);
}

// Makes the vault's asynchronous capture synchronous: the completion fills a box and this thread
// spins until the box is full or the time is up. Either way the code after the try block cleans up
// and answers the continuation once.
void AppKitSeamCaptureAdapter::storeInline(const DragInventorySnapshot& captured) {
    // Stopped first, so that the drop's deadline cannot run out while this wait, which has its own
    // time limit, is under way.
    if (dropDeadline_)
        dropDeadline_->cancel();
    dropDeadline_.reset();
    using Box = SeamCaptureAwaitBox<DragManifest>;
    // Shared with the completion, so an answer that comes after the time-out still has a live box
    // to land in.
    auto box = std::make_shared<Box>();
    auto token = CancellationToken::make();
    const auto& await = parts_.directFiles.await;
    // The completion gets a queue of its own. On the main queue it would depend on the very thread
    // that is waiting for it.
    parts_.vault->capture(captured, token, await.queues->makeQueue(seamCaptureAwaitQueueLabel),
                          [box](DragManifest manifest, std::exception_ptr error) {
                              if (error)
                                  box->finish(error);
                              else
                                  box->finish(std::move(manifest));
                          });
    std::exception_ptr error;
    DragManifest manifest;
    try {
        if (!seamcaptureawait::spin(await, inlineCaptureTimeoutNanos,
                                    [&](uint64_t slice) { return box->waitFinished(slice); })) {
            // Cancels before the time-out is reported, so the vault learns that nobody waits for
            // the capture any longer.
            token->cancel();
            seamcaptureawait::timedOut(inlineCaptureTimeoutNanos);
        }
        auto outcome = box->takeOutcome();
        if (auto* failed = std::get_if<std::exception_ptr>(&outcome))
            error = *failed;
        else
            manifest = std::get<DragManifest>(std::move(outcome));
    } catch (...) {
        error = std::current_exception();
    }
    // Here the tear-down comes after the vault's answer or the time-out, whereas the deferred path
    // tears down before its capture starts.
    tearDown();
    probe_.reset();
    postDropSessionID_.reset();
    auto continuation = takeContinuation();
    if (error)
        emit(Stage::vault, Outcome::failed, Category::vaultCaptureFailed);
    else
        emit(Stage::vault, Outcome::succeeded);
    resume(std::move(continuation), std::move(manifest), error);
}

}  // namespace ferrovel
