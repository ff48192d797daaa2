#include "FerrovelApp/Settings/HotkeyWords.h"

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel::HotkeyWords {

std::vector<std::string> keys(const HotkeyCombo& combo) {
    using M = HotkeyCombo::Modifiers;
    std::vector<std::string> words;
    if (combo.modifiers.contains(M::control))
        words.emplace_back("Ctrl");
    if (combo.modifiers.contains(M::option))
        words.emplace_back("Alt");
    if (combo.modifiers.contains(M::shift))
        words.emplace_back("Shift");
    if (combo.modifiers.contains(M::command) || combo.modifiers.contains(M::function))
        words.emplace_back("Super");
    const std::string& key = combo.key;
    if (key == "\r")
        words.emplace_back("Enter");
    else if (key == " ")
        words.emplace_back("Space");
    else if (key == "\t")
        words.emplace_back("Tab");
    else if (key == "\x1B")
        words.emplace_back("Esc");
    else if (key == "\x7F")
        words.emplace_back("Backspace");
    else
        words.push_back(UnicodeText::uppercased(key).value_or(key));
    return words;
}

std::string text(const HotkeyCombo& combo) {
    std::string out;
    for (const std::string& word : keys(combo)) {
        if (!out.empty())
            out += '+';
        out += word;
    }
    return out;
}

}  // namespace ferrovel::HotkeyWords
