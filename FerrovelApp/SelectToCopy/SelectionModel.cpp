#include "FerrovelApp/SelectToCopy/SelectionModel.h"

#include <functional>

namespace ferrovel {

std::string_view traceLabel(SelectionGestureEvent event) {
    switch (event) {
        case SelectionGestureEvent::mouseDown:
            return "mouseDown";
        case SelectionGestureEvent::mouseUp:
            return "mouseUp";
        case SelectionGestureEvent::mouseDragged:
            return "mouseDragged";
        case SelectionGestureEvent::mouseMultiClick:
            return "mouseMultiClick";
        case SelectionGestureEvent::shiftDown:
            return "shiftDown";
        case SelectionGestureEvent::shiftUp:
            return "shiftUp";
        case SelectionGestureEvent::keyboardSelect:
            return "keyboardSelect";
        case SelectionGestureEvent::cmdADown:
            return "cmdADown";
        case SelectionGestureEvent::cmdAUp:
            return "cmdAUp";
        case SelectionGestureEvent::screenshotHotkey:
            return "screenshotHotkey";
    }
    return "?";
}

void SelectionReadTicket::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

bool SelectionReadTicket::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

SelectionFingerprint SelectionFingerprint::make(const SelectionSourceIdentity& source,
                                                std::span<const uint8_t> text) {
    const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
    return SelectionFingerprint{source.pid, source.focusedElement, source.selectedRange,
                                static_cast<int64_t>(std::hash<std::string_view>{}(bytes)),
                                static_cast<int64_t>(text.size())};
}

namespace {

SelectionAXRead fixedRead(SelectionAXRead::Outcome outcome) {
    SelectionAXRead read;
    read.outcome = outcome;
    return read;
}

}  // namespace

const SelectionAXRead SelectionAXRead::noFrontmostApp = fixedRead(Outcome::noFrontmostApp);
const SelectionAXRead SelectionAXRead::superseded = fixedRead(Outcome::superseded);
const SelectionAXRead SelectionAXRead::ownProcess = fixedRead(Outcome::ownProcess);

SelectionAXRead SelectionAXRead::make(std::optional<SelectionAXSnapshot> snapshot, int64_t durationMs) {
    SelectionAXRead read;
    read.durationMs = durationMs;
    if (!snapshot)
        read.copyMenu = CopyMenu::notReached;
    else if (!snapshot->copyEnabled)
        read.copyMenu = CopyMenu::notFound;
    else
        read.copyMenu = *snapshot->copyEnabled ? CopyMenu::enabled : CopyMenu::disabled;
    read.snapshot = std::move(snapshot);
    return read;
}

std::string SelectionAXRead::summaryLine() const {
    std::string line = "snapMs=" + std::to_string(durationMs);
    line += " read=";
    line += rawValue(outcome);
    line += " menu=";
    line += rawValue(copyMenu);
    if (webProbe != WebProbe::notRun) {
        line += " probe=";
        line += rawValue(webProbe);
    }
    if (snapshot) {
        line += " bundle=" + (snapshot->bundleID.empty() ? std::string("?") : snapshot->bundleID);
        line += " focus=";
        if (snapshot->focusedElement == 0)
            line += "none";
        else
            line += snapshot->role.empty() ? std::string("?") : snapshot->role;
        line += " sel=";
        if (!snapshot->plainUTF8 || snapshot->plainUTF8->empty())
            line += "none";
        else
            line += std::to_string(snapshot->plainUTF8->size());
        line += " edit=";
        line += !snapshot->isEditable ? "?" : *snapshot->isEditable ? "yes" : "no";
    }
    if (!treeNote.empty())
        line += " tree=\"" + treeNote + "\"";
    return line;
}

std::string_view rawValue(SelectionAXRead::Outcome outcome) {
    switch (outcome) {
        case SelectionAXRead::Outcome::complete:
            return "complete";
        case SelectionAXRead::Outcome::budgetExhausted:
            return "budget";
        case SelectionAXRead::Outcome::noFrontmostApp:
            return "nofront";
        case SelectionAXRead::Outcome::superseded:
            return "skipped";
        case SelectionAXRead::Outcome::ownProcess:
            return "self";
    }
    return "?";
}

std::string_view rawValue(SelectionAXRead::CopyMenu copyMenu) {
    switch (copyMenu) {
        case SelectionAXRead::CopyMenu::enabled:
            return "on";
        case SelectionAXRead::CopyMenu::disabled:
            return "off";
        case SelectionAXRead::CopyMenu::notFound:
            return "notfound";
        case SelectionAXRead::CopyMenu::unreadable:
            return "unreadable";
        case SelectionAXRead::CopyMenu::notReached:
            return "notreached";
    }
    return "?";
}

std::string_view rawValue(SelectionAXRead::WebProbe webProbe) {
    switch (webProbe) {
        case SelectionAXRead::WebProbe::notRun:
            return "none";
        case SelectionAXRead::WebProbe::found:
            return "found";
        case SelectionAXRead::WebProbe::missed:
            return "miss";
        case SelectionAXRead::WebProbe::cutOff:
            return "cutoff";
    }
    return "?";
}

SelectionEpisode::SelectionEpisode(uint64_t id, SelectionGestureKind gesture, int64_t changeCountBaseline)
    : id(id),
      gesture(gesture),
      changeCountBaseline(changeCountBaseline),
      physicalGestureActive(gesture != SelectionGestureKind::axOnly) {}

bool SelectionEpisode::justifiesCopyWithoutText(SelectToCopyAccuracy accuracy, bool readonlyContent,
                                                bool opaqueApp) const {
    bool drag = false;
    bool multiClick = false;
    bool keyboard = false;
    switch (gesture) {
        case SelectionGestureKind::mouse:
            drag = didDrag || didShiftClick;
            multiClick = didMultiClick;
            break;
        case SelectionGestureKind::shiftKeyboard:
            keyboard = didKeyboardSelect;
            break;
        case SelectionGestureKind::cmdA:
        case SelectionGestureKind::axOnly:
            break;
    }
    switch (accuracy) {
        case SelectToCopyAccuracy::precise:
            return false;
        case SelectToCopyAccuracy::balanced:
            return drag || (multiClick && (readonlyContent || opaqueApp)) || (keyboard && readonlyContent);
        case SelectToCopyAccuracy::aggressive:
            return drag || multiClick || keyboard;
    }
    return false;
}

const std::unordered_set<std::string>& chromiumBundleIDs() {
    static const std::unordered_set<std::string> ids = {
        "com.google.Chrome",        "com.google.Chrome.beta",           "com.google.Chrome.canary",
        "com.microsoft.edgemac",    "com.microsoft.edgemac.Beta",       "com.brave.Browser",
        "com.vivaldi.Vivaldi",      "com.operasoftware.Opera",          "com.google.Chrome.dev",
        "org.chromium.Chromium",    "ru.yandex.desktop.yandex-browser", "company.thebrowser.Browser",
        "com.pushplaylabs.sidekick"};
    return ids;
}

const std::unordered_set<std::string>& safariBundleIDs() {
    static const std::unordered_set<std::string> ids = {"com.apple.Safari",
                                                        "com.apple.SafariTechnologyPreview"};
    return ids;
}

bool isBrowserBundleID(const std::string& bundleID) {
    return chromiumBundleIDs().count(bundleID) > 0 || safariBundleIDs().count(bundleID) > 0;
}

const std::unordered_set<std::string>& textLikeRoles() {
    static const std::unordered_set<std::string> roles = {"AXTextArea",   "AXTextField", "AXTextView",
                                                          "AXStaticText", "AXWebArea",   "AXGroup"};
    return roles;
}

const std::unordered_set<std::string>& editableRoles() {
    static const std::unordered_set<std::string> roles = {"AXTextArea", "AXTextField", "AXComboBox"};
    return roles;
}

}  // namespace ferrovel
