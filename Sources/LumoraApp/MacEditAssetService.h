#pragma once
// Stores the pictures an edit works from (the chosen source picture and the painted mask) as
// reference assets in the support folder's "ReferenceAssets", and reads and removes them again.
// All file work goes through the reference-asset importer, whose errors pass through unchanged.
// Assets are only ever retired by the studio store, which removes an asset once nothing refers
// to it. Main thread only, except `saveMask`, whose rasterising belongs on a worker thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/ImageMaskDrawing.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "LumoraImageIO/ReferenceAssetImporter.h"

namespace Lumora {

class MacEditAssetService {
 public:
  // The stored mask's original file name.
  static constexpr std::string_view maskOriginalFilename = "Mask.png";

  explicit MacEditAssetService(LumoraImageIO::ReferenceAssetImporter importer) : importer_(std::move(importer)) {}

  const LumoraImageIO::ReferenceAssetImporter& importer() const { return importer_; }

  // Stores a copy of the picture at `url` under `id` ("<id>.png" or "<id>.jpeg", upright).
  LumoraDomain::ReferenceAssetDescriptor importSource(const std::filesystem::path& url, const std::string& id);
  // Rasterises the drawing to a PNG mask stored under `name`; none (and nothing written) when the
  // drawing selects nothing. A malformed drawing throws its validation error. Blocking: the
  // caller runs it off the main thread and awaits it.
  std::optional<LumoraDomain::ReferenceAssetDescriptor> saveMask(const LumoraDomain::ImageMaskDrawing& drawing,
                                                                 const std::string& name);
  // Deletes the asset's stored file; a file already gone counts as removed.
  void removeAsset(const LumoraDomain::ReferenceAssetDescriptor& asset);
  // The stored file's bytes.
  std::vector<std::uint8_t> assetData(const LumoraDomain::ReferenceAssetDescriptor& asset);

 private:
  LumoraImageIO::ReferenceAssetImporter importer_;
};

}  // namespace Lumora
