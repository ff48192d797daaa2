#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSource.h"
#include "FerrovelApp/SelectToCopy/SelectionMenuRules.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "FerrovelCore/Geometry/Point.h"

namespace ferrovel {

// Reads what the frontmost application has selected, inside a time budget, through the selection
// source. The desktop gives the selection's owner window and its text, the window's frame and title;
// it has no role, editability, secure-field flag or menu tree, so those stay at their fallbacks and
// the Copy item is never found. An owner that marks its selection as a secret is not read, and
// neither is anything of this process. Changes nothing in other programs. Runs on the read queue.
class SelectionAXSnapshotter {
public:
    static constexpr int64_t readBudgetMs = 1000;
    static constexpr int64_t pressBudgetMs = 200;

    SelectionAXSnapshotter(std::shared_ptr<SelectionAXSource> source, int32_t ownPID,
                           std::function<uint64_t()> now);

    // One read of that application.
    SelectionAXRead read(const SelectionAXApplication& app, std::optional<bool> webProbe,
                         std::optional<Point> point);
    // Nothing needs switching on for a desktop's selection to be read: both do nothing.
    void prepareAccessibility(int32_t pid, const std::string& bundleID, bool force);
    void restoreEnhancedUserInterface(bool voiceOverEnabled);
    // No menu tree is read here: notFound within the budget, notReached out of it.
    CopyMenuLookup copyMenuItem(int32_t pid, SelectionAXBudget& budget);
    // Always none: there is no Copy item to press.
    std::optional<SelectionAXElementTree::Element> pressableCopyItem(int32_t pid);

private:
    std::optional<SelectionAXSnapshot> snapshot(const SelectionAXApplication& app, SelectionAXBudget& budget,
                                                SelectionAXRead::CopyMenu& copyMenu);

    const std::shared_ptr<SelectionAXSource> source_;
    const int32_t ownPID_;
    const std::function<uint64_t()> now_;
};

}  // namespace ferrovel
