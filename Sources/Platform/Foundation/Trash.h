#pragma once
// The user's Trash as the freedesktop.org trash specification lays it out: a "Trash" folder in the
// data home holding "files" (the trashed entries) and "info" (one "<name>.trashinfo" per entry
// with its original path and deletion date), so desktop file managers can list and restore what
// the studio trashed.
#include <filesystem>

namespace Platform::Trash {

// $XDG_DATA_HOME/Trash (see UserDirectories).
std::filesystem::path homeTrashDirectory();

// Moves the entry at `item` (a file, folder or symbolic link; a link is moved, not its target)
// into the home Trash under a name that no trashed entry uses, after writing and syncing its
// information entry, and returns its new location in "files". The entry must lie on the same
// file system as the Trash (EXDEV otherwise). On failure the information entry is removed again
// and the item stays where it was. Throws `FileSystemError`.
std::filesystem::path trashItem(const std::filesystem::path& item);

// Whether `location` names an entry of the home Trash's "files" folder.
bool isTrashedLocation(const std::filesystem::path& location);

// Removes the information entry of a trashed location that has left the Trash. A missing entry
// is fine. Returns 0 or the errno of the failed removal.
int discardInformation(const std::filesystem::path& location);

}  // namespace Platform::Trash
