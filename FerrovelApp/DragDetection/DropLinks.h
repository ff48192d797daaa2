#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovel {

// The web links a text is made of: 1 to 16 non-empty lines, trimmed, each an http or https URL, in
// order; none for anything else (a line that is not such a link, no line, more than 16).
std::optional<std::vector<std::string>> linkURLs(std::string_view text);

inline constexpr size_t maximumDroppedLinks = 16;

}  // namespace ferrovel
