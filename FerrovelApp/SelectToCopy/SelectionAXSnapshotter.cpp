#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"

#include <utility>

#include "FerrovelApp/SelectToCopy/AccessibleSelectionTree.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr uint64_t nanosPerMs = 1'000'000;
constexpr const char* textRole = "AXTextArea";
constexpr const char* noTreeGiven = "no accessibility tree on this machine";
constexpr const char* programShowsNoTree = "the program shows no accessibility tree";

std::optional<Rect> rectOf(const std::optional<platform::SelectionWindowFrame>& frame) {
    if (!frame)
        return std::nullopt;
    return Rect(frame->x, frame->y, frame->width, frame->height);
}

}  // namespace

SelectionAXSnapshotter::SelectionAXSnapshotter(std::shared_ptr<SelectionAXSource> source,
                                               std::shared_ptr<platform::AccessibilityTree> tree, int32_t ownPID,
                                               std::function<uint64_t()> now)
    : source_(std::move(source)), tree_(std::move(tree)), ownPID_(ownPID), now_(std::move(now)) {}

void SelectionAXSnapshotter::prepareAccessibility(int32_t, const std::string&, bool) {}

void SelectionAXSnapshotter::restoreEnhancedUserInterface(bool) {}

SelectionAXSnapshotter::Lookup SelectionAXSnapshotter::lookUp(int32_t pid, SelectionAXBudget& budget) {
    const CopyMenuLookup outOfBudget{SelectionAXRead::CopyMenu::notReached, std::nullopt};
    const CopyMenuLookup notFound{SelectionAXRead::CopyMenu::notFound, std::nullopt};
    if (!tree_)
        return {budget.hasTimeLeft() ? notFound : outOfBudget, noTreeGiven};
    if (!budget.hasTimeLeft())
        return {outOfBudget, {}};
    if (auto reason = tree_->unavailableReason())
        return {budget.hasTimeLeft() ? notFound : outOfBudget, std::move(*reason)};
    if (!budget.hasTimeLeft())
        return {outOfBudget, {}};
    const auto application = tree_->application(pid);
    if (!application)
        return {budget.hasTimeLeft() ? notFound : outOfBudget, programShowsNoTree};

    std::optional<SelectionAXElementTree::Element> cached;
    {
        std::lock_guard guard(cachesLock_);
        if (copyItem_ && copyItem_->first == pid)
            cached = copyItem_->second;
    }
    AccessibleSelectionTree tree(*tree_, budget);
    CopyMenuLookup lookup = lookUpCopyMenuItem(tree, *application, budget, cached);
    if (lookup.item && lookup.item != cached) {
        std::lock_guard guard(cachesLock_);
        copyItem_ = std::pair(pid, *lookup.item);
    }
    return {std::move(lookup), {}};
}

CopyMenuLookup SelectionAXSnapshotter::copyMenuItem(int32_t pid, SelectionAXBudget& budget) {
    return lookUp(pid, budget).result;
}

std::optional<SelectionAXElementTree::Element> SelectionAXSnapshotter::pressableCopyItem(int32_t pid) {
    if (pid == ownPID_)
        return std::nullopt;
    SelectionAXBudget budget(now_, static_cast<uint64_t>(pressBudgetMs) * nanosPerMs);
    const CopyMenuLookup lookup = copyMenuItem(pid, budget);
    if (tree_)
        tree_->release();
    if (lookup.state != SelectionAXRead::CopyMenu::enabled)
        return std::nullopt;
    return lookup.item;
}

bool SelectionAXSnapshotter::pressCopyItem(int32_t pid) {
    if (pid == ownPID_ || !tree_)
        return false;
    SelectionAXBudget budget(now_, static_cast<uint64_t>(pressBudgetMs) * nanosPerMs);
    const CopyMenuLookup lookup = copyMenuItem(pid, budget);
    if (lookup.state != SelectionAXRead::CopyMenu::enabled || !lookup.item) {
        tree_->release();
        return false;
    }
    AccessibleSelectionTree tree(*tree_, budget);
    const bool pressed = tree.press(*lookup.item);
    tree_->release();
    return pressed;
}

