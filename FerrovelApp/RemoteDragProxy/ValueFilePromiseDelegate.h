#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "FerrovelApp/CrossedDrop/DragRepresentationCache.h"
#include "FerrovelApp/RemoteDragProxy/DeferredDragValueLoader.h"
#include "FerrovelApp/RemoteDragProxy/FilePromiseLifetimeStore.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// Writes one small value of a crossed drag as a file: the cached bytes, else what its loader fetches
// (waiting up to 8 s). Every call writes again. Writes of all value promises share one queue of up
// to four at a time.
class ValueFilePromiseDelegate final : public FilePromiseDelegate {
public:
    static constexpr const char* queueLabel = "app.ferrovel.value-file-promise";
    static constexpr size_t queueWidth = 4;
    // The error domain and code of a value that never came.
    static constexpr const char* errorDomain = "NSCocoaErrorDomain";
    static constexpr int64_t fileWriteUnknown = 512;

    struct Parts {
        std::shared_ptr<DragRepresentationCache> cache;
        DragRepresentationKey key;
        std::shared_ptr<DeferredDragValueLoader> loader;  // none when the value was cached at item building
        std::string filename;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::OperationQueue> queue;  // the shared one (makeSharedQueue)
    };

    // The queue every value promise of the ghost drag writes on; its threads start with the first write.
    static std::shared_ptr<platform::OperationQueue> makeSharedQueue();
    // Throws std::invalid_argument without a cache, probe, file calls or queue.
    static std::shared_ptr<ValueFilePromiseDelegate> make(Parts parts);
    explicit ValueFilePromiseDelegate(Parts parts);

    std::string fileName(const std::string&) const override { return parts_.filename; }
    std::shared_ptr<platform::OperationQueue> operationQueue() const override { return parts_.queue; }
    void writePromise(const std::filesystem::path& destination,
                      FilePromiseWriteCompletion completion) override;
    bool hasStartedWriting() const override;

private:
    const Parts parts_;
    mutable std::mutex mutex_;
    bool writeStarted_ = false;  // guarded by mutex_
};

}  // namespace ferrovel
