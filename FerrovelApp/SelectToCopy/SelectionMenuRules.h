#pragma once
// The searches of a program's element tree that copy on select makes within a read's budget: the
// Copy item of its menu bar and selected text below a focused web area. Written over a small tree
// interface so that their limits hold for any source that has such a tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "FerrovelApp/SelectToCopy/SelectionAXBudget.h"
#include "FerrovelApp/SelectToCopy/SelectionModel.h"

namespace ferrovel {

// Elements of another program's tree, by attribute name. Every read answers none on any failure or
// on a value of another kind.
class SelectionAXElementTree {
public:
    using Element = uint64_t;
    virtual ~SelectionAXElementTree() = default;
    virtual std::optional<Element> element(Element of, std::string_view attribute) = 0;
    // "AXChildren".
    virtual std::optional<std::vector<Element>> children(Element of) = 0;
    virtual std::optional<std::string> text(Element of, std::string_view attribute) = 0;
    virtual std::optional<double> number(Element of, std::string_view attribute) = 0;
    virtual std::optional<bool> boolean(Element of, std::string_view attribute) = 0;
};

inline constexpr size_t maxMenuItemsExamined = 80;
inline constexpr int maxWebAreaElements = 12;
inline constexpr int maxWebAreaDepth = 4;

// The order in which the top-level menu-bar items are searched: from the fourth (Edit, after the
// system, application and File menus) outwards.
std::vector<int> menuSearchOrder(int count);

// "AXWebArea", "AXGroup", "AXStaticText".
const std::unordered_set<std::string>& webTextRoles();

struct CopyMenuLookup {
    SelectionAXRead::CopyMenu state = SelectionAXRead::CopyMenu::notReached;
    // The Copy item found (or the cached one confirmed): what the caller keeps for the next lookup.
    std::optional<SelectionAXElementTree::Element> item;
};

// Finds the Copy item of the application's menu bar, trying `cached` first (one "AXEnabled" read).
CopyMenuLookup lookUpCopyMenuItem(SelectionAXElementTree& tree, SelectionAXElementTree::Element application,
                                  SelectionAXBudget& budget,
                                  std::optional<SelectionAXElementTree::Element> cached);

struct WebAreaSearch {
    SelectionAXRead::WebProbe result = SelectionAXRead::WebProbe::notRun;
    std::optional<std::string> text;
};

// Selected text in the focused element or below it: at most maxWebAreaElements elements, depth
// first in child order, at most maxWebAreaDepth levels down.
WebAreaSearch searchWebArea(SelectionAXElementTree& tree, SelectionAXElementTree::Element focused,
                            SelectionAXBudget& budget);

}  // namespace ferrovel
