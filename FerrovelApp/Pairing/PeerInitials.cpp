/*
 * Turns a name into avatar initials by walking its user-perceived characters, not its bytes. A
 * first pass takes one character from each of the first two words; unless that gives exactly two,
 * a second pass starts afresh over the whole name. Both passes classify a character by its first
 * scalar and finish in the same upper-casing step.
 */
#include "FerrovelApp/Pairing/PeerInitials.h"

#include <optional>
#include <vector>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

std::optional<char32_t> firstScalar(const std::string& character) {
    const std::optional<std::vector<char32_t>> scalars = UnicodeText::scalars(character);
    // Text that cannot be decoded and empty text both give no scalar, which the two tests below
    // answer with false.
    if (!scalars || scalars->empty())
        return std::nullopt;
    return scalars->front();
}

bool isWhiteSpace(const std::string& character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    return scalar && UnicodeText::isWhiteSpace(*scalar);
}

bool isLetterOrNumber(const std::string& character) {
    const std::optional<char32_t> scalar = firstScalar(character);
    if (!scalar)
        return false;
    const std::string category = UnicodeText::generalCategory(*scalar);
    return !category.empty() && (category[0] == 'L' || category[0] == 'N');
}

std::string upper(const std::vector<std::string>& characters) {
    std::string text;
    for (const std::string& character : characters)
        text += UnicodeText::uppercased(character).value_or(character);
    return text;
}

}  // namespace

std::string peerInitials(const std::string& name) {
    const std::vector<std::string> characters =
        UnicodeText::characters(UnicodeText::trimmingWhiteSpace(name));

    // The first letter or number of each of the first two words.
    std::vector<std::string> fromWords;
    size_t words = 0;
    bool inWord = false;
    bool wordGaveOne = false;
    for (const std::string& character : characters) {
        if (isWhiteSpace(character)) {
            inWord = false;
            continue;
        }
        if (!inWord) {
            // The third word ends the walk, even when an earlier one gave nothing: "- Mac mini"
            // yields just "M" here, so the second pass gives "MA".
            if (++words > 2)
                break;
            inWord = true;
            wordGaveOne = false;
        }
        if (!wordGaveOne && isLetterOrNumber(character)) {
            fromWords.push_back(character);
            wordGaveOne = true;
        }
    }
    if (fromWords.size() == 2)
        return upper(fromWords);

    std::vector<std::string> leading;
    for (const std::string& character : characters) {
        if (leading.size() == 2)
            break;
        if (isLetterOrNumber(character))
            leading.push_back(character);
    }
    return upper(leading);
}

}  // namespace ferrovel
