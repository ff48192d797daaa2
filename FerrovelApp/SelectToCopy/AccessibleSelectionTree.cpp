#include "FerrovelApp/SelectToCopy/AccessibleSelectionTree.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <unordered_map>

namespace ferrovel {

namespace {

namespace state = platform::accessiblestate;

constexpr int shiftModifier = 1;
constexpr int altModifier = 2;
constexpr int logoModifier = 4;
constexpr int withoutControl = 8;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

struct ModifierName {
    std::string_view name;
    int modifier;  // -1: Control
};

// The toolkits' two spellings: "<Control>" and "Ctrl+".
constexpr std::array<ModifierName, 13> modifierNames{{{"<Control>", -1},
                                                      {"<Ctrl>", -1},
                                                      {"<Primary>", -1},
                                                      {"<Shift>", shiftModifier},
                                                      {"<Alt>", altModifier},
                                                      {"<Mod1>", altModifier},
                                                      {"<Super>", logoModifier},
                                                      {"<Meta>", logoModifier},
                                                      {"<Hyper>", logoModifier},
                                                      {"Ctrl+", -1},
                                                      {"Shift+", shiftModifier},
                                                      {"Alt+", altModifier},
                                                      {"Meta+", logoModifier}}};

}  // namespace

std::optional<MenuKeyBinding> parseMenuKeyBinding(std::string_view binding) {
    // A toolkit's "mnemonic;sequence;shortcut": the shortcut is the binding.
    if (std::count(binding.begin(), binding.end(), ';') == 2)
        binding = binding.substr(binding.rfind(';') + 1);
    bool control = false;
    int modifiers = 0;
    for (bool stripped = true; stripped && !binding.empty();) {
        stripped = false;
        for (const auto& [name, modifier] : modifierNames) {
            // "Ctrl++" is Control with the plus key: a name is stripped only when a key follows it.
            if (binding.size() > name.size() && startsWithNoCase(binding, name)) {
                binding.remove_prefix(name.size());
                if (modifier < 0)
                    control = true;
                else
                    modifiers |= modifier;
                stripped = true;
                break;
            }
        }
    }
    if (binding.empty() || binding.find_first_of("<>") != std::string_view::npos)
        return std::nullopt;
    MenuKeyBinding parsed;
    parsed.key.reserve(binding.size());
    for (char c : binding)
        parsed.key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    parsed.modifiers = modifiers | (control ? 0 : withoutControl);
    return parsed;
}

std::string roleCounterpart(std::string_view role) {
    static const std::unordered_map<std::string_view, std::string_view> counterparts{
        {"application", "AXApplication"},
        {"frame", "AXWindow"},
        {"window", "AXWindow"},
        {"dialog", "AXWindow"},
        {"menu bar", "AXMenuBar"},
        {"menu", "AXMenu"},
        {"menu item", "AXMenuItem"},
        {"check menu item", "AXMenuItem"},
        {"radio menu item", "AXMenuItem"},
        {"document web", "AXWebArea"},
        {"document frame", "AXWebArea"},
        {"section", "AXGroup"},
        {"panel", "AXGroup"},
        {"grouping", "AXGroup"},
        {"paragraph", "AXGroup"},
        {"article", "AXGroup"},
        {"block quote", "AXGroup"},
        {"form", "AXGroup"},
        {"static", "AXStaticText"},
        {"label", "AXStaticText"},
        {"text", "AXTextArea"},
        {"entry", "AXTextField"},
        {"push button", "AXButton"},
    };
    const auto found = counterparts.find(role);
    return found == counterparts.end() ? std::string() : std::string(found->second);
}

AccessibleSelectionTree::AccessibleSelectionTree(platform::AccessibilityTree& tree, SelectionAXBudget& budget)
    : tree_(tree), budget_(budget) {}

template <typename Wanted>
std::optional<SelectionAXElementTree::Element> AccessibleSelectionTree::findInWindows(Element application,
                                                                                     Wanted wanted) {
    if (!budget_.hasTimeLeft())
        return std::nullopt;
    auto windows = tree_.children(application).value_or(std::vector<Element>{});
    std::deque<Element> active;
    std::deque<Element> others;
    size_t read = 0;
    for (Element window : windows) {
        if (!budget_.hasTimeLeft() || ++read > maxElementsSearched)
            return std::nullopt;
        const uint64_t states = tree_.states(window).value_or(0);
        (states & state::active ? active : others).push_back(window);
    }
    for (std::deque<Element>* queue : {&active, &others}) {
        while (!queue->empty()) {
            const Element element = queue->front();
            queue->pop_front();
            if (++read > maxElementsSearched)
                return std::nullopt;
            const std::optional<bool> taken = wanted(element);
            if (!taken)
                return std::nullopt;  // out of budget
            if (*taken)
                return element;
            if (!budget_.hasTimeLeft())
                return std::nullopt;
            for (Element child : tree_.children(element).value_or(std::vector<Element>{}))
                queue->push_back(child);
        }
    }
    return std::nullopt;
}

std::optional<SelectionAXElementTree::Element> AccessibleSelectionTree::element(Element of,
                                                                               std::string_view attribute) {
    if (attribute == "AXMenuBar")
        return findInWindows(of, [&](Element element) -> std::optional<bool> {
            if (!budget_.hasTimeLeft())
                return std::nullopt;
            return tree_.role(element) == std::optional<std::string>("menu bar");
        });
    if (attribute == "AXFocusedUIElement")
        return findInWindows(of, [&](Element element) -> std::optional<bool> {
            if (!budget_.hasTimeLeft())
                return std::nullopt;
            return (tree_.states(element).value_or(0) & state::focused) != 0;
        });
    return std::nullopt;
}

std::optional<std::vector<SelectionAXElementTree::Element>> AccessibleSelectionTree::children(Element of) {
    return tree_.children(of);
}

std::optional<MenuKeyBinding> AccessibleSelectionTree::keyBinding(Element of) {
    const auto actions = tree_.actions(of);
    if (!actions)
        return std::nullopt;
    for (const auto& action : *actions)
        if (auto parsed = parseMenuKeyBinding(action.keyBinding))
            return parsed;
    return std::nullopt;
}

std::optional<std::string> AccessibleSelectionTree::text(Element of, std::string_view attribute) {
    if (attribute == "AXRole") {
        const auto role = tree_.role(of);
        return role ? std::optional(roleCounterpart(*role)) : std::nullopt;
    }
    if (attribute == "AXSelectedText")
        return tree_.selectedText(of);
    if (attribute == "AXMenuItemCmdChar") {
        const auto binding = keyBinding(of);
        return binding ? std::optional(binding->key) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<double> AccessibleSelectionTree::number(Element of, std::string_view attribute) {
    if (attribute != "AXMenuItemCmdModifiers")
        return std::nullopt;
    const auto binding = keyBinding(of);
    return binding ? std::optional(static_cast<double>(binding->modifiers)) : std::nullopt;
}

std::optional<bool> AccessibleSelectionTree::boolean(Element of, std::string_view attribute) {
    if (attribute != "AXEnabled")
        return std::nullopt;
    const auto states = tree_.states(of);
    return states ? std::optional((*states & state::enabled) != 0) : std::nullopt;
}

bool AccessibleSelectionTree::press(Element element) {
    if (!budget_.hasTimeLeft())
        return false;
    const auto actions = tree_.actions(element);
    if (!actions || actions->empty())
        return false;
    std::optional<size_t> index;
    for (const std::string_view name : {"click", "press", "activate"}) {
        const auto found = std::find_if(actions->begin(), actions->end(), [&](const platform::AccessibleAction& a) {
            return a.name.size() == name.size() && startsWithNoCase(a.name, name);
        });
        if (found != actions->end()) {
            index = static_cast<size_t>(found - actions->begin());
            break;
        }
    }
    // An only action is the element's press; of several, none named so is.
    if (!index && actions->size() == 1)
        index = 0;
    if (!index)
        return false;
    if (!budget_.hasTimeLeft())
        return false;
    return tree_.doAction(element, *index);
}

}  // namespace ferrovel
