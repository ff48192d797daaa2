#pragma once
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "FerrovelApp/CrossedDrop/DragRepresentationKey.h"
#include "FerrovelApp/CrossedDrop/DragStagedFileStore.h"
#include "FerrovelApp/CrossedDrop/DropAdmissionController.h"
#include "FerrovelApp/CrossedDrop/DropNameReservation.h"
#include "FerrovelApp/CrossedDrop/IncomingDropPublishing.h"
#include "FerrovelCore/Drag/DragHostAccessProbe.h"
#include "FerrovelDrive/Volume/DropWatermark.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// The only error of a materialization: it was completed or failed already.
class DropMaterializationError : public std::exception {
public:
    enum class Kind : uint8_t { settled };

    explicit DropMaterializationError(Kind kind = Kind::settled) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return "settled"; }
    bool operator==(const DropMaterializationError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// A duration as traces write it: "30 seconds", "1 second", "0.5 seconds".
std::string crossedDropDurationText(uint64_t nanos);

// One file representation of a crossed drag staged on this Mac: from the moment its coordinator
// admitted and reserved it until it is settled (completed or failed) and has departed (moved out of
// staging, read in full through the drive after the drag, or left unclaimed). It decides when the
// staged copy and the drive node may go, gives back the admission ticket, stops the inbound transfer
// on failure and tells its coordinator once when it departs. Only the coordinator makes one.
//
// Any thread may call anything. Each of the five changing values has a lock of its own, held only to
// read or change that value, never while another is taken or while anything is called.
class DropMaterialization final : public IncomingDropRemoving,
                                  public std::enable_shared_from_this<DropMaterialization> {
public:
    // What the drive and the gesture have reported.
    struct ReadThrough {
        bool wasReadInFull = false;
        bool dragEnded = false;
        bool operator==(const ReadThrough&) const = default;
    };
    // The bulk transfer that fills the staged file; `stop` may be called from any thread.
    struct InboundTransfer {
        uint64_t id = 0;
        std::function<void(uint64_t id)> stop;
    };
    // Told once, with the key, when the item departs; called from whatever thread departs it.
    using DepartureHandler = std::function<void(const DragRepresentationKey& key)>;

    // Everything fixed at creation.
    struct Parts {
        DragRepresentationKey key;
        DropNameReservation stagedFile;
        std::optional<std::filesystem::path> advertisedURL;  // the published drive node's path
        std::shared_ptr<DropWatermark> watermark;
        DropAdmissionController::Ticket ticket;
        std::string driveSession;  // the session hex: the drag's folder in the incoming-drop area
        std::string name;          // the node's name in that folder, unique within the drag
        std::shared_ptr<IncomingDropPublishing> drive;  // none when the drag has no incoming-drop area
        std::shared_ptr<DropAdmissionController> admission;
        std::shared_ptr<DragHostAccessProbe> hostAccess;
        std::shared_ptr<DragStagedFileStore> staged;  // may be none
        std::shared_ptr<platform::FileCalls> files;
        DepartureHandler onDeparted;  // may be none
    };

    static std::shared_ptr<DropMaterialization> make(Parts parts);
    DropMaterialization(const DropMaterialization&) = delete;
    DropMaterialization& operator=(const DropMaterialization&) = delete;

    const DragRepresentationKey& key() const { return key_; }
    const DropNameReservation& stagedFile() const { return stagedFile_; }
    const std::optional<std::filesystem::path>& advertisedURL() const { return advertisedURL_; }
    const std::shared_ptr<DropWatermark>& watermark() const { return watermark_; }
    const DropAdmissionController::Ticket& ticket() const { return ticket_; }
    const std::string& driveSession() const { return driveSession_; }
    const std::string& name() const { return name_; }

    // All bytes are written and verified: the item is delivered (the staging folder is marked, the
    // watermark completes, the ticket goes back) and may depart at once if it was read through.
    // Throws DropMaterializationError when it was settled already, changing nothing.
    void complete();
    // The item failed, unless it was settled already: the watermark fails (readers stop waiting), the
    // reserved file goes, the ticket goes back and the inbound transfer is stopped.
    void fail();
    // Nothing will take the item: fails it if still open, removes the reserved file and releases its
    // staging key. Neither departs nor tells the coordinator; may run more than once.
    void abandon();
    // The destination moved the staged file into place: departs without touching the file.
    void markMovedOut();
    // True when a drive node was published and the path still names the reserved file.
    bool canMoveStagedFile() const;
    // After the grace time of a drop here: departs an item nobody claimed; whether it departed. An
    // item read in part through the drive is left for the staging sweep.
    bool settleUnclaimed();

    // The drive deleted the node: the item is abandoned.
    void dropWasRemoved();
    // The drive has served every byte of the node at least once.
    void dropWasReadInFull();
    // The drag is over (from the drive, or the coordinator at cancel and at the gesture's end).
    void dragDidEnd();

    // Arms the watermark's no-byte bound; when it runs out while the item still exists, the item fails.
    void armStallWatchdog(uint64_t stallNanos);

    // Set by the coordinator when the drag ended with a drop on this Mac.
    void setLocallyAccepted(bool accepted);
    bool locallyAccepted() const;
    // Set by the provider registry once the transfer is registered. A transfer registered after the
    // item failed is stopped at once.
    void setInbound(InboundTransfer inbound);
    ReadThrough readThrough() const;
    bool isSettled() const;
    bool isDeparted() const;
    // The staged file has one writer: the first to claim it while the item still streams. A second
    // stream (the item pulled again) or a late one (the item settled) is refused, so it never truncates
    // or interleaves with bytes another stream is writing, or rewrites a copy already complete.
    bool claimStagedWriting(const void* writer);
    // True when a writer other than this one holds the staged file: this one must leave it alone.
    bool isStagedWrittenByOther(const void* writer) const;

    // The drive's notices (IncomingDropRemoving).
    void noteRemovedThroughDrive() override { dropWasRemoved(); }
    void noteServedInFull() override { dropWasReadInFull(); }
    void noteDragFinished() override { dragDidEnd(); }

private:
    // One small value behind a lock of its own.
    template <typename Value>
    class Guarded {
    public:
        Value get() const {
            std::lock_guard lock(mutex_);
            return value_;
        }
        template <typename Change>
        decltype(auto) change(Change&& body) {
            std::lock_guard lock(mutex_);
            return std::forward<Change>(body)(value_);
        }

    private:
        mutable std::mutex mutex_;
        Value value_{};
    };
    // Sets the flag; true when it was set already.
    static bool testAndSet(Guarded<bool>& flag);

    struct Inbound {
        std::optional<InboundTransfer> transfer;
        bool stopped = false;  // the item failed: a transfer registered from now on is stopped at once
    };

    explicit DropMaterialization(Parts parts);
    void runReadThroughCheck();
    void trace(std::string_view text) const;

    const DragRepresentationKey key_;
    const DropNameReservation stagedFile_;
    const std::optional<std::filesystem::path> advertisedURL_;
    const std::shared_ptr<DropWatermark> watermark_;
    const DropAdmissionController::Ticket ticket_;
    const std::string driveSession_;
    const std::string name_;
    const std::shared_ptr<IncomingDropPublishing> drive_;
    const std::shared_ptr<DropAdmissionController> admission_;
    const std::shared_ptr<DragHostAccessProbe> hostAccess_;
    const std::shared_ptr<DragStagedFileStore> staged_;
    const std::shared_ptr<platform::FileCalls> files_;
    const DepartureHandler onDeparted_;

    Guarded<bool> settled_;
    Guarded<bool> departed_;
    Guarded<ReadThrough> readThrough_;
    Guarded<bool> locallyAccepted_;
    Guarded<Inbound> inbound_;
    Guarded<const void*> stagedWriter_;
};

}  // namespace ferrovel
