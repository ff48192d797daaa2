/*
 * Turns the row snapshots of a bound source into callbacks and one reported end per binding. Calls
 * from other threads are moved to the main queue by onMain, and refresh then publishes and starts
 * a chain of ticks that lasts while a row is streaming. An end can come from publish, when the
 * rows have all failed, or from decideEnd, when the gesture is over; both go through report, where
 * the first one wins. The note methods only set flags that these decisions read later, so they
 * must be called before the end they are meant to influence.
 */
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressCenter.h"

#include <algorithm>

#include "FerrovelApp/Transfers/TransferNotifier.h"

namespace ferrovel {

namespace {

bool anyStreaming(const std::vector<CrossedDropProgress>& rows) {
    return std::any_of(rows.begin(), rows.end(),
                       [](const CrossedDropProgress& row) { return row.state == DropTransferState::streaming; });
}

}  // namespace

std::shared_ptr<CrossedDropProgressCenter> CrossedDropProgressCenter::make(
    Schedule schedule, std::function<bool()> notchShowsFailures, std::shared_ptr<TransferNotifier> notifier) {
    return std::make_shared<CrossedDropProgressCenter>(std::move(schedule), std::move(notchShowsFailures),
                                                       std::move(notifier));
}

CrossedDropProgressCenter::CrossedDropProgressCenter(Schedule schedule, std::function<bool()> notchShowsFailures,
                                                     std::shared_ptr<TransferNotifier> notifier)
    : schedule_(std::move(schedule)),
      notifier_(std::move(notifier)),
      notchShowsFailures_(std::move(notchShowsFailures)) {}

void CrossedDropProgressCenter::bind(const std::shared_ptr<CrossedDropProgressReporting>& source) {
    source_ = source;
    // The flags of the previous drop are cleared before refresh, since its publish may report an
    // end at once if the new rows have all failed. hostsLocalGhost is left alone: it describes the
    // host, not the bound drop.
    reportedEnd_ = false;
    cancelledByUser_ = false;
    carriedBack_ = false;
    lastLiveRows_.clear();
    release_.landed = false;
    release_.arrived = false;
    refresh();
}

void CrossedDropProgressCenter::refresh() {
    publish();
    // polling_ means a tick is already scheduled, so repeated activity calls don't start a second
    // chain of timers.
    if (polling_ || !anyStreaming(published_))
        return;
    polling_ = true;
    // The scheduled work holds a weak reference, so a pending tick neither keeps the center alive
    // nor runs after it is gone.
    std::weak_ptr<CrossedDropProgressCenter> weak = weak_from_this();
    schedule_(pollInterval, [weak] {
        if (auto center = weak.lock())
            center->tick();
    });
}

void CrossedDropProgressCenter::tick() {
    publish();
    if (!anyStreaming(published_)) {
        // Clearing the flag lets the next refresh start polling again if a new row begins to
        // stream.
        polling_ = false;
        return;
    }
    std::weak_ptr<CrossedDropProgressCenter> weak = weak_from_this();
    schedule_(pollInterval, [weak] {
        if (auto center = weak.lock())
            center->tick();
    });
}

void CrossedDropProgressCenter::publish() {
    std::vector<CrossedDropProgress> rows;
    if (auto source = source_.lock())
        rows = source->progressSnapshot();
    // Unchanged rows stop here, so a poll without progress causes no callback. published_ is
    // stored before onSnapshot runs, so a refresh made from inside the callback finds equal rows
    // and ends.
    if (rows == published_)
        return;
    published_ = rows;
    // An empty snapshot does not erase the last rows seen; decideEnd still needs their names and
    // states after the source has gone.
    if (!rows.empty())
        lastLiveRows_ = rows;
    if (onSnapshot)
        onSnapshot(rows);
    // One failed row among others is not an end: with two rows, one failed and one complete,
    // nothing is reported here. The empty check matters because all_of is true for an empty list.
    const bool allFailed =
        !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const CrossedDropProgress& row) {
            return row.state == DropTransferState::failed;
        });
    if (allFailed) {
        CrossedDropEnd end;
        end.reason = cancelledByUser_ ? CrossedDropEnd::Reason::cancelledByUser()
                                      : CrossedDropEnd::Reason::transferFailed();
        end.name = rows.front().name;
        end.fileCount = static_cast<int64_t>(rows.size());
        report(std::move(end));
    }
}

void CrossedDropProgressCenter::onMain(std::function<void(CrossedDropProgressCenter&)> work) {
    std::weak_ptr<CrossedDropProgressCenter> weak = weak_from_this();
    // A delay of 0 still queues the work, so the caller returns before the center changes.
    schedule_(0, [weak, work = std::move(work)] {
        if (auto center = weak.lock())
            work(*center);
    });
}

