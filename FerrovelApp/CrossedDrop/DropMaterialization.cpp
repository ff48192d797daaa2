/*
 * Carries one staged file of a crossed drag from streaming to its end. Two one-way flags steer it:
 * settled_ lets complete() or fail() take effect once, and departed_ lets one of markMovedOut(),
 * runReadThroughCheck() and settleUnclaimed() take the item out of staging. complete(),
 * dropWasReadInFull() and dragDidEnd() each record their fact first and then run the read-through
 * check, so the facts may come in any order. The departure handler is called last, with no lock
 * held.
 */
#include "FerrovelApp/CrossedDrop/DropMaterialization.h"

#include <fmt/format.h>

#include "FerrovelCore/Support/DebugTrace.h"

namespace ferrovel {

namespace {

constexpr const char* traceCategory = "drag-proxy";
constexpr uint64_t nanosPerSecond = 1'000'000'000;

}  // namespace

std::string crossedDropDurationText(uint64_t nanos) {
    if (nanos == nanosPerSecond)
        return "1 second";
    // Whole seconds print without a fraction: 30'000'000'000 gives "30 seconds" and 0 gives "0
    // seconds", while 1'500'000'000 has a remainder and goes on to "1.5 seconds".
    if (nanos % nanosPerSecond == 0)
        return fmt::format("{} seconds", nanos / nanosPerSecond);
    return fmt::format("{} seconds", static_cast<double>(nanos) / static_cast<double>(nanosPerSecond));
}

std::shared_ptr<DropMaterialization> DropMaterialization::make(Parts parts) {
    return std::shared_ptr<DropMaterialization>(new DropMaterialization(std::move(parts)));
}

DropMaterialization::DropMaterialization(Parts parts)
    : key_(parts.key),
      stagedFile_(std::move(parts.stagedFile)),
      advertisedURL_(std::move(parts.advertisedURL)),
      watermark_(std::move(parts.watermark)),
      ticket_(parts.ticket),
      driveSession_(std::move(parts.driveSession)),
      name_(std::move(parts.name)),
      drive_(std::move(parts.drive)),
      admission_(std::move(parts.admission)),
      hostAccess_(std::move(parts.hostAccess)),
      staged_(std::move(parts.staged)),
      files_(std::move(parts.files)),
      onDeparted_(std::move(parts.onDeparted)) {}

// Returns the old value while setting the flag under its lock, so of several racing callers
// exactly one gets false and goes on.
bool DropMaterialization::testAndSet(Guarded<bool>& flag) {
    return flag.change([](bool& value) { return std::exchange(value, true); });
}

void DropMaterialization::trace(std::string_view text) const {
    DebugTrace::log(traceCategory, [&] { return "drop " + name_ + " " + std::string(text); });
}

bool DropMaterialization::claimStagedWriting(const void* writer) {
    if (settled_.get())
        return false;
    // The pointer serves as an identity and is never dereferenced. The holder may claim again and
    // still gets true; nothing clears the claim, so another writer stays refused for the item's
    // life.
    return stagedWriter_.change([&](const void*& holder) {
        if (holder && holder != writer)
            return false;
        holder = writer;
        return true;
    });
}

bool DropMaterialization::isStagedWrittenByOther(const void* writer) const {
    const void* holder = stagedWriter_.get();
    return holder && holder != writer;
}

void DropMaterialization::complete() {
    if (testAndSet(settled_))
        throw DropMaterializationError(DropMaterializationError::Kind::settled);
    if (staged_)
        staged_->markDelivered(key_);
    // Any staging mark is set before readers can see the complete state, and the check comes last
    // because it asks the watermark for that state.
    watermark_->markComplete();
    admission_->release(ticket_);
    runReadThroughCheck();
}

void DropMaterialization::fail() {
    if (testAndSet(settled_))
        return;
    watermark_->markFailed();
    stagedFile_.removeIfStillReserved(*hostAccess_, *files_);
    admission_->release(ticket_);
    // Takes the transfer out and marks the item stopped in one locked step, so that setInbound()
    // refuses a later one; stop runs after the lock is let go.
    const std::optional<InboundTransfer> transfer = inbound_.change([](Inbound& inbound) {
        inbound.stopped = true;
        return std::exchange(inbound.transfer, std::nullopt);
    });
    if (transfer && transfer->stop)
        transfer->stop(transfer->id);
}

void DropMaterialization::abandon() {
    const DropTransferState state = watermark_->snapshot().state;
    fail();
    if (state == DropTransferState::complete)
        trace("was never accepted by anything on this Mac — taking its delivered file back");
    // fail() returns early for a completed item and leaves its file, so the removal is done again
    // here.
    stagedFile_.removeIfStillReserved(*hostAccess_, *files_);
    if (staged_)
        staged_->releaseStagedFile(key_);
}

void DropMaterialization::markMovedOut() {
    if (testAndSet(departed_))
        return;
    trace(
        "was MOVED out of staging into the place the destination asked for — one file, one inode, nothing "
        "left behind");
    if (staged_)
        staged_->releaseStagedFile(key_);
    if (onDeparted_)
        onDeparted_(key_);
}

// Needs four things: read in full, drag over, transfer complete and no drop accepted on this Mac.
// departed_ is set last, since setting it before a check that then returns would block the real
// departure later.
void DropMaterialization::runReadThroughCheck() {
    const ReadThrough reported = readThrough_.get();
    if (!reported.wasReadInFull || !reported.dragEnded)
        return;
    if (watermark_->snapshot().state != DropTransferState::complete)
        return;
    if (locallyAccepted_.get())
        return;
    if (testAndSet(departed_))
        return;
    trace(
        "was read in full through the Drive and the drag is over — retiring its node and releasing our "
        "staged "
        "copy, so the destination's is the only one left");
    if (drive_)
        drive_->retire(driveSession_, name_);
    abandon();
    if (onDeparted_)
        onDeparted_(key_);
}

bool DropMaterialization::settleUnclaimed() {
    const ReadThrough reported = readThrough_.get();
    if (departed_.get() || reported.wasReadInFull || !reported.dragEnded)
        return false;
    if (drive_ && drive_->dropWasServed(driveSession_, name_)) {
        trace(
            "was read in part through the Drive — an application may be reading it in place, so it is left "
            "for "
            "the staging sweep");
        return false;
    }
    // The earlier look at departed_ claimed nothing: a move that came in between has set it, and
    // this call must then leave the item alone.
    if (testAndSet(departed_))
        return false;
    trace(
        "was never claimed — the drop was accepted but no promise was served and no reader opened its Drive "
        "node "
        "— retiring the node and releasing our staged copy");
    if (drive_)
        drive_->retire(driveSession_, name_);
    // An item still streaming is failed here too, which stops its transfer and gives its ticket
    // back.
    abandon();
    if (onDeparted_)
        onDeparted_(key_);
    return true;
}

void DropMaterialization::dropWasRemoved() {
    trace("was deleted through the Drive — abandoning it and releasing its staged file");
    abandon();
}

void DropMaterialization::dropWasReadInFull() {
    readThrough_.change([](ReadThrough& value) { value.wasReadInFull = true; });
    runReadThroughCheck();
}

void DropMaterialization::dragDidEnd() {
    readThrough_.change([](ReadThrough& value) { value.dragEnded = true; });
    runReadThroughCheck();
}

bool DropMaterialization::canMoveStagedFile() const {
    if (!advertisedURL_)
        return false;
    return stagedFile_.stillNamesReservedFile(*hostAccess_, *files_);
}

void DropMaterialization::armStallWatchdog(uint64_t stallNanos) {
    // Weak, so that an armed bound doesn't keep the item alive.
    const std::weak_ptr<DropMaterialization> weak = weak_from_this();
    watermark_->armStallBound(stallNanos, [weak, stallNanos] {
        const std::shared_ptr<DropMaterialization> item = weak.lock();
        if (!item)
            return;
        item->trace("received no byte for " + crossedDropDurationText(stallNanos) +
                    " — failing it rather than leaving the Drive node telling readers to retry forever");
        item->fail();
    });
}

void DropMaterialization::setLocallyAccepted(bool accepted) {
    locallyAccepted_.change([&](bool& value) { value = accepted; });
}

bool DropMaterialization::locallyAccepted() const {
    return locallyAccepted_.get();
}

void DropMaterialization::setInbound(InboundTransfer inbound) {
    // fail() and this look under the same lock: either fail() finds the transfer stored, or this
    // finds stopped set and hands it back to be stopped below.
    const std::optional<InboundTransfer> stopNow =
        inbound_.change([&](Inbound& value) -> std::optional<InboundTransfer> {
            if (value.stopped)
                return std::move(inbound);
            value.transfer = std::move(inbound);
            return std::nullopt;
        });
    if (stopNow && stopNow->stop)
        stopNow->stop(stopNow->id);
}

DropMaterialization::ReadThrough DropMaterialization::readThrough() const {
    return readThrough_.get();
}

bool DropMaterialization::isSettled() const {
    return settled_.get();
}

bool DropMaterialization::isDeparted() const {
    return departed_.get();
}

}  // namespace ferrovel
