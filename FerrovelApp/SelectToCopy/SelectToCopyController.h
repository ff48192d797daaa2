#pragma once
// Decides, for every selection gesture in another program, whether to copy the selection and how:
// a gesture opens an episode, its release arms a short settle timer, the settle read of the focused
// element decides, and a copy is verified on the clipboard before it counts. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FerrovelApp/Clipboard/PasteboardTextProbe.h"
#include "FerrovelApp/NotchHUD/NotchHUDPresenting.h"
#include "FerrovelApp/SelectToCopy/SelectToCopyScheduler.h"
#include "FerrovelApp/SelectToCopy/SelectionGestureMonitor.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "FerrovelApp/Support/LocalCopySynthesizer.h"

namespace ferrovel {

class SelectToCopyController final : public std::enable_shared_from_this<SelectToCopyController> {
public:
    struct Parts {
        // The four settings, read live on every call.
        std::function<bool()> enabled;
        std::function<bool()> showHUD;
        std::function<SelectToCopyAccuracy()> accuracy;
        std::function<bool()> skipWhenEditing;
        // The keyboard and pointer act on this machine now.
        std::function<bool()> localControlActive;
        // Secure keyboard entry is on somewhere.
        std::function<bool()> secureInputActive;
        // This process may read other programs' selections.
        std::function<bool()> axTrusted;
        std::shared_ptr<SelectionGestureMonitoring> gestureMonitor;
        std::shared_ptr<SelectionAXReading> axReader;
        // Posts the Copy keystroke when a Copy menu press did not copy; none: nothing is posted and
        // such an episode is abandoned. The text path never posts a key: it writes the text it read.
        std::shared_ptr<LocalCopySynthesizing> synthesizer;
        // A fresh probe over the desktop's clipboard for every look.
        std::function<PasteboardTextProbe()> probeFactory;
        std::shared_ptr<SelectToCopyScheduling> scheduler;
        // Shows "Copied"; none: no notice.
        std::shared_ptr<NotchHUDPresenting> hud;
    };

    static constexpr int64_t screenshotSuppressMs = 2500;
    static constexpr int64_t coalesceMs = 70;
    static constexpr int64_t verifyDeadlineMs = 320;
    static constexpr int64_t verifyPollMs = 10;
    static constexpr int64_t settleRetryMs = 45;
    static constexpr int64_t maxSettleRetries = 5;
    static constexpr int64_t readonlySettleRetryMs = 50;
    static constexpr int64_t maxReadonlySettleRetries = 8;
    static constexpr int64_t fallbackBackstopMs = 60;
    static constexpr int64_t episodeDeadlineMs = 2000;
    static constexpr double titleBarHeight = 30;

    static std::shared_ptr<SelectToCopyController> make(Parts parts);
    ~SelectToCopyController();
    SelectToCopyController(const SelectToCopyController&) = delete;
    SelectToCopyController& operator=(const SelectToCopyController&) = delete;

    // Starts following gestures and selection changes while the setting is on; repeats do nothing.
    void start();
    // Drops the episode and every timer, forgets the last copy and stops the monitor and the reader.
    // Safe to repeat.
    void stop();

    void handleGesture(SelectionGestureEvent event);
    void handleSelectionChange();

    bool isStarted() const { return started_; }
    const std::shared_ptr<SelectionEpisode>& pendingEpisode() const { return pendingEpisode_; }
    const std::optional<SelectionFingerprint>& lastPathACopy() const { return lastPathACopy_; }
    const std::shared_ptr<SelectionAXReading>& axReader() const { return parts_.axReader; }

    // The classifiers of the settle decision.
    static bool isSpreadsheet(const SelectionAXSnapshot& snapshot);
    static bool isSmallFocusedElement(const SelectionAXSnapshot& snapshot);
    static bool isNonTextSurface(const std::optional<SelectionAXSnapshot>& snapshot);
    static bool isReadonlyTextSurface(const std::optional<SelectionAXSnapshot>& snapshot);
    static bool shouldSkipForEditing(const std::optional<SelectionAXSnapshot>& snapshot, bool skipWhenEditing,
                                     bool typing);
    static bool isInTitleBar(const std::optional<Point>& point, const std::optional<Rect>& windowFrame);
    // The same for a title bar of the given height (0: the window has none).
    static bool isInTitleBar(const std::optional<Point>& point, const std::optional<Rect>& windowFrame,
                             double barHeight);
    bool shouldAwaitActivation(const SelectionAXSnapshot& snapshot, int32_t frontmostPID,
                               const SelectionEpisode& episode) const;
    struct RetryPolicy {
        int64_t maxRetries;
        int64_t retryMs;
        bool operator==(const RetryPolicy&) const = default;
    };
    static RetryPolicy settleRetryPolicy(const std::optional<SelectionAXSnapshot>& snapshot, bool readonlyContent);

