#pragma once
// The values copy on select passes between its gesture side, its Accessibility side and its
// controller: gesture events, episodes, what a read of the focused element saw, and the reader's
// interface.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectToCopyAccuracy.h"
#include "FerrovelCore/Geometry/Point.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

// What the gesture monitor reports. mouseMultiClick is a press with a click count of two or more;
// keyboardSelect a Shift-modified cursor or selection key; cmdADown/cmdAUp frame a select-all press.
enum class SelectionGestureEvent : uint8_t {
    mouseDown,
    mouseUp,
    mouseDragged,
    mouseMultiClick,
    shiftDown,
    shiftUp,
    keyboardSelect,
    cmdADown,
    cmdAUp,
    screenshotHotkey,
};
// The case's name ("mouseDown" ...), for logs and test traces.
std::string_view traceLabel(SelectionGestureEvent event);

// The kind of gesture that opened an episode; axOnly stands for one without a physical gesture.
enum class SelectionGestureKind : uint8_t { mouse, shiftKeyboard, cmdA, axOnly };

// Cancels a read that has not started yet. Shared between the controller and the read queue; once
// cancelled it stays cancelled. Any thread.
class SelectionReadTicket {
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

// The element a selection was seen in. selectedRange is "location-length" in decimal ("12-5").
struct SelectionSourceIdentity {
    int32_t pid = 0;
    uint64_t focusedElement = 0;
    std::optional<std::string> selectedRange;
    bool operator==(const SelectionSourceIdentity&) const = default;
};

// One selection recognised again within this run: its source and a hash of its bytes with their count.
// Never stored, so the hash need only be stable while the program runs.
struct SelectionFingerprint {
    int32_t pid = 0;
    uint64_t focusedElement = 0;
    std::optional<std::string> selectedRange;
    int64_t textHash = 0;
    int64_t textLength = 0;
    bool operator==(const SelectionFingerprint&) const = default;

    static SelectionFingerprint make(const SelectionSourceIdentity& source, std::span<const uint8_t> text);
};

// What one Accessibility read saw in the frontmost application. Frames are in global screen points,
// origin at the top left of the main display, y growing downwards.
struct SelectionAXSnapshot {
    int32_t pid = 0;
    uint64_t focusedElement = 0;  // 0: no focused element was read
    std::optional<std::string> selectedRange;
    std::optional<std::vector<uint8_t>> plainUTF8;
    bool isSecureField = false;
    std::string role;      // empty when none was read
    std::string bundleID;  // empty when the application has none
    std::optional<Rect> windowFrame;
    // The title bar's height along the window's top, when the desktop says; none: the usual height.
    std::optional<double> titleBarHeight;
    std::optional<Rect> focusedElementFrame;
    std::string windowTitle;
    std::optional<bool> copyEnabled;  // none: the Copy item was not found or not read
    std::optional<bool> isEditable;   // none: the element does not say
    bool webAreaProbeFoundSelection = false;
    bool operator==(const SelectionAXSnapshot&) const = default;
};

// The result of one read, with the words of its summary line as raw values.
struct SelectionAXRead {
    enum class Outcome : uint8_t { complete, budgetExhausted, noFrontmostApp, superseded, ownProcess };
    enum class CopyMenu : uint8_t { enabled, disabled, notFound, unreadable, notReached };
    enum class WebProbe : uint8_t { notRun, found, missed, cutOff };

    std::optional<SelectionAXSnapshot> snapshot;
    int64_t durationMs = 0;
    Outcome outcome = Outcome::complete;
    CopyMenu copyMenu = CopyMenu::notReached;
    WebProbe webProbe = WebProbe::notRun;
    // Why the application's accessibility tree was not read ("no accessibility bus…"); empty when it
    // was, or when the read did not get that far.
    std::string treeNote;
    bool operator==(const SelectionAXRead&) const = default;

    // A read that ran to its end: the Copy item's state follows the snapshot, no web probe ran.
    static SelectionAXRead make(std::optional<SelectionAXSnapshot> snapshot, int64_t durationMs);
    // The three reads that saw nothing.
    static const SelectionAXRead noFrontmostApp;
    static const SelectionAXRead superseded;
    static const SelectionAXRead ownProcess;

    // One line for diagnostics: "snapMs=12 read=complete menu=on probe=found bundle=… focus=… sel=42
    // edit=no", and tree="…" with the tree's note when there is one.
    std::string summaryLine() const;
};
std::string_view rawValue(SelectionAXRead::Outcome outcome);
std::string_view rawValue(SelectionAXRead::CopyMenu copyMenu);
std::string_view rawValue(SelectionAXRead::WebProbe webProbe);

// One selection gesture from its start to its copy or abandonment, shared between the controller and
// the work it schedules. Main thread only.
class SelectionEpisode {
public:
    SelectionEpisode(uint64_t id, SelectionGestureKind gesture, int64_t changeCountBaseline);

    const uint64_t id;
    const SelectionGestureKind gesture;
    int64_t changeCountBaseline;
    std::optional<SelectionSourceIdentity> source;
    std::optional<std::vector<uint8_t>> latestPlainUTF8;
    std::optional<std::string> latestSelectedRange;
    bool handled = false;
    bool physicalGestureActive;  // the button, Shift or select-all is still held
    bool didDrag = false;
    bool didMultiClick = false;
    bool didShiftClick = false;
    bool didKeyboardSelect = false;
    std::optional<Point> mouseDownLocation;
    int64_t settleRetries = 0;
    bool sawSelectionChange = false;
    const std::shared_ptr<SelectionReadTicket> readTicket = std::make_shared<SelectionReadTicket>();
    std::optional<int64_t> releasedAtMs;
    std::optional<int32_t> awaitingActivationPID;

    // Whether the gesture alone justifies pressing the application's Copy command when no selected
    // text could be read, at this accuracy.
    bool justifiesCopyWithoutText(SelectToCopyAccuracy accuracy, bool readonlyContent, bool opaqueApp) const;
};

// Reads the frontmost application's selection through Accessibility.
class SelectionAXReading {
public:
    virtual ~SelectionAXReading() = default;
    // Starts observing the frontmost application's selection; onChanged runs on the main thread.
    virtual void start(std::function<void()> onChanged) = 0;
    // Stops observing and drops onChanged.
    virtual void stop() = 0;
    // Lets a read in progress finish before the program quits (a bounded wait).
    virtual void finishBeforeQuit() = 0;
    // Reads the focused element once; completion runs exactly once on the main thread. webProbe: true
    // allows the web-area search and the point probe, false only the point probe, none neither.
    virtual void read(std::optional<bool> webProbe, std::optional<Point> point,
                      std::shared_ptr<SelectionReadTicket> ticket,
                      std::function<void(SelectionAXRead)> completion) = 0;
    // Presses the Copy menu item of that application; true when the press was performed.
    virtual bool pressCopyMenu(int32_t pid) = 0;
    virtual std::optional<int32_t> frontmostAppPID() = 0;
};

// Application identifiers and Accessibility roles the controller and the reader recognise. Kept as
// data: they only ever match the identifiers and roles a reader reports.
const std::unordered_set<std::string>& chromiumBundleIDs();
const std::unordered_set<std::string>& safariBundleIDs();
// Both sets above.
bool isBrowserBundleID(const std::string& bundleID);
const std::unordered_set<std::string>& textLikeRoles();
const std::unordered_set<std::string>& editableRoles();

}  // namespace ferrovel
