#pragma once
// The desktop's accessibility tree read with the attributes copy on select's searches ask for
// (SelectionMenuRules.h): the tree's roles, states, actions and key bindings turned into their
// counterparts. Every read into the program is preceded by the read's budget check, so a search
// made through it stops where its budget ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"
#include "FerrovelApp/SelectToCopy/SelectionMenuRules.h"
#include "platform/Accessibility/AccessibilityTree.h"

namespace ferrovel {

// A menu item's key binding as the searches read it: the key, lowercased, and the modifiers beside
// the one that stands for the command key here (Control). 0: Control alone; 1 Shift, 2 Alt, 4 a
// logo key; 8 when Control is not part of it.
struct MenuKeyBinding {
    std::string key;
    int modifiers = 0;
    bool operator==(const MenuKeyBinding&) const = default;
};
// Reads "<Control>c", "<Primary><Shift>C", "Ctrl+C", and a toolkit's "mnemonic;sequence;shortcut"
// (the shortcut); none for an empty or unreadable binding.
std::optional<MenuKeyBinding> parseMenuKeyBinding(std::string_view binding);

// The counterpart of a role the tree names: "document web" reads as "AXWebArea", "section" as
// "AXGroup", "label" as "AXStaticText", "menu item" as "AXMenuItem"…; empty for a role with none.
std::string roleCounterpart(std::string_view role);

class AccessibleSelectionTree final : public SelectionAXElementTree {
public:
    // Elements are the tree's handles. Confined to the read that made it, as its budget is.
    AccessibleSelectionTree(platform::AccessibilityTree& tree, SelectionAXBudget& budget);

    // "AXMenuBar" of an application: the menu bar of its active window, else of its first window
    // that has one; "AXFocusedUIElement" of an application: the focused element of its active window
    // (else of any window). Each looks at most maxElementsSearched elements.
    std::optional<Element> element(Element of, std::string_view attribute) override;
    std::optional<std::vector<Element>> children(Element of) override;
    // "AXRole" (the counterpart), "AXSelectedText", "AXMenuItemCmdChar" (the key binding's key).
    std::optional<std::string> text(Element of, std::string_view attribute) override;
    // "AXMenuItemCmdModifiers".
    std::optional<double> number(Element of, std::string_view attribute) override;
    // "AXEnabled".
    std::optional<bool> boolean(Element of, std::string_view attribute) override;

    // Performs the element's press ("click", "press" or "activate", else its only action); whether
    // the program says it did.
    bool press(Element element);

    static constexpr size_t maxElementsSearched = 200;

private:
    std::optional<MenuKeyBinding> keyBinding(Element of);
    // Breadth first through the application's windows (the active one first) for the first element
    // `wanted` takes, reading at most maxElementsSearched elements.
    template <typename Wanted>
    std::optional<Element> findInWindows(Element application, Wanted wanted);

    platform::AccessibilityTree& tree_;
    SelectionAXBudget& budget_;
};

}  // namespace ferrovel