    // The data sets the classifiers match.
    static const std::vector<std::string>& spreadsheetBundleIDs();
    static const std::vector<std::string>& spreadsheetTitleMarkers();
    static const std::vector<std::string>& textRoles();
    static const std::vector<std::string>& fileManagerBundleIDs();
    static const std::vector<std::string>& nonTextRoles();

private:
    explicit SelectToCopyController(Parts parts);

    // Gate and episodes.
    bool gateAllows() const;
    void resetEpisode();
    void beginEpisode(SelectionGestureKind kind);
    void endEpisode(const std::shared_ptr<SelectionEpisode>& episode);
    bool releaseTooOld(const SelectionEpisode& episode) const;
    static bool qualifies(const SelectionEpisode& episode);
    std::function<void()> weakly(void (SelectToCopyController::*method)());

    // Settle.
    void scheduleSettle();
    void startSelectionChangeRead(const std::shared_ptr<SelectionEpisode>& episode);
    void finishSelectionChangeRead(uint64_t episodeID, uint64_t token, const SelectionAXRead& read);
    void settleFired();
    void finishSettleRead(const SelectionAXRead& read, uint64_t generation, uint64_t episodeID);
    void scheduleRetry(int64_t retryMs);

    // Copy paths.
    void copySelectedText(const std::shared_ptr<SelectionEpisode>& episode, const SelectionAXSnapshot& snapshot,
                          std::vector<uint8_t> text);
    void verifySynthesizedCopy(const std::shared_ptr<SelectionEpisode>& episode, const std::vector<uint8_t>& text,
                               const SelectionFingerprint& fingerprint, int64_t before,
                               const std::optional<std::vector<uint8_t>>& previousText);
    void copyThroughMenu(const std::shared_ptr<SelectionEpisode>& episode, const SelectionAXSnapshot& snapshot);
    bool pressOrSynthesize(const std::shared_ptr<SelectionEpisode>& episode, int32_t pid, int64_t before);
    bool stillFrontAndInTime(const SelectionEpisode& episode, int32_t pid) const;
    void backstop(const std::shared_ptr<SelectionEpisode>& episode, int64_t before, int32_t pid);
    void verifyMenuCopy(const std::shared_ptr<SelectionEpisode>& episode, int64_t before,
                        const std::optional<PasteboardTextProbe::Snapshot>& saved,
                        const std::optional<std::vector<uint8_t>>& previousText);
    void cancelVerify();
    void confirm(const std::shared_ptr<SelectionEpisode>& episode);
    void flashIfNew(const std::optional<std::vector<uint8_t>>& copied,
                    const std::optional<std::vector<uint8_t>>& previousText);

    const Parts parts_;
    uint64_t nextEpisodeID_ = 1;
    std::shared_ptr<SelectionEpisode> pendingEpisode_;
    std::shared_ptr<SelectToCopyCancellable> settleTask_;
    std::shared_ptr<SelectToCopyCancellable> verifyTask_;
    std::shared_ptr<SelectToCopyCancellable> backstopTask_;
    uint64_t settleReadGeneration_ = 0;
    std::shared_ptr<SelectionReadTicket> settleReadTicket_;
    struct ChangeRead {
        uint64_t episodeID;
        uint64_t token;
    };
    std::optional<ChangeRead> axChangeRead_;
    uint64_t axChangeReadToken_ = 0;
    bool axChangeReadDirty_ = false;
    struct ReadApp {
        uint64_t episodeID;
        int32_t pid;
    };
    std::optional<ReadApp> settleReadApp_;
    std::optional<SelectionFingerprint> lastPathACopy_;
    bool started_ = false;
    bool screenshotArmed_ = false;
    std::shared_ptr<SelectToCopyCancellable> screenshotResetTask_;
};

}  // namespace ferrovel
