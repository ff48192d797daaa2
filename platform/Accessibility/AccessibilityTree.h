#pragma once
// Other programs' element trees, as the desktop's accessibility bus shows them to an assistive
// reader: each element's role, states, actions with their key bindings, children and selected text.
// The live tree reads the bus (platform/CoreGraphics/X11/AtspiAccessibilityTree.h); tests and
// machines without a desktop use the in-memory one below.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ferrovel::platform {

// An element the tree handed out; it names the same element for as long as the tree lives, and a
// handle the tree no longer knows reads as nothing. 0 is never a handle.
using AccessibleHandle = uint64_t;

// One action an element offers: its name ("click", "press", "activate"…) and the key binding the
// program gives it ("<Control>c", "Ctrl+C"…; empty without one).
struct AccessibleAction {
    std::string name;
    std::string keyBinding;
    bool operator==(const AccessibleAction&) const = default;
};

// The bits of an element's states, as the bus numbers them.
namespace accessiblestate {
inline constexpr uint64_t active = uint64_t{1} << 1;
inline constexpr uint64_t enabled = uint64_t{1} << 8;
inline constexpr uint64_t focused = uint64_t{1} << 12;
inline constexpr uint64_t sensitive = uint64_t{1} << 24;
inline constexpr uint64_t showing = uint64_t{1} << 25;
}  // namespace accessiblestate

// Every read is bounded by the tree's own call timeout and answers none (false for an action) on any
// failure: a program that does not answer, an element that went away, a value of another kind. Any
// thread.
class AccessibilityTree {
public:
    virtual ~AccessibilityTree() = default;
    // Why no program's tree can be read now ("no accessibility bus"…), or none while the bus answers.
    virtual std::optional<std::string> unavailableReason() = 0;
    // The application element of that process; none when it shows no tree on the bus.
    virtual std::optional<AccessibleHandle> application(int32_t pid) = 0;
    virtual std::optional<std::vector<AccessibleHandle>> children(AccessibleHandle element) = 0;
    // The bus's name of the element's role: "menu bar", "menu item", "document web", "text"…
    virtual std::optional<std::string> role(AccessibleHandle element) = 0;
    virtual std::optional<uint64_t> states(AccessibleHandle element) = 0;
    virtual std::optional<std::vector<AccessibleAction>> actions(AccessibleHandle element) = 0;
    // Performs the element's action at that index; whether the program says it did.
    virtual bool doAction(AccessibleHandle element, size_t index) = 0;
    // The text of the element's first selection; none when it has no text or no selection.
    virtual std::optional<std::string> selectedText(AccessibleHandle element) = 0;
    // The reads are done for now: a live tree lets its connection to the bus go (a connection that
    // answers nobody would hold up every reader walking the bus), and the next read connects again.
    // Handles stay valid.
    virtual void release() {}
};

// In memory: the test builds the elements and reads which actions were done.
class InMemoryAccessibilityTree final : public AccessibilityTree {
public:
    struct Element {
        std::string role;
        uint64_t states = 0;
        std::vector<AccessibleAction> actions = {};
        std::optional<std::string> selectedText = {};
        std::vector<AccessibleHandle> children = {};
    };

    // A new element, not yet anyone's child.
    AccessibleHandle add(Element element);
    void addChild(AccessibleHandle parent, AccessibleHandle child);
    // The process's application element.
    void setApplication(int32_t pid, AccessibleHandle element);
    void setStates(AccessibleHandle element, uint64_t states);
    // The element goes away: every read of it answers none from now on.
    void remove(AccessibleHandle element);
    // none: the bus answers.
    void setUnavailable(std::optional<std::string> reason);
    // Every (element, action index) done, in order.
    std::vector<std::pair<AccessibleHandle, size_t>> actionsDone() const;
    // How many reads the tree answered, to show a search's cost.
    size_t reads() const;

    std::optional<std::string> unavailableReason() override;
    std::optional<AccessibleHandle> application(int32_t pid) override;
    std::optional<std::vector<AccessibleHandle>> children(AccessibleHandle element) override;
    std::optional<std::string> role(AccessibleHandle element) override;
    std::optional<uint64_t> states(AccessibleHandle element) override;
    std::optional<std::vector<AccessibleAction>> actions(AccessibleHandle element) override;
    bool doAction(AccessibleHandle element, size_t index) override;
    std::optional<std::string> selectedText(AccessibleHandle element) override;

private:
    std::optional<Element> find(AccessibleHandle element) const;

    mutable std::mutex lock_;
    std::map<AccessibleHandle, Element> elements_;
    std::map<int32_t, AccessibleHandle> applications_;
    std::optional<std::string> unavailable_;
    std::vector<std::pair<AccessibleHandle, size_t>> done_;
    AccessibleHandle next_ = 1;
    mutable size_t reads_ = 0;
};

}  // namespace ferrovel::platform
