#pragma once
// The application's two per-user folders: `support`, where it keeps its own files (drafts,
// history, reference pictures, downloads, pack areas), and `outputs`, where produced pictures
// go. Making the value reads the environment only; nothing is created.
#include <filesystem>

namespace Lumora {

struct MacStorageLocations {
  std::filesystem::path support;  // $XDG_DATA_HOME/Lumora (default ~/.local/share/Lumora)
  std::filesystem::path outputs;  // the XDG pictures folder + "Lumora" (default ~/Pictures/Lumora)

  MacStorageLocations();
};

}  // namespace Lumora
