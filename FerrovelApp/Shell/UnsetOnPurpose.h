#pragma once
#include <span>
#include <string_view>

namespace ferrovel {

// An operation or input a view's feed leaves empty on this platform on purpose, and why. This is
// the one list of them: the check of the production feeds reads it, and any other empty one is a
// fault.
struct UnsetOnPurpose {
    // The feed, as the check names it ("MenuBarPanel.operations").
    std::string_view feed;
    // The member left empty, as spelled in its struct.
    std::string_view member;
    std::string_view reason;
};

std::span<const UnsetOnPurpose> unsetOnPurpose();
// The reason the member is empty on purpose; empty when it is not on the list.
std::string_view unsetOnPurposeReason(std::string_view feed, std::string_view member);

}  // namespace ferrovel
