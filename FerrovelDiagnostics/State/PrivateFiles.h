#pragma once
// Private diagnostics files: a folder only this user may enter (mode 0700) and files only this user
// may read (mode 0600). Every diagnostics file written is made private through these two.
//
// The other system also marks the folder as excluded from backups; Linux has no common marker for
// that, so the folder carries none.

#include <filesystem>

namespace ferrovel {

// Creates the folder, with any missing parents, with mode 0700; then sets 0700 on the folder again,
// as an existing one may have had other permissions. A symbolic link at the folder's path is left
// alone. Failures are ignored: a later write into the folder fails on its own.
void preparePrivateDirectory(const std::filesystem::path& folder);

// Sets mode 0600 on the regular file at the path, never through a symbolic link. Failures are ignored.
void restrictToOwner(const std::filesystem::path& file);

}  // namespace ferrovel
