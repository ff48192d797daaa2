#include "FerrovelApp/Settings/HotkeyKeyEvent.h"

#include <string>
#include <vector>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

// Key codes below Qt's first named key are the character the key makes without modifiers (upper
// case for letters).
constexpr int firstNamedKey = Qt::Key_Escape;

bool isCharacterKey(int key) {
    return key >= 0x20 && key < firstNamedKey && key != 0x7f && !(key >= 0xd800 && key <= 0xdfff) &&
           key <= 0x10ffff;
}

bool isControlCode(char32_t scalar) {
    return scalar < 0x20 || (scalar >= 0x7f && scalar < 0xa0);
}

// The named keys whose character is a control code, which the event's text may lack or change
// (Control with Escape, Shift with Tab).
std::optional<std::string> namedKeyCharacter(int key) {
    switch (key) {
        case Qt::Key_Return:
            return "\r";
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return "\t";
        case Qt::Key_Escape:
            return "\x1b";
        case Qt::Key_Backspace:
            return "\x7f";
        default:
            return std::nullopt;
    }
}

}  // namespace

HotkeyCombo::Modifiers hotkeyModifiersFromKeyEvent(const QKeyEvent& event) {
    HotkeyCombo::Modifiers modifiers;
    const Qt::KeyboardModifiers flags = event.modifiers();
    if (flags & Qt::MetaModifier)
        modifiers.insert(HotkeyCombo::Modifiers::command);
    if (flags & Qt::AltModifier)
        modifiers.insert(HotkeyCombo::Modifiers::option);
    if (flags & Qt::ControlModifier)
        modifiers.insert(HotkeyCombo::Modifiers::control);
    if (flags & Qt::ShiftModifier)
        modifiers.insert(HotkeyCombo::Modifiers::shift);
    return modifiers;
}

bool isModifierKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
            return true;
        default:
            return false;
    }
}

std::optional<HotkeyCombo> hotkeyComboFromKeyEvent(const QKeyEvent& event) {
    if (const auto named = namedKeyCharacter(event.key()))
        return HotkeyCombo{hotkeyModifiersFromKeyEvent(event), *named};
    const std::string text = event.text().toStdString();
    if (text.empty())
        return std::nullopt;

    // With Control held the event's text is a control code, so the key code, which ignores
    // modifiers, names the character; a key without one (a dead key, say) falls back to the text.
    std::string typed;
    if (isCharacterKey(event.key())) {
        const char32_t scalar = static_cast<char32_t>(event.key());
        typed = QString::fromUcs4(&scalar, 1).toStdString();
    } else {
        const std::vector<std::string> characters = UnicodeText::characters(text);
        if (characters.empty())
            return std::nullopt;
        const auto scalars = UnicodeText::scalars(characters.front());
        if (!scalars || scalars->empty() || isControlCode(scalars->front()))
            return std::nullopt;
        typed = characters.front();
    }
    const std::optional<std::string> key = UnicodeText::lowercased(typed);
    if (!key || !UnicodeText::isSingleCharacter(*key))
        return std::nullopt;

    return HotkeyCombo{hotkeyModifiersFromKeyEvent(event), *key};
}

QKeySequence keyEquivalent(const HotkeyCombo& hotkey) {
    const auto scalars = UnicodeText::scalars(hotkey.key);
    if (!scalars || scalars->size() != 1)
        return QKeySequence();
    // Qt names a letter key by its upper-case form.
    const char32_t upper = QChar::toUpper(static_cast<char32_t>(scalars->front()));
    if (!isCharacterKey(static_cast<int>(upper)))
        return QKeySequence();
    return QKeySequence(QKeyCombination(static_cast<Qt::Key>(upper)));
}

}  // namespace ferrovel
