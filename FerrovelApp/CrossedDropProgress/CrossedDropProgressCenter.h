#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropEnd.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropProgressReporting.h"
#include "FerrovelApp/CrossedDropProgress/CrossedDropReleaseGate.h"
#include "FerrovelApp/Transfers/CrossedDropProgress.h"

namespace ferrovel {

class TransferNotifier;

// The progress of the crossed drop now landing on this Mac: publishes its rows, polls them while a file
// is still streaming, and decides once per bound drop how it ended, for the notch and, when the notch
// shows no failures, as a notification. One per application, made by the app model. Main queue only,
// except the activity calls, which may come from any thread.
class CrossedDropProgressCenter final : public CrossedDropActivityObserving,
                                        public CrossedDropCarryBackReporting,
                                        public std::enable_shared_from_this<CrossedDropProgressCenter> {
public:
    // Runs main-queue work after a delay in seconds (0: as soon as the main queue is free).
    using Schedule = std::function<void(double seconds, std::function<void()> work)>;
    static constexpr double pollInterval = 0.1;

    // The notch's callbacks, installed by the app model for the notch drop coordinator.
    std::function<void(const std::vector<CrossedDropProgress>&)> onSnapshot;
    std::function<void(const CrossedDropEnd&)> onEnded;
    std::function<void()> onDropLanded;
    std::function<void()> onGhostLeftWithoutLanding;

    static std::shared_ptr<CrossedDropProgressCenter> make(Schedule schedule,
                                                           std::function<bool()> notchShowsFailures,
                                                           std::shared_ptr<TransferNotifier> notifier);

    // Makes the coordinator the source of the current crossed drop and starts its end over.
    void bind(const std::shared_ptr<CrossedDropProgressReporting>& source);
    // Publishes the rows and polls while one streams.
    void refresh();

    void activityChanged() override;
    void gestureEnded(bool abandoned, std::vector<std::string> names) override;
    void noteCarriedBack() override;
    void noteDropLanded() override;

    // A file of the crossed drop did not (or may not have) reached the program it was dropped on: the
    // notch shows the sentence in its place and the user is notified with it, whatever else the drop's
    // end reports.
    void noteFileNotDelivered(const std::string& sentence);
    // The user cancelled the crossed drop (the notch then cancels the coordinator and refreshes).
    void noteCancelledByUser();
    // The notch announced the crossed drop's arrival.
    void noteArrived();
    // The payload host starts (true) or stops hosting a local ghost.
    void setHostsLocalGhost(bool hosts);

    // Stops every materialization of the bound drop (the notch's cancel button).
    void cancelSource();

    const std::vector<CrossedDropProgress>& published() const { return published_; }
    const CrossedDropReleaseGate& release() const { return release_; }
    bool polling() const { return polling_; }

    // Use make.
    CrossedDropProgressCenter(Schedule schedule, std::function<bool()> notchShowsFailures,
                              std::shared_ptr<TransferNotifier> notifier);

private:
    void publish();
    void tick();
    void decideEnd(bool abandoned, std::vector<std::string> names);
    void report(CrossedDropEnd end);
    void onMain(std::function<void(CrossedDropProgressCenter&)> work);

    CrossedDropReleaseGate release_;
    std::weak_ptr<CrossedDropProgressReporting> source_;
    Schedule schedule_;
    bool polling_ = false;
    std::vector<CrossedDropProgress> published_;
    std::vector<CrossedDropProgress> lastLiveRows_;
    bool reportedEnd_ = false;
    bool cancelledByUser_ = false;
    bool carriedBack_ = false;
    std::shared_ptr<TransferNotifier> notifier_;
    std::function<bool()> notchShowsFailures_;
};

}  // namespace ferrovel
