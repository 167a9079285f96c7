#pragma once
// Where the studio keeps its files: the support folder (history, draft, reference pictures,
// registry override) and the outputs folder every picture lane writes into. Nothing is created.
#include <filesystem>

namespace Lumora {

struct MacStorageLocations {
  std::filesystem::path support;  // the XDG data folder + "Lumora"
  std::filesystem::path outputs;  // the user's pictures folder + "Lumora"

  MacStorageLocations();
};

}  // namespace Lumora
