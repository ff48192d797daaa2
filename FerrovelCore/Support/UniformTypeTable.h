#pragma once
#include <optional>
#include <string_view>
#include <vector>

namespace ferrovel {

// Our stand-in for a Mac's type registry: the uniform type identifier of a common filename extension
// ("png" gives "public.png"), limited to data types, and which known type conforms to which.
// Extensions and identifiers match without regard to ASCII case.
struct UniformTypeTable {
    // The identifier for the extension (without its dot), or none when the table does not know it.
    static std::optional<std::string_view> identifierForExtension(std::string_view extension);
    // The table read the other way: the extension a file of the identifier is named with ("jpeg" for
    // "public.jpeg", which three extensions give), or none when no extension gives the identifier.
    static std::optional<std::string_view> preferredExtension(std::string_view identifier);

    // True when the table knows the identifier: every identifier identifierForExtension gives, and
    // the abstract types above them ("public.data", "public.directory", "public.text", "public.url",
    // "public.image", "public.audiovisual-content", "public.item", "public.content" and the rest).
    static bool isKnown(std::string_view identifier);
    // True when the identifier names a known type that is the parent or lies below it ("public.png"
    // conforms to "public.image", "public.data", "public.content" and "public.item"). An identifier
    // the table does not know conforms to nothing, not even to itself.
    static bool conforms(std::string_view identifier, std::string_view parent);
    // Every known type the identifier conforms to, itself left out, sorted by identifier; empty for an
    // identifier the table does not know.
    static std::vector<std::string_view> supertypes(std::string_view identifier);
};

}  // namespace ferrovel
