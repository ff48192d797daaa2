#pragma once
#include <string>
#include <string_view>

namespace ferrovel {

// The version the program was built as (the project's version), "1.0" when the build gave none.
std::string bundleShortVersion();
// The same rule for a given text.
std::string shortVersionOrDefault(std::string_view version);

}  // namespace ferrovel
