#include "LumoraImageIO/LumoraPNGWriter.h"

#include <unistd.h>

#include <new>
#include <vector>

#include "LumoraImageIO/LumoraImageIOError.h"
#include "LumoraImageIO/StagedFile.h"
#include "Platform/Graphics/ImageCodec.h"

namespace LumoraImageIO {

void LumoraPNGWriter::write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                            const std::filesystem::path& to) {
  std::int64_t pixels = 0;
  if (width <= 0 || height <= 0 || __builtin_mul_overflow(width, height, &pixels) || pixels > (std::int64_t{1} << 61) - 1) {
    throw LumoraImageIOError::invalidDimensions(width, height);
  }
  const std::int64_t expected = pixels * 4;
  if (static_cast<std::int64_t>(rgba.size()) != expected) {
    throw LumoraImageIOError::byteCountMismatch(expected, static_cast<std::int64_t>(rgba.size()));
  }
  std::vector<std::uint8_t> png;
  try {
    auto image = Platform::Graphics::Image::rgba8(width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end()),
                                                  Platform::Graphics::AlphaInfo::last);
    png = Platform::Graphics::encodePNG(*image);
  } catch (const std::bad_alloc&) {
    throw LumoraImageIOError::dataProviderCreationFailed();
  } catch (const Platform::Graphics::ImageLayoutError&) {
    throw LumoraImageIOError::imageCreationFailed();
  } catch (const Platform::Graphics::ImageCodecError&) {
    throw LumoraImageIOError::finalizationFailed(to.string());
  }
  const std::filesystem::path staging = stagingPathFor(to);
  if (writeStagingFile(staging, png) != 0) throw LumoraImageIOError::destinationCreationFailed(to.string());
  if (publishStagingFile(staging, to) != 0) {
    ::unlink(staging.c_str());
    throw LumoraImageIOError::finalizationFailed(to.string());
  }
}

}  // namespace LumoraImageIO
