// The settle: the timer after a gesture's release, the reads of the focused element, and the
// decision whether the selection is copied, read again or left alone.
#include <algorithm>
#include <utility>

#include "FerrovelApp/SelectToCopy/SelectToCopyController.h"

namespace ferrovel {

namespace {

// Exact, case-sensitive equality; a bundle ID that merely starts with a listed one does not match.
bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

const std::vector<std::string>& SelectToCopyController::spreadsheetBundleIDs() {
    static const std::vector<std::string> ids = {"com.microsoft.Excel", "com.apple.iWork.Numbers",
                                                 "com.libreoffice.script.calc", "org.tabos.taboscalc"};
    return ids;
}

// Matched as case-sensitive substrings of the window title, which catches spreadsheets running
// inside a browser, where the bundle ID is the browser's. The leading " - " matters: "Book1 -
// Excel" matches, "Excel tips" does not.
const std::vector<std::string>& SelectToCopyController::spreadsheetTitleMarkers() {
    static const std::vector<std::string> markers = {
        "Google Sheets", "Microsoft Excel Online", "Excel Online",  " - Excel",
        "Zoho Sheet",    "Airtable",               "Smartsheet",    "Grist",
        "EtherCalc",     "Spreadsheet.com",        " - Numbers",    "Quip Spreadsheet",
        "OnlyOffice Spreadsheet", "Cryptpad Sheet", "Collabora",    "Nextcloud Office"};
    return markers;
}

const std::vector<std::string>& SelectToCopyController::textRoles() {
    static const std::vector<std::string> roles = {"AXTextField", "AXTextArea", "AXTextView", "AXComboBox",
                                                   "AXSearchField"};
    return roles;
}

const std::vector<std::string>& SelectToCopyController::fileManagerBundleIDs() {
    static const std::vector<std::string> ids = {
        "com.apple.finder",          "com.cocoatech.PathFinder", "com.binarynights.ForkLift-3",
        "com.binarynights.ForkLift3", "com.eltima.cmd1",          "com.electronicteam.CommanderOne",
        "org.yanex.marta"};
    return ids;
}

const std::vector<std::string>& SelectToCopyController::nonTextRoles() {
    static const std::vector<std::string> roles = {
        "AXOutline",  "AXTable", "AXBrowser",  "AXList",        "AXRow",        "AXCell",       "AXGrid",
        "AXGridCell", "AXMenu",  "AXMenuItem", "AXMenuBar",     "AXMenuBarItem", "AXMenuButton"};
    return roles;
}

bool SelectToCopyController::isSpreadsheet(const SelectionAXSnapshot& s) {
    if (contains(spreadsheetBundleIDs(), s.bundleID))
        return true;
    const auto& markers = spreadsheetTitleMarkers();
    return std::any_of(markers.begin(), markers.end(),
                       [&](const std::string& marker) { return s.windowTitle.find(marker) != std::string::npos; });
}

// Tells a small input, such as a cell editor or formula field, from the grid itself. In a window
// 800 high, an element 399 high is small and one 400 high is not. A missing frame or a window
// without height gives false, so a spreadsheet is then treated as its grid.
bool SelectToCopyController::isSmallFocusedElement(const SelectionAXSnapshot& s) {
    return s.windowFrame && s.focusedElementFrame && s.windowFrame->height > 0 &&
           s.focusedElementFrame->height < s.windowFrame->height / 2;
}

// True where a selection means cells, rows or files rather than text; both copy paths refuse such
// a surface. The order matters: a text role is tested before the file manager list, so a name
// being edited in a file manager still counts as text, while its other elements do not.
bool SelectToCopyController::isNonTextSurface(const std::optional<SelectionAXSnapshot>& snapshot) {
    if (!snapshot)
        return false;
    const auto& s = *snapshot;
    if (isSpreadsheet(s))
        return !isSmallFocusedElement(s);
    if (contains(textRoles(), s.role))
        return false;
    if (contains(fileManagerBundleIDs(), s.bundleID))
        return true;
    return contains(nonTextRoles(), s.role);
}

// Says whether the content is text that can be selected but not edited, which earns longer retries
// and is weighed when copying without text. Known editable content is ruled out first, then
// non-text surfaces by the same order as isNonTextSurface. What remains passes if it is known to
// be uneditable; with editability unknown, it needs a static text role, a selection found in a web
// area, or a text-like role in a browser.
bool SelectToCopyController::isReadonlyTextSurface(const std::optional<SelectionAXSnapshot>& snapshot) {
    if (!snapshot || snapshot->isEditable == std::optional<bool>(true))
        return false;
    const auto& s = *snapshot;
    if (isSpreadsheet(s)) {
        if (!isSmallFocusedElement(s))
            return false;
    } else if (!contains(textRoles(), s.role)) {
        if (contains(fileManagerBundleIDs(), s.bundleID) || contains(nonTextRoles(), s.role))
            return false;
    }
    if (s.isEditable == std::optional<bool>(false))
        return true;
    if (s.role == "AXStaticText" || s.webAreaProbeFoundSelection)
        return true;
    if (isBrowserBundleID(s.bundleID))
        return textLikeRoles().count(s.role) != 0;
    return false;
}

// Unknown editability counts as editing only while the user is typing; a known false does not,
// even then. The last test adds small spreadsheet inputs. As isNonTextSurface refuses the rest of
// a spreadsheet, spreadsheet text is copied only with this setting off and a small element
// focused.
bool SelectToCopyController::shouldSkipForEditing(const std::optional<SelectionAXSnapshot>& snapshot,
                                                  bool skipWhenEditing, bool typing) {
    if (!skipWhenEditing || !snapshot)
        return false;
    if (snapshot->isEditable == std::optional<bool>(true) || (!snapshot->isEditable && typing))
        return true;
    return isSpreadsheet(*snapshot) && isSmallFocusedElement(*snapshot);
}

bool SelectToCopyController::isInTitleBar(const std::optional<Point>& point, const std::optional<Rect>& frame) {
    return isInTitleBar(point, frame, titleBarHeight);
}

// The band includes its edges and is measured down from the top: with minY 100 and a height of 30,
// y from 100 to 130 is inside. A missing point or frame, or a height of 0, is never a title bar.
bool SelectToCopyController::isInTitleBar(const std::optional<Point>& point, const std::optional<Rect>& frame,
                                          double barHeight) {
    if (!point || !frame || frame->width <= 0 || frame->height <= 0 || barHeight <= 0)
        return false;
    return point->x >= frame->minX() && point->x <= frame->maxX() && point->y >= frame->minY() &&
           point->y <= frame->minY() + barHeight;
}

// Recognizes a drag that began in a window whose program was just coming to the front, while the
// read still described the previous program. The sign is that the mouse went down outside the
// window read. Waiting is refused once a settle read of this episode came from the frontmost
// program, or when a different program from the awaited one has come to the front.
bool SelectToCopyController::shouldAwaitActivation(const SelectionAXSnapshot& s, int32_t frontmostPID,
                                                   const SelectionEpisode& episode) const {
    if (episode.gesture != SelectionGestureKind::mouse)
        return false;
    if (settleReadApp_ && settleReadApp_->episodeID == episode.id)
        return false;
    if (episode.awaitingActivationPID && *episode.awaitingActivationPID != frontmostPID)
        return false;
    if (!episode.mouseDownLocation || !s.windowFrame || s.windowFrame->width <= 0 || s.windowFrame->height <= 0)
        return false;
    return !s.windowFrame->contains(*episode.mouseDownLocation);
}

// Read-only and browser content gets 8 retries 50 ms apart, 400 ms in total; the rest, including a
// failed read, gets 5 at 45 ms, 225 ms in total. The time the reads take comes on top.
SelectToCopyController::RetryPolicy SelectToCopyController::settleRetryPolicy(
    const std::optional<SelectionAXSnapshot>& snapshot, bool readonlyContent) {
    if (readonlyContent || (snapshot && isBrowserBundleID(snapshot->bundleID)))
        return {maxReadonlySettleRetries, readonlySettleRetryMs};
    return {maxSettleRetries, settleRetryMs};
}

// Starts the settle over from now. A second release 50 ms after the first cancels the first timer,
// so the read starts 120 ms after the first release, not 70. Raising the generation makes
// finishSettleRead drop the reply of a read already under way, even if cancelling its ticket came
// too late.
void SelectToCopyController::scheduleSettle() {
    auto episode = pendingEpisode_;
    if (!episode || episode->physicalGestureActive)
        return;
    episode->releasedAtMs = parts_.scheduler->nowMs();
    ++settleReadGeneration_;
    if (auto ticket = std::exchange(settleReadTicket_, nullptr))
        ticket->cancel();
    if (auto task = std::exchange(settleTask_, nullptr))
        task->cancel();
    settleTask_ = parts_.scheduler->schedule(coalesceMs, weakly(&SelectToCopyController::settleFired));
}

// Unlike scheduleSettle, this keeps the release time and the generation: a retry belongs to the
// same release and must not make it look fresh.
void SelectToCopyController::scheduleRetry(int64_t retryMs) {
    if (auto task = std::exchange(settleTask_, nullptr))
        task->cancel();
    settleTask_ = parts_.scheduler->schedule(retryMs, weakly(&SelectToCopyController::settleFired));
}

void SelectToCopyController::handleSelectionChange() {
    if (!parts_.enabled() || screenshotArmed_ || !pendingEpisode_ || pendingEpisode_->handled)
        return;
    auto episode = pendingEpisode_;
    // Recorded before the checks below, so the change counts for the episode even when no read may
    // be made now.
    episode->sawSelectionChange = true;
    if (!parts_.localControlActive() || parts_.secureInputActive())
        return;
    // One read at a time per episode: changes arriving meanwhile only set the dirty flag, so ten
    // of them during one read lead to a single follow-up read.
    if (axChangeRead_ && axChangeRead_->episodeID == episode->id) {
        axChangeReadDirty_ = true;
        return;
    }
    startSelectionChangeRead(episode);
}

// The token marks this read as the current one. The flag is cleared before the read starts, so a
// change arriving during it is noticed.
void SelectToCopyController::startSelectionChangeRead(const std::shared_ptr<SelectionEpisode>& episode) {
    const uint64_t token = ++axChangeReadToken_;
    axChangeRead_ = ChangeRead{episode->id, token};
    axChangeReadDirty_ = false;
    parts_.axReader->read(std::nullopt, Point{}, episode->readTicket,
                          [weak = weak_from_this(), id = episode->id, token](SelectionAXRead read) {
                              if (auto self = weak.lock())
                                  self->finishSelectionChangeRead(id, token, read);
                          });
}

// Stores what the read found and starts the follow-up read if one is due. A reply for another or a
// handled episode changes nothing in the pending one. A reply with an older token cannot clear the
// record of a newer read.
void SelectToCopyController::finishSelectionChangeRead(uint64_t episodeID, uint64_t token,
                                                       const SelectionAXRead& read) {
    bool current = false;
    if (axChangeRead_ && axChangeRead_->token == token) {
        axChangeRead_.reset();
        current = true;
    }
    auto episode = pendingEpisode_;
    const bool same = episode && episode->id == episodeID && !episode->handled;
    if (same && read.snapshot) {
        const auto& s = *read.snapshot;
        // Set once: the source stays where the selection was first seen, and finishSettleRead
        // compares its pid with the program finally read. The text and range below follow the
        // latest read instead.
        if (!episode->source)
            episode->source = SelectionSourceIdentity{s.pid, s.focusedElement, s.selectedRange};
        episode->latestPlainUTF8 = s.plainUTF8;
        episode->latestSelectedRange = s.selectedRange;
    }
    if (current && axChangeReadDirty_) {
        axChangeReadDirty_ = false;
        if (pendingEpisode_ && pendingEpisode_->id == episodeID)
            handleSelectionChange();
    }
}

// Runs after the settle delay and after each retry delay, so it checks the state afresh before
// asking for a read. The copy paths are entered only from that read's reply.
void SelectToCopyController::settleFired() {
    settleTask_ = nullptr;
    if (!gateAllows()) {
        resetEpisode();
        return;
    }
    auto episode = pendingEpisode_;
    if (!episode || episode->handled)
        return;
    // Ended without a settle read, so this gesture leads to no copy here.
    if (episode->gesture == SelectionGestureKind::cmdA) {
        endEpisode(episode);
        return;
    }
    if (episode->physicalGestureActive)
        return;
    if (!qualifies(*episode)) {
        endEpisode(episode);
        return;
    }
    if (releaseTooOld(*episode)) {
        resetEpisode();
        return;
    }
    // A change came in while an earlier read was running; a newer one is started now rather than
    // after that read's reply.
    if (axChangeReadDirty_ && axChangeRead_ && axChangeRead_->episodeID == episode->id)
        startSelectionChangeRead(episode);
    auto ticket = std::make_shared<SelectionReadTicket>();
    settleReadTicket_ = ticket;
    const uint64_t generation = settleReadGeneration_;
    // Only a mouse gesture has a place on screen to look at; the others rely on the focused
    // element.
    const std::optional<Point> point =
        episode->gesture == SelectionGestureKind::mouse ? episode->mouseDownLocation : std::nullopt;
    parts_.axReader->read(true, point, ticket,
                          [weak = weak_from_this(), generation, id = episode->id](SelectionAXRead read) {
                              if (auto self = weak.lock())
                                  self->finishSettleRead(read, generation, id);
                          });
}

// Turns one settle read into a copy, a retry or an abandoned episode. The guards run from identity
// to content: same episode, right program, no secure field, no editing, and only then text or
// menu. Without a snapshot the program checks are passed over, but neither copy path can be
// reached, so the episode is retried and finally reset.
void SelectToCopyController::finishSettleRead(const SelectionAXRead& read, uint64_t generation,
                                              uint64_t episodeID) {
    auto episode = pendingEpisode_;
    // A reply can arrive after a new release, a new episode or a new press; it must not act on
    // state it was not read for.
    if (generation != settleReadGeneration_ || !episode || episode->id != episodeID || episode->handled ||
        episode->physicalGestureActive)
        return;
    if (!gateAllows()) {
        resetEpisode();
        return;
    }
    const auto& snapshot = read.snapshot;
    if (releaseTooOld(*episode)) {
        resetEpisode();
        return;
    }
    const bool readonlyContent = isReadonlyTextSurface(snapshot);
    // Unknown editability is included here; only a known editable element is excluded. The result
    // matters solely for a copy without text.
    const bool opaqueApp =
        snapshot && snapshot->focusedElement == 0 && snapshot->isEditable != std::optional<bool>(true);
    const RetryPolicy policy = settleRetryPolicy(snapshot, readonlyContent);
    if (snapshot) {
        const auto& s = *snapshot;
        const auto front = parts_.axReader->frontmostAppPID();
        if (!front) {
            resetEpisode();
            return;
        }
        // The read describes a program that is not in front. Say it came from pid 10 while pid 20
        // is in front: if the drag began outside pid 10's window, pid 20 is remembered and the
        // read is repeated. These waits use the same retry counter as the reads for missing text.
        if (s.pid != *front) {
            if (shouldAwaitActivation(s, *front, *episode) && episode->settleRetries < policy.maxRetries) {
                ++episode->settleRetries;
                episode->awaitingActivationPID = *front;
                scheduleRetry(policy.retryMs);
            } else {
                resetEpisode();
            }
            return;
        }
        // The wait ends only when the awaited program is the one read and its window contains the
        // point where the mouse went down; otherwise the selection may belong elsewhere.
        if (episode->awaitingActivationPID) {
            if (s.pid != *episode->awaitingActivationPID || !episode->mouseDownLocation || !s.windowFrame ||
                !s.windowFrame->contains(*episode->mouseDownLocation)) {
                resetEpisode();
                return;
            }
            episode->awaitingActivationPID.reset();
        }
        // The first read from the frontmost program fixes the pid for the episode. If a retry then
        // finds another program in front, its selection is not the one the gesture made.
        if (!settleReadApp_ || settleReadApp_->episodeID != episode->id) {
            settleReadApp_ = ReadApp{episode->id, s.pid};
        } else if (settleReadApp_->pid != s.pid) {
            resetEpisode();
            return;
        }
        // Comes before any use of the text, so a secure field's content reaches neither the
        // clipboard nor the menu path.
        if (s.isSecureField) {
            resetEpisode();
            return;
        }
    }
    const bool typing = snapshot && parts_.gestureMonitor->isTyping(snapshot->pid);
    if (shouldSkipForEditing(snapshot, parts_.skipWhenEditing(), typing)) {
        resetEpisode();
        return;
    }
    // Empty text is treated like no text, so it can be retried instead of replacing the clipboard
    // with nothing.
    std::optional<std::vector<uint8_t>> text;
    if (snapshot && snapshot->plainUTF8 && !snapshot->plainUTF8->empty())
        text = snapshot->plainUTF8;
    const bool qualified = qualifies(*episode);
    const bool mouse = episode->gesture == SelectionGestureKind::mouse;
    // Where the desktop tells how tall the window's title bar is (none at all on an undecorated
    // window), that band is the one a drag moves the window by.
    const bool inTitleBar =
        mouse && snapshot &&
        isInTitleBar(episode->mouseDownLocation, snapshot->windowFrame,
                     snapshot->titleBarHeight.value_or(titleBarHeight));
    // Text in hand is used at once, with no need for the Copy command to be enabled. It is refused
    // when the first selection change came from a different program than this read.
    if (text && qualified) {
        if (isNonTextSurface(snapshot) || (episode->source && episode->source->pid != snapshot->pid) ||
            inTitleBar) {
            resetEpisode();
            return;
        }
        copySelectedText(episode, *snapshot, std::move(*text));
        return;
    }
    // copyEnabled must be known to be true; unknown is not enough. The accuracy setting has its
    // say in whether the gesture alone is sufficient evidence of a selection.
    const bool justified = snapshot && snapshot->copyEnabled == std::optional<bool>(true) &&
                           episode->justifiesCopyWithoutText(parts_.accuracy(), readonlyContent, opaqueApp);
    // Text may show up a little after the release, so a qualified gesture is read again while
    // retries last. With the shorter policy and a counter starting at 0, that is at most six
    // reads.
    if (!text && qualified && !justified && episode->settleRetries < policy.maxRetries) {
        ++episode->settleRetries;
        scheduleRetry(policy.retryMs);
        return;
    }
    if (justified) {
        if (isNonTextSurface(snapshot) || inTitleBar) {
            resetEpisode();
            return;
        }
        copyThroughMenu(episode, *snapshot);
        return;
    }
    // Reached when the retries are used up or the gesture does not qualify, and nothing justifies
    // pressing Copy.
    resetEpisode();
}

}  // namespace ferrovel
