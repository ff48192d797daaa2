#pragma once
#include <optional>

#include <QKeyEvent>
#include <QKeySequence>

#include "FerrovelCore/Input/HotkeyCombo.h"

namespace ferrovel {

// The hotkey a recorded key press stands for: the key's character as typed without modifiers,
// lower-cased, with Meta as command, Alt as option, Control and Shift as themselves. None for a press
// without text (a bare modifier, a function key). No key event here carries Fn.
std::optional<HotkeyCombo> hotkeyComboFromKeyEvent(const QKeyEvent& event);

// The hotkey's key alone as a key sequence for a menu or button shortcut; empty when the key is not
// one the key-sequence table can name.
QKeySequence keyEquivalent(const HotkeyCombo& hotkey);

}  // namespace ferrovel
