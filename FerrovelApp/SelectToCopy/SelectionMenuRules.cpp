#include "FerrovelApp/SelectToCopy/SelectionMenuRules.h"

#include <algorithm>

namespace ferrovel {

namespace {

using Element = SelectionAXElementTree::Element;
using CopyMenu = SelectionAXRead::CopyMenu;

CopyMenuLookup notReached() {
    return {CopyMenu::notReached, std::nullopt};
}

enum class Match { no, yes, outOfBudget };

Match isCopyItem(SelectionAXElementTree& tree, Element item, SelectionAXBudget& budget) {
    if (!budget.hasTimeLeft())
        return Match::outOfBudget;
    if (tree.text(item, "AXIdentifier") == std::optional<std::string>("copy:"))
        return Match::yes;
    if (!budget.hasTimeLeft())
        return Match::outOfBudget;
    const auto key = tree.text(item, "AXMenuItemCmdChar");
    if (!key || (*key != "c" && *key != "C"))
        return Match::no;
    if (!budget.hasTimeLeft())
        return Match::outOfBudget;
    return tree.number(item, "AXMenuItemCmdModifiers") == std::optional<double>(0) ? Match::yes : Match::no;
}

// The selected text of an element whose role carries text: one immediate retry when it is absent.
std::optional<std::string> selectedText(SelectionAXElementTree& tree, Element element,
                                        SelectionAXBudget& budget) {
    std::optional<std::string> text;
    if (budget.hasTimeLeft())
        text = tree.text(element, "AXSelectedText");
    if (!text && budget.hasTimeLeft())
        text = tree.text(element, "AXSelectedText");
    if (text && !text->empty())
        return text;
    return std::nullopt;
}

std::string role(SelectionAXElementTree& tree, Element element, SelectionAXBudget& budget) {
    if (!budget.hasTimeLeft())
        return {};
    return tree.text(element, "AXRole").value_or("");
}

std::vector<Element> childrenOf(SelectionAXElementTree& tree, Element element, SelectionAXBudget& budget) {
    if (!budget.hasTimeLeft())
        return {};
    return tree.children(element).value_or(std::vector<Element>{});
}

std::optional<std::string> searchBelow(SelectionAXElementTree& tree, Element element, int depth, int& visited,
                                       SelectionAXBudget& budget) {
    if (visited >= maxWebAreaElements || depth > maxWebAreaDepth)
        return std::nullopt;
    ++visited;
    if (webTextRoles().contains(role(tree, element, budget)))
        if (auto text = selectedText(tree, element, budget))
            return text;
    if (depth < maxWebAreaDepth)
        for (Element child : childrenOf(tree, element, budget))
            if (auto text = searchBelow(tree, child, depth + 1, visited, budget))
                return text;
    return std::nullopt;
}

}  // namespace

std::vector<int> menuSearchOrder(int count) {
    std::vector<int> order;
    if (count <= 0)
        return order;
    const int start = std::min(count, 4) - 1;
    order.push_back(start);
    for (int down = start - 1, up = start + 1; static_cast<int>(order.size()) < count; --down, ++up) {
        if (down >= 0)
            order.push_back(down);
        if (up < count && static_cast<int>(order.size()) < count)
            order.push_back(up);
    }
    return order;
}

const std::unordered_set<std::string>& webTextRoles() {
    static const std::unordered_set<std::string> roles{"AXWebArea", "AXGroup", "AXStaticText"};
    return roles;
}

CopyMenuLookup lookUpCopyMenuItem(SelectionAXElementTree& tree, Element application,
                                  SelectionAXBudget& budget, std::optional<Element> cached) {
    if (cached) {
        if (!budget.hasTimeLeft())
            return notReached();
        if (const auto enabled = tree.boolean(*cached, "AXEnabled"))
            return {*enabled ? CopyMenu::enabled : CopyMenu::disabled, cached};
        if (budget.exhausted() || !budget.hasTimeLeft())
            return notReached();
    }
    if (!budget.hasTimeLeft())
        return notReached();
    const auto menuBar = tree.element(application, "AXMenuBar");
    if (!menuBar)
        return {CopyMenu::notFound, std::nullopt};
    if (!budget.hasTimeLeft())
        return notReached();
    const auto topLevel = tree.children(*menuBar);
    if (!topLevel || topLevel->empty())
        return {CopyMenu::notFound, std::nullopt};

    std::optional<Element> found;
    for (int index : menuSearchOrder(static_cast<int>(topLevel->size()))) {
        if (!budget.hasTimeLeft())
            return notReached();
        const auto menus = tree.children((*topLevel)[static_cast<size_t>(index)]);
        if (!menus || menus->empty())
            continue;
        if (!budget.hasTimeLeft())
            return notReached();
        const auto items = tree.children(menus->front());
        if (!items || items->empty())
            continue;
        const size_t examined = std::min(items->size(), maxMenuItemsExamined);
        for (size_t i = 0; i < examined && !found; ++i) {
            const Match match = isCopyItem(tree, (*items)[i], budget);
            if (match == Match::outOfBudget)
                return notReached();
            if (match == Match::yes)
                found = (*items)[i];
        }
        if (found)
            break;
    }
    if (!found)
        return {budget.exhausted() ? CopyMenu::notReached : CopyMenu::notFound, std::nullopt};
    if (!budget.hasTimeLeft())
        return {CopyMenu::notReached, found};
    const auto enabled = tree.boolean(*found, "AXEnabled");
    if (!enabled)
        return {CopyMenu::unreadable, found};
    return {*enabled ? CopyMenu::enabled : CopyMenu::disabled, found};
}

WebAreaSearch searchWebArea(SelectionAXElementTree& tree, Element focused, SelectionAXBudget& budget) {
    int visited = 1;
    if (webTextRoles().contains(role(tree, focused, budget)))
        if (auto text = selectedText(tree, focused, budget))
            return {SelectionAXRead::WebProbe::found, std::move(text)};
    for (Element child : childrenOf(tree, focused, budget))
        if (auto text = searchBelow(tree, child, 1, visited, budget))
            return {SelectionAXRead::WebProbe::found, std::move(text)};
    return {budget.exhausted() ? SelectionAXRead::WebProbe::cutOff : SelectionAXRead::WebProbe::missed,
            std::nullopt};
}

}  // namespace ferrovel
