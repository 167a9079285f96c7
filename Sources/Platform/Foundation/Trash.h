#pragma once
// The user's Trash as the freedesktop.org trash specification lays it out: a "Trash" folder in the
// data home holding "files" (the trashed entries) and "info" (one "<name>.trashinfo" per entry
// with its original path and deletion date), so desktop file managers can list and restore what
// the studio trashed.
#include <filesystem>
#include <optional>

namespace Platform::Trash {

// $XDG_DATA_HOME/Trash (see UserDirectories).
std::filesystem::path homeTrashDirectory();

// Moves the entry at `item` (a file, folder or symbolic link; a link is moved, not its target)
// to the Trash and returns its new location in the trash's "files" folder: the home Trash when
// the item lies on its file system, else the trash of the item's own file system,
// "<mount point>/.Trash-<uid>". Throws `FileSystemError`; on failure the item stays where it was.
std::filesystem::path trashItem(const std::filesystem::path& item);

// Moves the entry at `item` into the trash folder `trash` (created with "files" and "info" when
// missing; it must be a folder of the current user, EPERM otherwise) under a name no trashed
// entry uses, after writing and syncing its information entry. The recorded path is absolute, or
// relative to `topdir` when given. The item must lie on the trash's file system (EXDEV
// otherwise). On failure the information entry is removed again. Throws `FileSystemError`.
std::filesystem::path trashItemInto(const std::filesystem::path& item, const std::filesystem::path& trash,
                                    const std::optional<std::filesystem::path>& topdir);

// The mount point of the file system that holds `path` (its topmost ancestor on the same device).
std::filesystem::path topDirectory(const std::filesystem::path& path);
// The current user's trash on a top directory: topdir + ".Trash-<uid>".
std::filesystem::path topDirectoryTrash(const std::filesystem::path& topdir);

// Whether `location` names an entry of a trash's "files" folder (the home Trash or a top
// directory's ".Trash-<uid>").
bool isTrashedLocation(const std::filesystem::path& location);

// Removes the information entry of a trashed location that has left the Trash. A missing entry
// is fine. Returns 0 or the errno of the failed removal.
int discardInformation(const std::filesystem::path& location);

}  // namespace Platform::Trash
