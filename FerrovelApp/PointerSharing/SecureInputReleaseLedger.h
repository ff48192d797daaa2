#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace ferrovel {

// The keys and modifiers already routed to the peer this Mac drives, so that while secure keyboard
// entry is on their releases still reach it and nothing new is pressed there.
struct SecureInputReleaseLedger {
    // Shift, control, option, command and function; caps lock is not tracked.
    static constexpr uint64_t modifierMask = 0x9E0000;

    std::optional<std::string> peer;
    std::set<int64_t> downKeys;
    uint64_t modifiers = 0;
    bool operator==(const SecureInputReleaseLedger&) const = default;

    // Starts afresh, empty, when the ledger belongs to another peer than the one driven now.
    void adopt(const std::string& activePeer) {
        if (peer != activePeer) {
            peer = activePeer;
            downKeys.clear();
            modifiers = 0;
        }
    }
    // While secure entry is on: a key-up passes only for a key whose key-down was routed.
    bool passesKeyUp(int64_t keycode) const { return downKeys.count(keycode) != 0; }
    // While secure entry is on: a flags change passes only when it releases modifiers and presses none.
    bool passesFlags(uint64_t flags) const {
        const uint64_t masked = flags & modifierMask;
        return masked != modifiers && (masked & ~modifiers) == 0;
    }
    void noteKeyDown(int64_t keycode) { downKeys.insert(keycode); }
    void noteKeyUp(int64_t keycode) { downKeys.erase(keycode); }
    void noteFlags(uint64_t flags) { modifiers = flags & modifierMask; }
};

}  // namespace ferrovel
