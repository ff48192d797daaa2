// Capture: the one operation that fills the vault from the drop of a local drag. It runs on the vault's
// queue as a chain of steps, one representation after another; every step that waits (a value being
// read, a file being hashed, a file promise being received) resumes on the vault's queue and first
// checks that the capture was neither cancelled nor ended meanwhile.
#include <map>
#include <utility>

#include "FerrovelApp/DragPayloadVault/DragPayloadVault.h"
#include "FerrovelApp/SeamCaptureRuntime/DragInventoryNormalization.h"
#include "FerrovelCore/Support/PathSanitizer.h"

namespace ferrovel {

namespace fs = std::filesystem;
using Boundary = DragHostAccessProbe::Boundary;
using Kind = DragPayloadVaultError::Kind;

namespace {

constexpr uint64_t valueLimit = static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueRepresentationBytes);
constexpr uint64_t sessionValueLimit = static_cast<uint64_t>(DragHandoffLimits::maximumOpaqueSessionBytes);
// Inside a representation's folder: where the files of its file promise are received, apart from the
// archive that may be written beside them.
constexpr const char* receivedFolderName = "received";

// A name the drag source suggests for a value file: exactly one path component of at most 255 bytes,
// so that joined to the representation's folder it names a file in that folder and nowhere else.
bool isStagingFileName(const std::string& name) {
    try {
        const auto parts = PathSanitizer::sanitizedRelative(
            name, static_cast<int64_t>(PathSanitizer::maxComponentBytes), 1, 1);
        return parts.size() == 1 && parts.front() == name;
    } catch (const PathSanitizeError&) {
        return false;
    }
}

// The folder a file lies in, for a path written with or without a trailing separator.
fs::path containingFolder(const fs::path& url) {
    const fs::path entry = url.has_filename() ? url : url.parent_path();
    return entry.parent_path();
}

}  // namespace

std::string SystemDragPayloadVault::representationFolderName(uint32_t itemID,
                                                             DragRepresentationID representationID) {
    return "item-" + std::to_string(itemID) + "-representation-" + std::to_string(representationID.rawValue);
}

class SystemDragPayloadVault::CaptureRun : public std::enable_shared_from_this<CaptureRun> {
public:
    CaptureRun(std::weak_ptr<SystemDragPayloadVault> vault, DragInventorySnapshot snapshot,
               std::shared_ptr<CancellationToken> cancel, std::shared_ptr<platform::DispatchQueue> reply,
               DragStoreCompletion<DragManifest> completion)
        : weakVault_(std::move(vault)),
          snapshot_(std::move(snapshot)),
          cancel_(cancel ? std::move(cancel) : CancellationToken::make()),
          reply_(std::move(reply)),
          completion_(std::move(completion)) {}

    // On the vault's queue: normalizes, claims the session ID and takes the first representation.
    void start();

private:
    using Provider = DragInventoryProvider;

    // Runs one step with the vault at hand; whatever it throws abandons the capture.
    template <typename Body>
    void guarded(Body&& body);
    // The next representation in manifest order, or the install after the last.
    void next();
    void takeValue(const Provider::Value& value);
    void keepValue(Bytes bytes, Bytes digest);
    void takeDirectFile(const Provider::DirectFile& file);
    void takePromisedFile(const Provider::PromisedFile& promise);
    void promiseReceived(const Provider::PromisedFile& promise, const std::vector<std::string>& paths);
    void takeReceivedFile(const Provider::PromisedFile& promise, const std::vector<fs::path>& files);
    // Zips a folder into the representation's own folder; the archive's path.
    fs::path archive(const fs::path& folder);
    // Hashes the target off the vault's queue, then stores it as the representation's payload.
    void measure(fs::path target, std::optional<uint64_t> limit, bool promised);
    void store(StoredPayload payload);
    void install();
    void recordOrigins(const DragManifest& manifest);
    // The representation's own subfolder of the session's staging folder, made on first use.
    fs::path representationFolder();
    void checkCancellation() const;
    void checkPhase() const;
    void abandon(std::exception_ptr error);
    void finish(DragManifest manifest, std::exception_ptr error);

    const DragManifestItem& item() const { return inventory_.manifest.items[item_]; }
    const DragRepresentationDescriptor& descriptor() const { return item().representations[representation_]; }
    DragRepresentationKey key() const { return {sessionID_, item().itemID, descriptor().id}; }

    const std::weak_ptr<SystemDragPayloadVault> weakVault_;
    SystemDragPayloadVault* vault_ = nullptr;  // set while a step runs on the vault's queue
    DragInventorySnapshot snapshot_;
    const std::shared_ptr<CancellationToken> cancel_;
    const std::shared_ptr<platform::DispatchQueue> reply_;
    DragStoreCompletion<DragManifest> completion_;
    bool finished_ = false;

