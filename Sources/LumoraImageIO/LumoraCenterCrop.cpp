#include "LumoraImageIO/LumoraCenterCrop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "LumoraImageIO/StagedFile.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Graphics/ImageCodec.h"

namespace LumoraImageIO {

using CropError = LumoraCenterCropError;

CropError CropError::targetOutsideCanvas(std::int64_t width, std::int64_t height, std::int64_t canvasWidth,
                                 std::int64_t canvasHeight) {
  return CropError(Kind::targetOutsideCanvas, {width, height, canvasWidth, canvasHeight}, {},
               "targetOutsideCanvas(width: " + std::to_string(width) + ", height: " + std::to_string(height) +
                   ", canvasWidth: " + std::to_string(canvasWidth) + ", canvasHeight: " + std::to_string(canvasHeight) +
                   ")");
}
CropError CropError::byteCountMismatch(std::int64_t expected, std::int64_t actual) {
  return CropError(Kind::byteCountMismatch, {expected, actual}, {},
               "byteCountMismatch(expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")");
}
CropError CropError::unreadableImage(std::string path) {
  return CropError(Kind::unreadableImage, {}, path, "unreadableImage(\"" + path + "\")");
}
CropError CropError::cropWriteFailed(std::string text) {
  return CropError(Kind::cropWriteFailed, {}, text, "cropWriteFailed(\"" + text + "\")");
}

std::pair<std::int64_t, std::int64_t> LumoraCenterCrop::centeredOrigin(std::int64_t width, std::int64_t height,
                                                                       std::int64_t targetWidth,
                                                                       std::int64_t targetHeight) {
  if (targetWidth <= 0 || targetHeight <= 0 || width < targetWidth || height < targetHeight) {
    throw CropError::targetOutsideCanvas(targetWidth, targetHeight, width, height);
  }
  return {(width - targetWidth) / 2, (height - targetHeight) / 2};
}

std::vector<std::uint8_t> LumoraCenterCrop::crop(std::span<const std::uint8_t> rgba, std::int64_t width,
                                                 std::int64_t height, std::int64_t targetWidth,
                                                 std::int64_t targetHeight) {
  if (width < 1 || height < 1) throw CropError::targetOutsideCanvas(targetWidth, targetHeight, width, height);
  std::int64_t expected = 0;
  if (__builtin_mul_overflow(width, height, &expected) || __builtin_mul_overflow(expected, std::int64_t{4}, &expected)) {
    expected = std::numeric_limits<std::int64_t>::max();
  }
  if (static_cast<std::int64_t>(rgba.size()) != expected) {
    throw CropError::byteCountMismatch(expected, static_cast<std::int64_t>(rgba.size()));
  }
  const auto [x, y] = centeredOrigin(width, height, targetWidth, targetHeight);
  const auto rowBytes = static_cast<std::size_t>(targetWidth) * 4;
  std::vector<std::uint8_t> out;
  out.reserve(rowBytes * static_cast<std::size_t>(targetHeight));
  for (std::int64_t r = 0; r < targetHeight; ++r) {
    const auto start = static_cast<std::size_t>(((y + r) * width + x) * 4);
    out.insert(out.end(), rgba.begin() + static_cast<std::ptrdiff_t>(start),
               rgba.begin() + static_cast<std::ptrdiff_t>(start + rowBytes));
  }
  return out;
}

namespace {

std::optional<std::vector<std::uint8_t>> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = std::move(buffer).str();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

void LumoraCenterCrop::cropFile(const std::filesystem::path& at, std::int64_t width, std::int64_t height) {
  const std::string path = at.string();
  Platform::Graphics::DecodedImage decoded;
  std::error_code ec;
  auto bytes = std::filesystem::is_regular_file(at, ec) ? readAll(at) : std::nullopt;
  if (!bytes) throw CropError::unreadableImage(path);
  try {
    decoded = Platform::Graphics::decodeImage(*bytes);
  } catch (const Platform::Graphics::ImageCodecError&) {
    throw CropError::unreadableImage(path);
  }
  if (decoded.frameCount != 1) throw CropError::unreadableImage(path);
  const std::int64_t imageWidth = decoded.image->width(), imageHeight = decoded.image->height();
  if (width < 1 || height < 1 || width > imageWidth || height > imageHeight) {
    throw CropError::targetOutsideCanvas(width, height, imageWidth, imageHeight);
  }
  const auto [x, y] = centeredOrigin(imageWidth, imageHeight, width, height);
  auto window = Platform::Graphics::crop(decoded.image, x, y, width, height);
  if (!window) throw CropError::unreadableImage(path);

  const std::filesystem::path staged = at.parent_path() / (".crop-" + Platform::UUID::random().uuidString() + ".png");
  const auto fail = [&](const std::string& first) {
    std::error_code removeError;
    const bool existed = std::filesystem::exists(staged, removeError);
    if (existed && !std::filesystem::remove(staged, removeError) && removeError) {
      throw CropError::cropWriteFailed(first + "; crop cleanup failed: " + removeError.message());
    }
  };
  try {
    std::vector<std::uint8_t> png;
    try {
      png = Platform::Graphics::encodePNG(**window);
    } catch (const Platform::Graphics::ImageCodecError&) {
      throw CropError::cropWriteFailed(staged.string());
    }
    if (writeStagingFile(staged, png) != 0) throw CropError::cropWriteFailed(staged.string());
    auto check = readAll(staged);
    try {
      if (!check) throw CropError::cropWriteFailed(staged.string());
      auto reread = Platform::Graphics::decodeImage(*check);
      if (reread.image->width() != width || reread.image->height() != height) {
        throw CropError::cropWriteFailed(staged.string());
      }
    } catch (const Platform::Graphics::ImageCodecError&) {
      throw CropError::cropWriteFailed(staged.string());
    }
    if (int error = publishStagingFile(staged, at)) {
      throw std::filesystem::filesystem_error("Crop replace failed", staged, at,
                                              std::error_code(error, std::generic_category()));
    }
  } catch (const CropError& e) {
    fail(e.what());
    throw;
  } catch (const std::filesystem::filesystem_error& e) {
    fail(e.what());
    throw;
  }
}

}  // namespace LumoraImageIO
