/*
 * Refuses a suggested name in stages: size and backslash on the raw bytes, then the category of
 * each decoded character, and last the path sanitizer, whose result is checked again before it is
 * returned.
 */
#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"

#include <vector>

#include "FerrovelCore/Support/PathSanitizer.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

std::optional<std::string> safeDropFilename(std::string_view suggested) {
    if (suggested.empty() || suggested.size() > maximumDropFilenameBytes ||
        suggested.find('\\') != std::string_view::npos)
        return std::nullopt;
    const auto scalars = UnicodeText::scalars(suggested);
    if (!scalars)
        return std::nullopt;
    // Cc covers line breaks and NUL; Cf covers invisible characters such as U+202E, which reverses
    // the display order and can disguise an extension.
    for (const char32_t scalar : *scalars) {
        const std::string category = UnicodeText::generalCategory(scalar);
        if (category == "Cc" || category == "Cf")
            return std::nullopt;
    }
    std::vector<std::string> components;
    try {
        components = PathSanitizer::sanitizedRelative(suggested, maximumDropFilenameBytes, 1, 1);
    } catch (const PathSanitizeError&) {
        return std::nullopt;
    }
    // A component such as "..." holds nothing but dots and is refused here.
    if (components.size() != 1 || !PathComponentBytes::isSingleComponent(components.front()) ||
        components.front().find_first_not_of('.') == std::string::npos)
        return std::nullopt;
    return std::move(components.front());
}

}  // namespace ferrovel