WebAreaSearch SelectionAXSnapshotter::searchBelowFocus(int32_t pid, SelectionAXBudget& budget) {
    if (!tree_ || !budget.hasTimeLeft() || tree_->unavailableReason() || !budget.hasTimeLeft())
        return {};
    const auto application = tree_->application(pid);
    if (!application)
        return {};
    AccessibleSelectionTree tree(*tree_, budget);
    const auto focused = tree.element(*application, "AXFocusedUIElement");
    if (!focused)
        return {budget.exhausted() ? SelectionAXRead::WebProbe::cutOff : SelectionAXRead::WebProbe::missed,
                std::nullopt};
    return searchWebArea(tree, *focused, budget);
}

SelectionAXRead SelectionAXSnapshotter::read(const SelectionAXApplication& app, std::optional<bool> webProbe,
                                             std::optional<Point>) {
    if (app.pid == ownPID_)
        return SelectionAXRead::ownProcess;
    SelectionAXBudget budget(now_, static_cast<uint64_t>(readBudgetMs) * nanosPerMs);
    SelectionAXRead result;
    result.snapshot = snapshot(app, webProbe == std::optional<bool>(true), budget, result);
    if (tree_)
        tree_->release();
    result.durationMs = static_cast<int64_t>(budget.elapsedNanos() / nanosPerMs);
    result.outcome =
        budget.exhausted() ? SelectionAXRead::Outcome::budgetExhausted : SelectionAXRead::Outcome::complete;
    if (!result.snapshot) {
        result.copyMenu = SelectionAXRead::CopyMenu::notReached;
        result.webProbe = SelectionAXRead::WebProbe::notRun;
    }
    return result;
}

std::optional<SelectionAXSnapshot> SelectionAXSnapshotter::snapshot(const SelectionAXApplication& app,
                                                                    bool webProbe, SelectionAXBudget& budget,
                                                                    SelectionAXRead& read) {
    // The owner stands for the focused element: none when the application owns no selection.
    if (!budget.hasTimeLeft())
        return std::nullopt;
    const std::optional<uint64_t> owner = source_->selectionOwner(app);

    SelectionAXSnapshot snapshot;
    snapshot.pid = app.pid;
    snapshot.bundleID = app.bundleID;
    if (budget.hasTimeLeft()) {
        platform::SelectionWindow window = source_->window(app);
        snapshot.windowFrame = rectOf(window.frame);
        snapshot.titleBarHeight = window.titleBarHeight;
        // Titles come from the program; one that is not UTF-8 is not shown.
        if (isValidUTF8(std::string_view(window.title)))
            snapshot.windowTitle = std::move(window.title);
    }
    if (budget.exhausted() || !budget.hasTimeLeft())
        return std::nullopt;

    if (owner) {
        snapshot.focusedElement = *owner;
        const uint64_t left = budget.remainingNanos();
        const std::optional<platform::SelectionOffer> offer =
            left ? source_->offer(*owner, left) : std::nullopt;
        if (offer && offer->offersText)
            snapshot.role = textRole;
        if (offer && offer->concealed) {
            snapshot.isSecureField = true;
        } else if (offer && offer->offersText) {
            const uint64_t remaining = budget.remainingNanos();
            std::optional<std::string> text = remaining ? source_->text(*owner, remaining) : std::nullopt;
            if (text && !text->empty() && text->size() <= SelectionAXSource::maxTextBytes &&
                isValidUTF8(std::string_view(*text)))
                snapshot.plainUTF8 = std::vector<uint8_t>(text->begin(), text->end());
        }
    }
    Lookup lookup = lookUp(app.pid, budget);
    read.copyMenu = lookup.result.state;
    read.treeNote = std::move(lookup.treeNote);
    if (read.copyMenu == SelectionAXRead::CopyMenu::enabled)
        snapshot.copyEnabled = true;
    else if (read.copyMenu == SelectionAXRead::CopyMenu::disabled)
        snapshot.copyEnabled = false;

    // Selected text the owner did not give may sit below the focused element, in a web page say; a
    // secret is never searched for.
    if (webProbe && !snapshot.plainUTF8 && !snapshot.isSecureField && read.treeNote.empty()) {
        WebAreaSearch search = searchBelowFocus(app.pid, budget);
        read.webProbe = search.result;
        if (search.text && search.text->size() <= SelectionAXSource::maxTextBytes &&
            isValidUTF8(std::string_view(*search.text))) {
            snapshot.plainUTF8 = std::vector<uint8_t>(search.text->begin(), search.text->end());
            snapshot.webAreaProbeFoundSelection = true;
        }
    }
    // A wait that used the budget up ends the read as out of budget, however it ended.
    budget.hasTimeLeft();
    return snapshot;
}

}  // namespace ferrovel