    DragNormalizedInventory inventory_;
    DragSessionID sessionID_;
    uint64_t generation_ = 0;
    size_t item_ = 0;
    size_t representation_ = 0;
    std::optional<fs::path> representationFolder_;  // of the representation being taken
    Payloads payloads_;
    uint64_t valueTotal_ = 0;                             // bounded values kept in memory so far
    std::map<uint64_t, std::vector<fs::path>> received_;  // promise identity to its received files
    std::vector<std::pair<uint32_t, fs::path>> origins_;  // item ID and the dragged file, in order
};

void SystemDragPayloadVault::capture(DragInventorySnapshot snapshot,
                                     std::shared_ptr<CancellationToken> cancel,
                                     std::shared_ptr<platform::DispatchQueue> reply,
                                     DragStoreCompletion<DragManifest> completion) {
    auto run = std::make_shared<CaptureRun>(weak_from_this(), std::move(snapshot), std::move(cancel),
                                            std::move(reply), std::move(completion));
    queue_->async([run] { run->start(); });
}

void SystemDragPayloadVault::CaptureRun::start() {
    const auto vault = weakVault_.lock();
    if (!vault) {
        finish({}, std::make_exception_ptr(OperationCancelled()));
        return;
    }
    try {
        inventory_ = snapshot_.normalized();
    } catch (...) {
        finish({}, std::current_exception());
        return;
    }
    snapshot_ = {};  // the normalized inventory holds every provider that is needed
    sessionID_ = inventory_.manifest.sessionID;
    generation_ = inventory_.manifest.generation;
    // One capture per session ID: a refusal leaves the installed or running one as it is.
    if (vault->sessions_.count(sessionID_) != 0 || vault->pendingInstalls_.count(sessionID_) != 0) {
        finish({}, std::make_exception_ptr(DragPayloadVaultError(Kind::unavailable)));
        return;
    }
    vault->pendingInstalls_[sessionID_] =
        DragCaptureInstallState{DragCaptureInstallState::Capturing{generation_, false}};
    vault->pendingOwnership_[sessionID_] = Ownership{};
    guarded([this] { next(); });
}

template <typename Body>
void SystemDragPayloadVault::CaptureRun::guarded(Body&& body) {
    const auto vault = weakVault_.lock();
    if (!vault) {
        // The vault is gone with its tables; what the capture wrote waits for the staging sweep.
        finish({}, std::make_exception_ptr(OperationCancelled()));
        return;
    }
    vault_ = vault.get();
    try {
        body();
    } catch (...) {
        abandon(std::current_exception());
    }
    vault_ = nullptr;
}

void SystemDragPayloadVault::CaptureRun::next() {
    const auto& items = inventory_.manifest.items;
    while (item_ < items.size() && representation_ >= items[item_].representations.size()) {
        ++item_;
        representation_ = 0;
    }
    if (item_ == items.size()) {
        install();
        return;
    }
    representationFolder_.reset();
    checkCancellation();
    checkPhase();
    const auto provider = inventory_.providers.find(key());
    if (provider == inventory_.providers.end())
        throw DragPayloadVaultError(Kind::unavailable);
    const Provider::Backing backing = provider->second.backing;
    std::visit(
        [this](const auto& source) {
            using S = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<S, Provider::Value>)
                takeValue(source);
            else if constexpr (std::is_same_v<S, Provider::DirectFile>)
                takeDirectFile(source);
            else
                takePromisedFile(source);
        },
        backing);
}

// --- Bounded values ---

void SystemDragPayloadVault::CaptureRun::takeValue(const Provider::Value& value) {
    vault_->digestValue(
        value.read, [self = shared_from_this()](std::pair<Bytes, Bytes> result, std::exception_ptr error) {
            self->guarded([&] {
                if (error)
                    std::rethrow_exception(error);
                self->checkCancellation();
                self->checkPhase();
                self->keepValue(std::move(result.first), std::move(result.second));
            });
        });
}

void SystemDragPayloadVault::CaptureRun::keepValue(Bytes bytes, Bytes digest) {
    const auto count = static_cast<uint64_t>(bytes.size());
    if (descriptor().storage == DragStorageClass::promisedFile) {
        // A value that crosses as a file is written under the name the drag source suggested; a
        // name that could lead out of the representation's folder is refused before anything is written.
        const auto& name = descriptor().suggestedFilename;
        if (!name || !isStagingFileName(*name))
            throw DragPayloadVaultError(Kind::promisedFileUnavailable);
        vault_->hostAccess_->authorize(Boundary::filesystem);
        const fs::path file = representationFolder() / *name;
        vault_->fileSystem_->writeFile(file, bytes);
        store({StoredPayload::PromisedFile{file}, count, std::move(digest)});
        return;
    }
    if (count > valueLimit)
        throw DragPayloadVaultError::representationTooLarge(count);
    const uint64_t total = valueTotal_ + count;
    if (total > sessionValueLimit)
        throw DragPayloadVaultError::sessionValuesTooLarge(total);
    valueTotal_ = total;
    store({StoredPayload::Memory{std::move(bytes)}, count, std::move(digest)});
}

