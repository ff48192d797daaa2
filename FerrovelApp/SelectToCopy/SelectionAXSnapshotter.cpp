#include "FerrovelApp/SelectToCopy/SelectionAXSnapshotter.h"

#include <utility>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

constexpr uint64_t nanosPerMs = 1'000'000;
constexpr const char* textRole = "AXTextArea";

std::optional<Rect> rectOf(const std::optional<platform::SelectionWindowFrame>& frame) {
    if (!frame)
        return std::nullopt;
    return Rect(frame->x, frame->y, frame->width, frame->height);
}

}  // namespace

SelectionAXSnapshotter::SelectionAXSnapshotter(std::shared_ptr<SelectionAXSource> source, int32_t ownPID,
                                               std::function<uint64_t()> now)
    : source_(std::move(source)), ownPID_(ownPID), now_(std::move(now)) {}

void SelectionAXSnapshotter::prepareAccessibility(int32_t, const std::string&, bool) {}

void SelectionAXSnapshotter::restoreEnhancedUserInterface(bool) {}

CopyMenuLookup SelectionAXSnapshotter::copyMenuItem(int32_t, SelectionAXBudget& budget) {
    if (!budget.hasTimeLeft())
        return {SelectionAXRead::CopyMenu::notReached, std::nullopt};
    return {SelectionAXRead::CopyMenu::notFound, std::nullopt};
}

std::optional<SelectionAXElementTree::Element> SelectionAXSnapshotter::pressableCopyItem(int32_t pid) {
    if (pid == ownPID_)
        return std::nullopt;
    SelectionAXBudget budget(now_, static_cast<uint64_t>(pressBudgetMs) * nanosPerMs);
    const CopyMenuLookup lookup = copyMenuItem(pid, budget);
    if (lookup.state != SelectionAXRead::CopyMenu::enabled)
        return std::nullopt;
    return lookup.item;
}

SelectionAXRead SelectionAXSnapshotter::read(const SelectionAXApplication& app, std::optional<bool>,
                                             std::optional<Point>) {
    if (app.pid == ownPID_)
        return SelectionAXRead::ownProcess;
    SelectionAXBudget budget(now_, static_cast<uint64_t>(readBudgetMs) * nanosPerMs);
    SelectionAXRead::CopyMenu copyMenu = SelectionAXRead::CopyMenu::notReached;
    SelectionAXRead result;
    result.snapshot = snapshot(app, budget, copyMenu);
    result.durationMs = static_cast<int64_t>(budget.elapsedNanos() / nanosPerMs);
    result.outcome =
        budget.exhausted() ? SelectionAXRead::Outcome::budgetExhausted : SelectionAXRead::Outcome::complete;
    result.copyMenu = result.snapshot ? copyMenu : SelectionAXRead::CopyMenu::notReached;
    result.webProbe = SelectionAXRead::WebProbe::notRun;  // the desktop has no element tree to search
    return result;
}

std::optional<SelectionAXSnapshot> SelectionAXSnapshotter::snapshot(const SelectionAXApplication& app,
                                                                    SelectionAXBudget& budget,
                                                                    SelectionAXRead::CopyMenu& copyMenu) {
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
    const CopyMenuLookup lookup = copyMenuItem(app.pid, budget);
    copyMenu = lookup.state;
    if (copyMenu == SelectionAXRead::CopyMenu::enabled)
        snapshot.copyEnabled = true;
    else if (copyMenu == SelectionAXRead::CopyMenu::disabled)
        snapshot.copyEnabled = false;
    // A wait that used the budget up ends the read as out of budget, however it ended.
    budget.hasTimeLeft();
    return snapshot;
}

}  // namespace ferrovel
