#pragma once
#include <optional>
#include <string_view>

namespace ferrovel {

// Our stand-in for a Mac's type registry: the uniform type identifier of a common filename extension
// ("png" gives "public.png"), limited to data types. Extensions match without regard to ASCII case.
struct UniformTypeTable {
    // The identifier for the extension (without its dot), or none when the table does not know it.
    static std::optional<std::string_view> identifierForExtension(std::string_view extension);
};

}  // namespace ferrovel