void CrossedDropProgressCenter::activityChanged() {
    onMain([](CrossedDropProgressCenter& center) { center.refresh(); });
}

void CrossedDropProgressCenter::gestureEnded(bool abandoned, std::vector<std::string> names) {
    onMain([abandoned, names = std::move(names)](CrossedDropProgressCenter& center) mutable {
        center.decideEnd(abandoned, std::move(names));
    });
}

void CrossedDropProgressCenter::decideEnd(bool abandoned, std::vector<std::string> names) {
    // The copy is taken before publish, which may replace lastLiveRows_ with newer rows. That
    // publish may also report a failure itself, in which case the report below is ignored.
    const std::vector<CrossedDropProgress> remembered = lastLiveRows_;
    publish();
    if (names.empty()) {
        for (const CrossedDropProgress& row : remembered)
            names.push_back(row.name);
    }
    // Sorting makes the name shown independent of arrival order: "b.txt" and "a.txt" give "a.txt"
    // with a count of 2. With no names at all there is nothing to tell, so no end is reported.
    std::sort(names.begin(), names.end());
    if (names.empty())
        return;
    CrossedDropEnd end;
    // A gesture that was not abandoned has an end to report only if the user cancelled it.
    if (!abandoned) {
        if (!cancelledByUser_)
            return;
        end.reason = CrossedDropEnd::Reason::cancelledByUser();
    } else {
        if (carriedBack_)
            return;
        // Files that all arrived in full while the gesture was abandoned mean that nothing took
        // them; one unfinished row, or no remembered rows, counts as a failed transfer.
        const bool allComplete =
            !remembered.empty() && std::all_of(remembered.begin(), remembered.end(), [](const CrossedDropProgress& row) {
                return row.state == DropTransferState::complete;
            });
        end.reason = allComplete ? CrossedDropEnd::Reason::nothingAccepted() : CrossedDropEnd::Reason::transferFailed();
    }
    end.name = names.front();
    end.fileCount = static_cast<int64_t>(names.size());
    report(std::move(end));
}

void CrossedDropProgressCenter::report(CrossedDropEnd end) {
    if (reportedEnd_)
        return;
    // Set before the callback, so an end reported from within onEnded can't be delivered twice.
    reportedEnd_ = true;
    if (onEnded)
        onEnded(end);
    // A cancel is the user's own act and gets no notification; other ends get one only when the
    // notch does not show failures.
    if (end.reason.kind == CrossedDropEnd::Reason::Kind::cancelledByUser)
        return;
    if (notchShowsFailures_ && notchShowsFailures_())
        return;
    if (notifier_)
        notifier_->notifyDropFailed(end.name, end.fileCount);
}

// Bypasses report, so the notice neither uses up the drop's single end nor is held back by one
// already reported.
void CrossedDropProgressCenter::noteFileNotDelivered(const std::string& sentence) {
    CrossedDropEnd end;
    end.reason = CrossedDropEnd::Reason::notice(sentence);
    if (onEnded)
        onEnded(end);
    if (notifier_)
        notifier_->notifyDragNotice(sentence, "drag");
}

void CrossedDropProgressCenter::noteCarriedBack() {
    carriedBack_ = true;
}

void CrossedDropProgressCenter::noteDropLanded() {
    // A landing counts only while a local ghost is hosted, and onDropLanded fires only on the
    // change from not landed to landed.
    if (!release_.hostsLocalGhost)
        return;
    const bool wasLanded = release_.landed;
    release_.landed = true;
    if (!wasLanded && onDropLanded)
        onDropLanded();
}

void CrossedDropProgressCenter::noteCancelledByUser() {
    cancelledByUser_ = true;
}

void CrossedDropProgressCenter::noteArrived() {
    release_.arrived = true;
}

void CrossedDropProgressCenter::cancelSource() {
    if (auto source = source_.lock())
        source->cancel();
}

void CrossedDropProgressCenter::setHostsLocalGhost(bool hosts) {
    // The decision reads the gate as it was before this call, because the branches below overwrite
    // its fields.
    const CrossedDropReleaseGate old = release_;
    bool leftWithoutLanding = false;
    if (hosts) {
        release_.hostsLocalGhost = true;
        release_.landed = false;
        leftWithoutLanding = old.landed && !old.arrived;
    } else {
        release_.hostsLocalGhost = false;
        leftWithoutLanding = !old.landed && old.arrived && old.hostsLocalGhost;
    }
    if (leftWithoutLanding && onGhostLeftWithoutLanding)
        onGhostLeftWithoutLanding();
}

}  // namespace ferrovel
