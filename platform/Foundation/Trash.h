#pragma once
#include <filesystem>
#include <memory>

#include "platform/Foundation/Clock.h"

namespace ferrovel::platform {

// The user's Trash laid out as the desktop's file managers keep it: `files/` holds the trashed items
// under unique names, `info/` one "<name>.trashinfo" per item with its original path and the time it
// was trashed, so a file manager can show and restore it.
class Trash {
public:
    // The Trash at `folder` (its `files/` and `info/` are made, mode 0700, when first needed); the
    // clock dates each trashed item.
    Trash(std::filesystem::path folder, std::shared_ptr<Clock> clock);

    // The Trash of the home volume: $XDG_DATA_HOME/Trash (~/.local/share/Trash).
    static std::filesystem::path homeTrashFolder();

    const std::filesystem::path& folder() const { return folder_; }

    // Moves the item at an absolute path into the Trash by renaming it, and returns where it went.
    // Nothing is copied: an item on another file system fails with EXDEV and stays where it was.
    // Throws std::system_error (EINVAL for a path that is not absolute or names no item, ENOENT for
    // an item that is gone, the error of the failing call otherwise); nothing is left behind then.
    std::filesystem::path moveToTrash(const std::filesystem::path& item) const;

    // "Path=" text of an info file: the path with every byte but letters, digits, "-._~" and "/"
    // written as %XX.
    static std::string encodedPath(const std::string& path);

private:
    std::filesystem::path folder_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace ferrovel::platform
