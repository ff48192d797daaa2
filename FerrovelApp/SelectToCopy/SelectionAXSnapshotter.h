#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"
#include "FerrovelApp/SelectToCopy/SelectionAXSource.h"
#include "FerrovelApp/SelectToCopy/SelectionMenuRules.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"
#include "FerrovelCore/Geometry/Point.h"
#include "platform/Accessibility/AccessibilityTree.h"

namespace ferrovel {

// Reads what the frontmost application has selected, inside a time budget. The selection source
// gives the selection's owner window and its text, the window's frame and title; the desktop's
// accessibility tree gives the application's menu (its Copy item, found, read and pressed) and the
// elements below its focused one that the web-area search looks through. Where no accessibility
// bus runs, or the program shows no tree on it, the Copy item is not found and the read's summary
// says why. An owner that marks its selection as a secret is not read, and neither is anything of
// this process. Changes nothing in other programs but for the press. Reads run on the read queue,
// the press on the main thread.
class SelectionAXSnapshotter {
public:
    static constexpr int64_t readBudgetMs = 1000;
    static constexpr int64_t pressBudgetMs = 200;

    // A null tree reads as one that is never available.
    SelectionAXSnapshotter(std::shared_ptr<SelectionAXSource> source,
                           std::shared_ptr<platform::AccessibilityTree> tree, int32_t ownPID,
                           std::function<uint64_t()> now);

    // One read of that application.
    SelectionAXRead read(const SelectionAXApplication& app, std::optional<bool> webProbe,
                         std::optional<Point> point);
    // Nothing needs switching on for a desktop's selection to be read: both do nothing.
    void prepareAccessibility(int32_t pid, const std::string& bundleID, bool force);
    void restoreEnhancedUserInterface(bool voiceOverEnabled);
    // The Copy item of that application's menu, the item last found for it tried first.
    CopyMenuLookup copyMenuItem(int32_t pid, SelectionAXBudget& budget);
    // The Copy item when it is found enabled within the press's own budget; never one of this process.
    std::optional<SelectionAXElementTree::Element> pressableCopyItem(int32_t pid);
    // Presses that item; whether the program says it did.
    bool pressCopyItem(int32_t pid);

private:
    struct Lookup {
        CopyMenuLookup result;
        std::string treeNote;  // why no tree was read; empty when one was
    };
    Lookup lookUp(int32_t pid, SelectionAXBudget& budget);
    std::optional<SelectionAXSnapshot> snapshot(const SelectionAXApplication& app, bool webProbe,
                                                SelectionAXBudget& budget, SelectionAXRead& read);
    // Selected text below the application's focused element; notRun without a tree.
    WebAreaSearch searchBelowFocus(int32_t pid, SelectionAXBudget& budget);

    const std::shared_ptr<SelectionAXSource> source_;
    const std::shared_ptr<platform::AccessibilityTree> tree_;
    const int32_t ownPID_;
    const std::function<uint64_t()> now_;
    // The Copy item last found, with its process. Held only to read or replace it.
    std::mutex cachesLock_;
    std::optional<std::pair<int32_t, SelectionAXElementTree::Element>> copyItem_;
};

}  // namespace ferrovel
