#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovel {

// Where a Direct Save drop target asked for the dragged file: a folder of this computer and one name
// in it.
struct DirectSaveDestination {
    std::filesystem::path folder;
    std::string filename;
    bool operator==(const DirectSaveDestination&) const = default;
};

// The destination a drop target wrote as a URI, or none when it is refused: anything but a file URI
// ("file://" then a host, then an absolute path), a host other than none, "localhost" or `hostName`
// (letter case aside), a query or fragment, a bad or NUL escape, a "." or ".." anywhere in the path,
// no name after the last slash, or a name that is not a safe file name as it stands.
std::optional<DirectSaveDestination> directSaveDestination(std::string_view uri, std::string_view hostName);

}  // namespace ferrovel
