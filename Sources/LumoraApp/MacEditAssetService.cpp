#include "LumoraApp/MacEditAssetService.h"

#include "LumoraImageIO/ImageMaskRasterizer.h"

namespace Lumora {

LumoraDomain::ReferenceAssetDescriptor MacEditAssetService::importSource(const std::filesystem::path& url,
                                                                         const std::string& id) {
  return importer_.importPicture(url, LumoraDomain::ReferenceAssetID(id));
}

std::optional<LumoraDomain::ReferenceAssetDescriptor> MacEditAssetService::saveMask(
    const LumoraDomain::ImageMaskDrawing& drawing, const std::string& name) {
  const std::optional<std::vector<std::uint8_t>> png = LumoraImageIO::ImageMaskRasterizer::pngData(drawing);
  if (!png) return std::nullopt;
  return importer_.importPicture(*png, std::string(maskOriginalFilename), LumoraDomain::ReferenceAssetID(name));
}

void MacEditAssetService::removeAsset(const LumoraDomain::ReferenceAssetDescriptor& asset) {
  importer_.removeStoredPicture(asset);
}

std::vector<std::uint8_t> MacEditAssetService::assetData(const LumoraDomain::ReferenceAssetDescriptor& asset) {
  return importer_.readData(asset);
}

}  // namespace Lumora
