#pragma once
#include <string>
#include <vector>

#include "FerrovelCore/Input/HotkeyCombo.h"

namespace ferrovel {

// A hotkey in the words a Linux desktop uses: the modifiers in the order Ctrl, Alt, Shift, Super,
// then the key ("Ctrl+Alt+H", "Super+J", "Esc"). PC keyboards have no function modifier the
// system sees; a hotkey's function modifier stands for Super (as command does), and is matched so.
namespace HotkeyWords {

// One word per key: the modifiers, then the key (named keys by their Linux names, others
// upper-cased).
std::vector<std::string> keys(const HotkeyCombo& combo);
// The words joined by "+".
std::string text(const HotkeyCombo& combo);

}  // namespace HotkeyWords

}  // namespace ferrovel
