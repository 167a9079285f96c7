#pragma once
// The application's two per-user folders: `support`, where it keeps its own files (history,
// draft, reference pictures, the model registry override, downloads, pack areas), and
// `outputs`, where produced pictures go. Making the value reads the environment (and the user's
// folder list) only; nothing is created.
#include <filesystem>

namespace Lumora {

struct MacStorageLocations {
  std::filesystem::path support;  // the XDG data folder + "Lumora" (default ~/.local/share/Lumora)
  std::filesystem::path outputs;  // the user's pictures folder + "Lumora" (default ~/Pictures/Lumora)

  MacStorageLocations();
};

}  // namespace Lumora
