#pragma once
#include <optional>

#include <QKeyEvent>
#include <QKeySequence>

#include "FerrovelCore/Input/HotkeyCombo.h"

namespace ferrovel {

// The hotkey a recorded key press stands for: the key's character as typed without modifiers,
// lower-cased, with Meta as command, Alt as option, Control and Shift as themselves. Return, Tab,
// Escape and Backspace (the Delete key) stand for their characters U+000D, U+0009, U+001B and U+007F
// whatever text the press carries. None for a press without text (a bare modifier, a function key).
// No key event here carries Fn.
std::optional<HotkeyCombo> hotkeyComboFromKeyEvent(const QKeyEvent& event);
// The modifiers of a key press as hotkey modifiers (Meta as command, Alt as option).
HotkeyCombo::Modifiers hotkeyModifiersFromKeyEvent(const QKeyEvent& event);
// Whether the key is a modifier key of its own (Shift, Control, Meta, Alt, Super ...).
bool isModifierKey(int key);

// The hotkey's key alone as a key sequence for a menu or button shortcut; empty when the key is not
// one the key-sequence table can name.
QKeySequence keyEquivalent(const HotkeyCombo& hotkey);

}  // namespace ferrovel
