#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "FerrovelApp/CrossedDrop/DragFolderArchiveExpander.h"
#include "FerrovelApp/CrossedDrop/DragPartialFileSinking.h"
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "platform/Foundation/Clock.h"
#include "platform/Foundation/FileCalls.h"
#include "platform/Foundation/ProcessRunner.h"

namespace ferrovel {

// The file-system side of one promised file of a crossed drag: the bytes go to a hidden partial file
// beside the destination (or to a drop materialization's staged file), through one kept descriptor,
// and reach the destination only through one rename (or the unpacking of a folder archive). Every
// touch of files, randomness or a tool is first authorized by the host access probe. Any thread.
class SystemDragPartialFileSink final : public DragPartialFileSinking {
public:
    struct Parts {
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::filesystem::path destinationURL;  // where the finished file or unpacked folder must end up
        bool expandsArchive = false;           // the bytes are a zip archive of a folder
        std::shared_ptr<DropMaterialization> materialization;  // none: write beside the destination
        std::shared_ptr<platform::FileCalls> files;
        std::shared_ptr<platform::ProcessRunner> processRunner;
        std::shared_ptr<platform::Clock> clock;
        // Both default when empty: the free space of the volume (fstatvfs) and
        // DragFolderArchiveExpander::defaultExpansionTimeout.
        DragFolderArchiveExpander::AvailableBytes availableBytes;
        DragFolderArchiveExpander::ExpansionTimeout expansionTimeout;
    };

    static std::shared_ptr<SystemDragPartialFileSink> make(Parts parts);
    SystemDragPartialFileSink(const SystemDragPartialFileSink&) = delete;
    SystemDragPartialFileSink& operator=(const SystemDragPartialFileSink&) = delete;

    // The materialization's staged file, emptied; else a new ".ferrovel-<UUID>.partial" in the
    // destination's folder. Throws the probe's refusal or DragAtomicFileWriteError partialUnavailable.
    std::filesystem::path makePartialFile() override;
    // Appends the whole chunk at the file's end; throws std::system_error.
    uint64_t write(ByteView chunk, const std::filesystem::path& partial) override;
    // Completes the materialization, else renames the file over the destination, else unpacks it.
    void promote(const std::filesystem::path& partial) override;
    // Removes the file (a materialization's through its identity check) and fails the materialization.
    void discard(const std::filesystem::path& partial) noexcept override;

    const std::filesystem::path& destinationURL() const { return destinationURL_; }

private:
    // An open file, closed when the last holder lets go: a chunk being written keeps its descriptor
    // alive while a discard on another thread drops the sink's.
    struct Handle {
        Handle(std::shared_ptr<platform::FileCalls> files, std::filesystem::path url, int fd)
            : files(std::move(files)), url(std::move(url)), fd(fd) {}
        ~Handle() { files->close(fd); }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        const std::shared_ptr<platform::FileCalls> files;
        const std::filesystem::path url;
        const int fd;
    };
    struct State {
        std::shared_ptr<Handle> handle;
    };

    explicit SystemDragPartialFileSink(Parts parts);
    // Keeps the handle as the sink's, giving back the one it replaces (to be dropped after the lock).
    std::shared_ptr<Handle> keep(std::shared_ptr<Handle> handle);
    std::shared_ptr<Handle> takeHandle();
    // What this sink claims a materialization's staged file as (the receiver asks by the same pointer).
    const void* writerIdentity() const { return static_cast<const DragPartialFileSinking*>(this); }

    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::filesystem::path destinationURL_;
    const bool expandsArchive_;
    const std::shared_ptr<DropMaterialization> materialization_;
    const std::shared_ptr<platform::FileCalls> files_;
    const DragFolderArchiveExpander expander_;

    std::mutex mutex_;
    State state_;
};

}  // namespace ferrovel
