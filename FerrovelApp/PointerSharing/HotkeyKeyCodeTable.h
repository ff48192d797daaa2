#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace ferrovel {

// The keys a global hotkey may use, by the character the key types without modifiers, with the
// virtual key code the hotkey monitor matches: the letters, the digits, the punctuation keys of the
// main block, Return, Tab, Space, Delete and Escape. A key outside it cannot be a hotkey.
const std::map<std::string, uint16_t>& hotkeyKeyCodeTable();

}  // namespace ferrovel
