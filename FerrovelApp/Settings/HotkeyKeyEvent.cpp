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

}  // namespace

std::optional<HotkeyCombo> hotkeyComboFromKeyEvent(const QKeyEvent& event) {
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
    return HotkeyCombo{modifiers, *key};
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
