#pragma once
#include <filesystem>
#include <memory>
#include <optional>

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

    // Disposes of the item wherever it lives: into this Trash; an item on another file system into
    // the Trash of its own volume (".Trash-<uid>" at the top of that file system); and where that
    // cannot be made either, the item (a file, or an empty folder) is removed. Throws as moveToTrash
    // when none of them works. Returns where it went, or nothing when it was removed.
    std::optional<std::filesystem::path> dispose(const std::filesystem::path& item) const;

    // The Trash of the volume that holds the item: ".Trash-<uid>" in the top folder of its file system.
    static std::filesystem::path volumeTrashFolder(const std::filesystem::path& item);

    // The longest name an item keeps in the Trash: its info file's name adds ".trashinfo" and must
    // stay a name the file system takes. Longer names are shortened (the extension kept, never inside
    // a character); the info file keeps the whole original path.
    static constexpr size_t longestTrashedName = 255 - 10;

    // "Path=" text of an info file: the path with every byte but letters, digits, "-._~" and "/"
    // written as %XX.
    static std::string encodedPath(const std::string& path);

private:
    std::filesystem::path folder_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace ferrovel::platform