// --- Files the drag source handed over ---

void SystemDragPayloadVault::CaptureRun::takeDirectFile(const Provider::DirectFile& file) {
    vault_->hostAccess_->authorize(Boundary::filesystem);
    // There is no access grant to take on this system: the file is read with this process's rights.
    // The session still records it, so that it is given back with the session.
    vault_->recordDirectFile(file.url, sessionID_);
    origins_.emplace_back(item().itemID, file.url);
    if (vault_->fileSystem_->isDirectory(file.url)) {
        measure(archive(file.url), std::nullopt, false);
        return;
    }
    // A file is served in place; its bytes past the length that was probed do not cross.
    measure(file.url, file.pinnedByteCount, false);
}

// --- File promises ---

void SystemDragPayloadVault::CaptureRun::takePromisedFile(const Provider::PromisedFile& promise) {
    if (const auto found = received_.find(promise.identity); found != received_.end()) {
        takeReceivedFile(promise, found->second);
        return;
    }
    if (!promise.receiver)
        throw DragPayloadVaultError(Kind::promisedFileUnavailable);
    checkPhase();
    const fs::path folder = vault_->fileSystem_->createSubfolder(representationFolder(), receivedFolderName);
    // Marked as waiting, an end of the session leaves the folder to the receiver still writing there.
    vault_->pendingInstalls_[sessionID_] =
        DragCaptureInstallState{DragCaptureInstallState::Capturing{generation_, true}};
    vault_->hostAccess_->authorize(Boundary::filesystem);
    // The receiver's own time-out bounds the wait; the capture sets none.
    promise.receiver->receive(
        folder.string(), cancel_,
        [self = shared_from_this(), queue = vault_->queue_, promise](FilePromiseReceiveResult result) {
            queue->async([self, promise, result = std::move(result)] {
                self->guarded([&] {
                    if (result.error)
                        std::rethrow_exception(result.error);
                    self->promiseReceived(promise, result.paths);
                });
            });
        });
}

void SystemDragPayloadVault::CaptureRun::promiseReceived(const Provider::PromisedFile& promise,
                                                         const std::vector<std::string>& paths) {
    const auto pending = vault_->pendingInstalls_.find(sessionID_);
    const DragCaptureInstallState waiting{DragCaptureInstallState::Capturing{generation_, true}};
    if (pending == vault_->pendingInstalls_.end() || !(pending->second == waiting))
        throw OperationCancelled();
    pending->second = DragCaptureInstallState{DragCaptureInstallState::Capturing{generation_, false}};
    std::vector<fs::path> files(paths.begin(), paths.end());
    received_[promise.identity] = files;
    takeReceivedFile(promise, files);
}

void SystemDragPayloadVault::CaptureRun::takeReceivedFile(const Provider::PromisedFile& promise,
                                                          const std::vector<fs::path>& files) {
    // The promised name decides; without it, or when no file has it, the file's place does.
    std::optional<fs::path> chosen;
    if (promise.expectedFilename) {
        for (const auto& file : files) {
            if (file.filename() == *promise.expectedFilename) {
                chosen = file;
                break;
            }
        }
    }
    if (!chosen && promise.entryIndex >= 0 && promise.entryIndex < static_cast<int64_t>(files.size()))
        chosen = files[static_cast<size_t>(promise.entryIndex)];
    if (!chosen)
        throw DragPayloadVaultError(Kind::promisedFileUnavailable);
    vault_->hostAccess_->authorize(Boundary::filesystem);
    if (vault_->fileSystem_->isDirectory(*chosen)) {
        measure(archive(*chosen), std::nullopt, true);
        return;
    }
    measure(*chosen, std::nullopt, true);
}

// --- Archives, measurements and storing ---

fs::path SystemDragPayloadVault::CaptureRun::archive(const fs::path& folder) {
    const fs::path archive = vault_->fileSystem_->archiveFolder(folder, representationFolder());
    checkCancellation();
    checkPhase();
    return archive;
}

