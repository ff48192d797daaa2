#include "platform/Accessibility/AccessibilityTree.h"

#include <utility>

namespace ferrovel::platform {

AccessibleHandle InMemoryAccessibilityTree::add(Element element) {
    std::lock_guard guard(lock_);
    const AccessibleHandle handle = next_++;
    elements_.emplace(handle, std::move(element));
    return handle;
}

void InMemoryAccessibilityTree::addChild(AccessibleHandle parent, AccessibleHandle child) {
    std::lock_guard guard(lock_);
    if (const auto found = elements_.find(parent); found != elements_.end())
        found->second.children.push_back(child);
}

void InMemoryAccessibilityTree::setApplication(int32_t pid, AccessibleHandle element) {
    std::lock_guard guard(lock_);
    applications_[pid] = element;
}

void InMemoryAccessibilityTree::setStates(AccessibleHandle element, uint64_t states) {
    std::lock_guard guard(lock_);
    if (const auto found = elements_.find(element); found != elements_.end())
        found->second.states = states;
}

void InMemoryAccessibilityTree::remove(AccessibleHandle element) {
    std::lock_guard guard(lock_);
    elements_.erase(element);
}

void InMemoryAccessibilityTree::setUnavailable(std::optional<std::string> reason) {
    std::lock_guard guard(lock_);
    unavailable_ = std::move(reason);
}

std::vector<std::pair<AccessibleHandle, size_t>> InMemoryAccessibilityTree::actionsDone() const {
    std::lock_guard guard(lock_);
    return done_;
}

size_t InMemoryAccessibilityTree::reads() const {
    std::lock_guard guard(lock_);
    return reads_;
}

std::optional<InMemoryAccessibilityTree::Element> InMemoryAccessibilityTree::find(AccessibleHandle element) const {
    std::lock_guard guard(lock_);
    ++reads_;
    if (unavailable_)
        return std::nullopt;
    const auto found = elements_.find(element);
    if (found == elements_.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::string> InMemoryAccessibilityTree::unavailableReason() {
    std::lock_guard guard(lock_);
    return unavailable_;
}

std::optional<AccessibleHandle> InMemoryAccessibilityTree::application(int32_t pid) {
    std::lock_guard guard(lock_);
    ++reads_;
    const auto found = applications_.find(pid);
    if (unavailable_ || found == applications_.end() || !elements_.contains(found->second))
        return std::nullopt;
    return found->second;
}

std::optional<std::vector<AccessibleHandle>> InMemoryAccessibilityTree::children(AccessibleHandle element) {
    const auto found = find(element);
    return found ? std::optional(found->children) : std::nullopt;
}

std::optional<std::string> InMemoryAccessibilityTree::role(AccessibleHandle element) {
    const auto found = find(element);
    return found ? std::optional(found->role) : std::nullopt;
}

std::optional<uint64_t> InMemoryAccessibilityTree::states(AccessibleHandle element) {
    const auto found = find(element);
    return found ? std::optional(found->states) : std::nullopt;
}

std::optional<std::vector<AccessibleAction>> InMemoryAccessibilityTree::actions(AccessibleHandle element) {
    const auto found = find(element);
    return found ? std::optional(found->actions) : std::nullopt;
}

bool InMemoryAccessibilityTree::doAction(AccessibleHandle element, size_t index) {
    const auto found = find(element);
    if (!found || index >= found->actions.size())
        return false;
    std::lock_guard guard(lock_);
    done_.emplace_back(element, index);
    return true;
}

std::optional<std::string> InMemoryAccessibilityTree::selectedText(AccessibleHandle element) {
    const auto found = find(element);
    return found ? found->selectedText : std::nullopt;
}

}  // namespace ferrovel::platform
