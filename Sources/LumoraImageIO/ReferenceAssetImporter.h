#pragma once
// Stores the pictures a user brings into the studio (edit sources, masks, style references):
// checks that they are PNG or JPEG by their bytes, turns them upright, writes them atomically
// under a name made from their asset id, and decodes stored pictures into RGBA8 for the engines.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraDomain/ReferenceAssetDescriptor.h"
#include "Platform/Graphics/ImageCodec.h"

namespace LumoraImageIO {

class ReferenceAssetImportError : public LumoraCore::Error {
 public:
  enum class Kind {
    unreadableFile,
    undecodableImage,
    unsupportedAlphaLayout,
    unsupportedImageType,
    storageDirectoryUnavailable,
    writeFailed
  };
  ReferenceAssetImportError(Kind kind, std::string text);
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool operator==(const ReferenceAssetImportError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct DecodedRGBA8 {
  std::vector<std::uint8_t> bytes;  // rows top to bottom, R, G, B, A
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class ReferenceAssetImporter {
 public:
  // Keeps the storage folder; touches nothing on disk.
  explicit ReferenceAssetImporter(std::filesystem::path directory) : directory_(std::move(directory)) {}

  static const std::vector<Platform::Graphics::ImageType>& supportedTypes();

  const std::filesystem::path& directory() const { return directory_; }

  LumoraDomain::ReferenceAssetDescriptor importPicture(const std::filesystem::path& at,
                                                       const LumoraDomain::ReferenceAssetID& id) const;
  LumoraDomain::ReferenceAssetDescriptor importPicture(std::span<const std::uint8_t> data,
                                                       const std::string& originalFilename,
                                                       const LumoraDomain::ReferenceAssetID& id) const;
  std::filesystem::path storedFileURL(const std::string& filename) const;
  std::filesystem::path fileURL(const LumoraDomain::ReferenceAssetDescriptor& descriptor) const;
  std::vector<std::uint8_t> readData(const LumoraDomain::ReferenceAssetDescriptor& descriptor) const;
  // Premultiplied RGBA8 of the first frame.
  DecodedRGBA8 decodedPixels(const LumoraDomain::ReferenceAssetDescriptor& descriptor) const;
  void removeStoredPicture(const LumoraDomain::ReferenceAssetDescriptor& descriptor) const;
  // Straight-alpha RGBA8; `label` begins the error texts.
  static DecodedRGBA8 decodeRGBA8(std::span<const std::uint8_t> data, const std::string& label);

  static Platform::Graphics::ImageRef upright(const Platform::Graphics::ImageRef& image, std::uint32_t orientation);
  static void unpremultiply(std::vector<std::uint8_t>& bytes);

 private:
  std::filesystem::path directory_;
};

}  // namespace LumoraImageIO