void SystemDragPayloadVault::CaptureRun::measure(fs::path target, std::optional<uint64_t> limit,
                                                 bool promised) {
    vault_->digestFile(target, limit,
                       [self = shared_from_this(), target, promised](DragStagedFileMeasurement measured,
                                                                     std::exception_ptr error) {
                           self->guarded([&] {
                               if (error)
                                   std::rethrow_exception(error);
                               self->checkCancellation();
                               self->checkPhase();
                               StoredPayload payload;
                               if (promised)
                                   payload.source = StoredPayload::PromisedFile{target};
                               else
                                   payload.source = StoredPayload::DirectFile{target};
                               payload.byteCount = measured.byteCount;
                               payload.sha256 = std::move(measured.sha256);
                               self->store(std::move(payload));
                           });
                       });
}

void SystemDragPayloadVault::CaptureRun::store(StoredPayload payload) {
    payloads_.insert_or_assign(key(), std::move(payload));
    ++representation_;
    next();
}

fs::path SystemDragPayloadVault::CaptureRun::representationFolder() {
    if (!representationFolder_)
        representationFolder_ = vault_->fileSystem_->createSubfolder(
            vault_->stagingDirectory(sessionID_), representationFolderName(item().itemID, descriptor().id));
    return *representationFolder_;
}

// --- Install, checks and abandon ---

void SystemDragPayloadVault::CaptureRun::install() {
    DragManifest manifest = manifestWithStoredDigests(inventory_.manifest, payloads_);
    try {
        checkCancellation();
        checkPhase();
        vault_->rescheduleExpiry(sessionID_);  // not installed yet: only drops a timer left under the ID
    } catch (...) {
        const auto pending = vault_->pendingInstalls_.find(sessionID_);
        if (pending != vault_->pendingInstalls_.end()) {
            const auto* capturing = std::get_if<DragCaptureInstallState::Capturing>(&pending->second.phase);
            if (capturing && capturing->generation == generation_)
                pending->second = DragCaptureInstallState{DragCaptureInstallState::Failed{generation_}};
        }
        throw;
    }
    // The staging folder and the dragged files pass to the session in this one step.
    vault_->installSession(sessionID_, manifest, std::move(payloads_));
    recordOrigins(manifest);
    finish(std::move(manifest), nullptr);
}

void SystemDragPayloadVault::CaptureRun::recordOrigins(const DragManifest& manifest) {
    const auto& ledger = vault_->sourceOrigins_;
    if (!ledger)
        return;
    const auto& probes = ledger->probes();
    std::vector<DragSourceOrigin> origins;
    for (const auto& [itemID, url] : origins_) {
        // The identities are read before the ledger's lock is taken; a file that cannot be identified
        // is left without an origin.
        const auto itemIdentity = probes.item ? probes.item(url) : std::nullopt;
        const auto parentIdentity = probes.directory ? probes.directory(containingFolder(url)) : std::nullopt;
        if (!itemIdentity || !parentIdentity)
            continue;
        origins.push_back(
            {sessionID_, itemID, manifest.sourceMachineID, url, *itemIdentity, *parentIdentity});
    }
    if (origins.empty())
        return;
    ledger->withLock([&](DragSourceOriginLedger::Locked& locked) {
        for (const auto& origin : origins)
            locked.record(origin, origin.sessionID, origin.itemID);
    });
}

void SystemDragPayloadVault::CaptureRun::checkCancellation() const {
    if (cancel_->isCancelled())
        throw OperationCancelled();
}

void SystemDragPayloadVault::CaptureRun::checkPhase() const {
    const auto pending = vault_->pendingInstalls_.find(sessionID_);
    if (pending == vault_->pendingInstalls_.end())
        throw OperationCancelled();
    const auto* capturing = std::get_if<DragCaptureInstallState::Capturing>(&pending->second.phase);
    if (!capturing || capturing->generation != generation_)
        throw OperationCancelled();
}

void SystemDragPayloadVault::CaptureRun::abandon(std::exception_ptr error) {
    vault_->cancelExpiry(sessionID_);
    try {
        vault_->releasePendingOwnership(sessionID_);
    } catch (...) {
        // What could not be given back stays recorded for a later end of the session.
    }
    const auto owned = vault_->pendingOwnership_.find(sessionID_);
    if (owned == vault_->pendingOwnership_.end() || owned->second.isEmpty()) {
        if (owned != vault_->pendingOwnership_.end())
            vault_->pendingOwnership_.erase(owned);
        vault_->pendingInstalls_.erase(sessionID_);
    }
    finish({}, std::move(error));
}

void SystemDragPayloadVault::CaptureRun::finish(DragManifest manifest, std::exception_ptr error) {
    if (finished_)
        return;
    finished_ = true;
    auto completion = std::move(completion_);
    completion_ = nullptr;
    inventory_ = {};  // lets go of the providers and their receivers
    reply_->async([completion = std::move(completion), manifest = std::move(manifest), error] {
        completion(manifest, error);
    });
}

}  // namespace ferrovel
