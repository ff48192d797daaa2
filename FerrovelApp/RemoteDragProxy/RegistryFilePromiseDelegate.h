#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FerrovelApp/CrossedDrop/DragRepresentationProviderRegistry.h"
#include "FerrovelApp/CrossedDrop/DragSourceOriginLedger.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// Writes one file representation of a crossed drag where the receiving side asked for it, once:
// - an item dropped back into the folder it came from, and still there, is left alone;
// - a drop that is also being staged on the shared drive is served from its staged copy once that is
//   complete (moved when the staging allows it, else cloned, else copied);
// - a staged copy found when the items were built is cloned or copied;
// - otherwise the bytes are pulled from the source Mac straight into the destination.
// Writes run on the delegate's own serial queue; waiting for the staged copy runs on a queue of its
// own, so the write returns at once. Completions may come from any thread.
class RegistryFilePromiseDelegate final : public FilePromiseDelegate,
                                          public std::enable_shared_from_this<RegistryFilePromiseDelegate> {
public:
    static constexpr const char* queueLabel = "com.ferrovel.native-drag.file-promise";
    // How long the staged copy may go without a new byte before the promise gives up on it.
    static constexpr uint64_t stallNanos = 30'000'000'000;

    struct Parts {
        std::shared_ptr<DragRepresentationProviderRegistry> registry;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::weak_ptr<FilePromiseLifetimeStore> lifetimeStore;
        DragSessionID sessionID;
        uint64_t generation = 0;
        uint32_t itemID = 0;
        DragRepresentationID representationID;
        std::string filename;
        bool expandsArchive = false;  // the bytes are a folder's archive, unpacked at the destination
        std::optional<std::filesystem::path> stagedURL;
        // The drag's staged copies, looked up again when the drop is written (none: only stagedURL).
        std::shared_ptr<DragStagedFileStore> stagedFiles;
        std::shared_ptr<DropMaterialization> materialization;
        std::optional<DragSourceOrigin> sourceOrigin;
        DragFilesystemIdentityProbes probes;  // the origin ledger's
        DragRepresentationRequestHandler requestHandler;
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;  // unpacks folder archives
        std::shared_ptr<platform::Clock> clock;
    };

    // Throws std::invalid_argument without a registry, probe, handler, file calls, runner or clock.
    static std::shared_ptr<RegistryFilePromiseDelegate> make(Parts parts);

    std::string fileName(const std::string& type) const override;
    std::shared_ptr<platform::OperationQueue> operationQueue() const override { return providerQueue_; }
    // A second call fails at once with duplicatePromiseWrite and leaves the first alone.
    void writePromise(const std::filesystem::path& destination,
                      FilePromiseWriteCompletion completion) override;
    bool hasStartedWriting() const override;

    // Where the drop would be served from without pulling: the materialization's drive node, else the
    // staged file found when the items were built.
    std::optional<std::filesystem::path> advertisableURL() const;
    const std::shared_ptr<DropMaterialization>& materialization() const { return parts_.materialization; }

private:
    explicit RegistryFilePromiseDelegate(Parts parts);
    void serveFromStaging(const std::filesystem::path& destination,
                          const std::shared_ptr<FilePromiseCompletionBox>& box);
    void serveStagedCopy(const std::filesystem::path& staged, const std::filesystem::path& destination,
                         const std::shared_ptr<FilePromiseCompletionBox>& box);
    // The staged copy of the representation now on disk: the one found when the items were built, else
    // one staged since.
    std::optional<std::filesystem::path> stagedCopy() const;
    // Serves the staged copy when there is one; else pulls.
    void serveStagedCopyOrPull(const std::filesystem::path& destination,
                               const std::shared_ptr<FilePromiseCompletionBox>& box);
    void pull(const std::filesystem::path& destination, const std::shared_ptr<FilePromiseCompletionBox>& box);

    const Parts parts_;
    const std::shared_ptr<platform::OperationQueue> providerQueue_;
    const std::shared_ptr<platform::OperationQueue> settlementQueue_;
    mutable std::mutex mutex_;
    bool writeStarted_ = false;  // guarded by mutex_
};

}  // namespace ferrovel
