#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "FerrovelApp/CrossedDropProgress/CrossedDropEnd.h"
#include "FerrovelApp/CrossedDropProgress/NotchCrossedDropNoticing.h"
#include "FerrovelApp/DragDetection/DragActivityMonitor.h"
#include "FerrovelApp/DropRouter/DropMaterializer.h"
#include "FerrovelApp/DropRouter/DropPasteboardReading.h"
#include "FerrovelApp/DropRouter/DropRoute.h"
#include "FerrovelApp/Notch/NotchDropDestination.h"
#include "FerrovelApp/Notch/NotchDropPanelController.h"
#include "FerrovelApp/Notch/NotchDropReducer.h"
#include "FerrovelApp/Notch/NotchDropViewState.h"
#include "FerrovelCore/Bytes.h"
#include "FerrovelCore/Drag/DragSessionID.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelNet/Session/BulkSendOutcome.h"

class QMimeData;

namespace ferrovel {

class CrossedDropProgressCenter;

// The desktop pieces of the notch drop zone, made by the composition root: the drag monitor, the
// panel, the materializer, and the screen and pasteboard look-ups of the coordinator's dependencies
// (the app model supplies the rest).
struct NotchDropDesktop {
    std::shared_ptr<DragActivityMonitoring> monitor;
    std::shared_ptr<NotchDropPanelControlling> panel;
    std::shared_ptr<DropMaterializing> materializer;
    std::function<std::optional<NotchPanelScreen>(Point at)> screenAtPoint;
    std::function<std::shared_ptr<DropPasteboardReading>(const QMimeData* data)> makePasteboardReader;
    std::function<std::optional<NotchPanelScreen>()> crossedDropScreen;
    std::function<double()> primaryScreenHeight;
};

// The one owner of the notch drop zone: watches local drags, reveals the panel as a drag nears the top
// of the screen, prepares and sends what is dropped on a tile, follows each send to its receipt, shows
// drops and clipboard pulls arriving from other Macs, and dismisses finished states after a delay.
// The reducer decides what the panel shows; this carries out the sends, timers and clean-up. One per
// process, made by the app model. Main queue only.
class NotchDropCoordinator final : public NotchDropDestinationDelegate,
                                   public NotchCrossedDropNoticing,
                                   public std::enable_shared_from_this<NotchDropCoordinator> {
public:
    // What the coordinator asks of the rest of the application.
    struct Dependencies {
        // Every paired Mac, in the pairing's order (the argument is informative: the coordinator filters).
        std::function<std::vector<NotchPeerAvailability>(bool requiresBulk)> peerAvailability;
        // Starts a bulk batch of the files to the Mac; none when nothing was started.
        std::function<std::optional<BulkSendHandle>(const std::vector<std::string>& paths,
                                                     const std::string& machineID)>
            sendBulk;
        // Sends the inline payload in one control message; the key of its receipt, none when not sent.
        std::function<std::optional<PeerOperationKey>(WireNotchDropKind kind, const Bytes& data,
                                                      const std::string& machineID)>
            sendControl;
        std::function<void(const PeerOperationKey& key)> cancelBulk;
        // Adds the outgoing row of a started batch to the transfer list.
        std::function<void(const BulkSendHandle& handle, const std::string& displayName)> beginTransfer;
        // Runs the action on the main queue after the delay in seconds.
        std::function<void(double seconds, std::function<void()> action)> schedule;
        // The screen whose frame holds the point (the notch's space, y up), or none.
        std::function<std::optional<NotchPanelScreen>(Point at)> screenAtPoint;
        // A reader over the drag's data; null data reads the system drag pasteboard.
        std::function<std::shared_ptr<DropPasteboardReading>(const QMimeData* data)> makePasteboardReader;
        // The screen under the pointer, else the main screen, or none.
        std::function<std::optional<NotchPanelScreen>()> crossedDropScreen;
        // The primary screen's height in points, to turn the monitor's top-left locations into the
        // notch's bottom-left space.
        std::function<double()> primaryScreenHeight;
    };

    struct Parts {
        Dependencies dependencies;
        std::shared_ptr<DragActivityMonitoring> monitor;
        std::shared_ptr<NotchDropPanelControlling> panel;
        std::shared_ptr<DropMaterializing> materializer;
        std::shared_ptr<CrossedDropProgressCenter> crossedDrops;
    };

    // Delays, in seconds.
    static constexpr double classificationRetryDelay = 0.08;
    static constexpr double receiptTimeout = 8.0;
    static constexpr double preparationFailureDismissDelay = 3.0;
    static constexpr double crossedDropHoldDuration = 1.0;
    // How long a gesture that ended over a tile keeps the chooser for the drop read after it.
    static constexpr double gestureEndDropWait = 1.0;
    // How far the approach zone is trimmed while the panel is not shown, and how far the reaching zone
    // reaches beside and below the panel.
    static constexpr double approachTrim = 16;
    static constexpr double reachSideMargin = 16;
    static constexpr double reachBottomMargin = 36;

    // Makes the coordinator, points the monitor, the panel and the center's callbacks at it (weakly)
    // and leaves it disabled.
    static std::shared_ptr<NotchDropCoordinator> make(Parts parts);
    // Stops the monitor and cleans up a prepared drop still held.
    ~NotchDropCoordinator() override;

    // The terminal dismiss delay of a phase.
    static double dismissDelay(NotchDropPhase phase);

    void setEnabled(bool enabled);
    void handleDragActivity(const DragActivityReport& report);

    // The drag destination.
    std::shared_ptr<DropPasteboardReading> pasteboardReader(const QMimeData* data) override;
    std::optional<NotchTarget> target(Point at) override;
    void hover(const std::optional<NotchTarget>& target) override;
    void leaveChooser() override;
    bool drop(const DropRoute& route, const NotchTarget& target,
              std::shared_ptr<DropPasteboardReading> reader) override;

    void cancel();
    void bulkTransferEnded(const PeerOperationKey& key, const BulkSendTerminal& terminal);
    // A bulk send this started has moved `done` of its `total` bytes (ignored for other keys).
    void bulkTransferProgressed(const PeerOperationKey& key, uint64_t done, uint64_t total);
    void receiptReceived(const PeerOperationKey& key, WireNotchDropReceipt receipt);
    void peerDisconnected(const std::string& machineID);

    // Incoming drops, clipboard pulls and notices.
    void crossedDropsBegan(const std::string& fromName, const DragSessionID& gesture);
    void crossedDropEnded(const CrossedDropEnd& end);
    void dismissNotice();
    void showCrossedDropRows(const std::vector<CrossedDropProgress>& rows);
    void crossedDropLanded();
    void ghostLeftWithoutLanding();
    void showClipboardPullRows(const std::vector<CrossedDropProgress>& rows);

    // NotchCrossedDropNoticing.
    bool enabled() const override { return enabled_; }
    void showCrossedDropEnd(const CrossedDropEnd& end) override { crossedDropEnded(end); }
    void noteCrossedDropArrived(const std::string& fromName, const DragSessionID& gestureID) override {
        crossedDropsBegan(fromName, gestureID);
    }
    void clearCrossedDropNotice() override { dismissNotice(); }

    // Cancels every clipboard file pull in progress (set by the app model).
    std::function<void()> onCancelClipboardPulls;
    // Told each time the published state changes.
    std::function<void(const NotchDropViewState&)> onStateChanged;

    const Dependencies& dependencies() const { return dependencies_; }
    const NotchDropViewState& state() const { return state_; }
    NotchApproach pointerApproach() const { return pointerApproach_; }
    bool panelShown() const { return panelShown_; }
    const std::optional<PreparedDrop>& prepared() const { return prepared_; }
    const std::set<PeerOperationKey>& bulkKeys() const { return bulkKeys_; }
    bool crossedDropHoldActive() const { return crossedDropHoldActive_; }
    bool receivingClipboardPull() const { return receivingClipboardPull_; }

private:
    struct HeldRows {
        std::vector<CrossedDropProgress> rows;
    };
    using HeldCrossedDropOutcome = std::variant<HeldRows, CrossedDropEnd>;

    explicit NotchDropCoordinator(Parts parts);
    void install();
    // Runs the action later unless the coordinator is gone.
    void after(double seconds, std::function<void(NotchDropCoordinator&)> action);
    void reveal(const DropRoute& route, Point at);
    // The gesture is over: the approach disarms and an unused chooser hides.
    void endGesture();
    // Whether a gesture that ended at the point (screen space) left a drop on a tile still to be read.
    bool awaitsDropAfterEnd(Point at) const;
    void holdChooserForDrop(uint64_t dragGeneration);
    NotchApproach approach(const NotchDropViewState& next, Point at) const;
    std::vector<NotchPeer> eligiblePeers(const DropRoute& route) const;
    void prepare(const DropRoute& route, std::shared_ptr<DropPasteboardReading> reader, uint64_t generation,
                 std::vector<std::string> peerIDs);
    void prepared(DropPreparationResult result, const DropRoute& route, uint64_t generation,
                  const std::vector<std::string>& peerIDs);
    void send(const std::vector<std::string>& peerIDs);
    void scheduleReceiptTimeout(const PeerOperationKey& key);
    void settleCheck();
    void scheduleTerminalDismiss();
    void cleanUpPrepared();
    void refreshScreen();
    void showRows(const std::vector<CrossedDropProgress>& rows, bool force, bool landed);
    void holdExpired(uint64_t generation);
    void publish();

    std::shared_ptr<CrossedDropProgressCenter> crossedDrops_;
    NotchDropViewState state_;
    NotchDropReducer reducer_;
    Dependencies dependencies_;
    std::shared_ptr<DragActivityMonitoring> monitor_;
    std::shared_ptr<NotchDropPanelControlling> panel_;
    std::shared_ptr<DropMaterializing> materializer_;
    std::optional<PreparedDrop> prepared_;
    std::set<PeerOperationKey> bulkKeys_;
    std::optional<uint64_t> lastProbedGeneration_;
    std::optional<uint64_t> activeDragGeneration_;
    std::optional<DropRoute> activeRoute_;
    std::set<uint64_t> retriedGenerations_;
    // The wait, if any, of a gesture that ended over a tile for its drop; each wait has a serial of its own.
    std::optional<uint64_t> dropWait_;
    uint64_t dropWaitSerial_ = 0;
    std::optional<NotchPanelScreen> lastScreen_;
    NotchApproach pointerApproach_ = NotchApproach::armed;
    bool enabled_ = false;
    bool terminalDismissScheduled_ = false;
    bool panelShown_ = false;
    std::optional<NotchDropViewState> lastPublishedState_;
    std::optional<NotchPanelScreen> lastPublishedScreen_;
    std::optional<NotchApproach> lastPublishedApproach_;
    std::optional<HeldCrossedDropOutcome> heldCrossedDropOutcome_;
    bool crossedDropHoldActive_ = false;
    bool receivingClipboardPull_ = false;
    std::set<DragSessionID> crossedDropGestures_;
};

// An inventory as the classification trace shows it: counts and sizes, never the content.
std::string notchInventoryDescription(const DropInventory& inventory);

}  // namespace ferrovel
