#pragma once
// Cuts the centred window of a requested size out of a larger result: out of an RGBA8 buffer, or
// out of a PNG file that is replaced whole. An odd surplus leaves the extra column on the right
// and the extra row at the bottom.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "LumoraCore/Error.h"

namespace LumoraImageIO {

class LumoraCenterCropError : public LumoraCore::Error {
 public:
  enum class Kind { targetOutsideCanvas, byteCountMismatch, unreadableImage, cropWriteFailed };
  static LumoraCenterCropError targetOutsideCanvas(std::int64_t width, std::int64_t height, std::int64_t canvasWidth,
                                                   std::int64_t canvasHeight);
  static LumoraCenterCropError byteCountMismatch(std::int64_t expected, std::int64_t actual);
  static LumoraCenterCropError unreadableImage(std::string path);
  static LumoraCenterCropError cropWriteFailed(std::string text);

  Kind kind() const { return kind_; }
  const std::vector<std::int64_t>& numbers() const { return numbers_; }
  const std::string& text() const { return text_; }
  bool operator==(const LumoraCenterCropError& o) const {
    return kind_ == o.kind_ && numbers_ == o.numbers_ && text_ == o.text_;
  }

 private:
  LumoraCenterCropError(Kind kind, std::vector<std::int64_t> numbers, std::string text, std::string message)
      : LumoraCore::Error(std::move(message)), kind_(kind), numbers_(std::move(numbers)), text_(std::move(text)) {}
  Kind kind_;
  std::vector<std::int64_t> numbers_;
  std::string text_;
};

struct LumoraCenterCrop {
  // (x, y) of the centred targetWidth x targetHeight window; targetOutsideCanvas unless the
  // target is positive and fits.
  static std::pair<std::int64_t, std::int64_t> centeredOrigin(std::int64_t width, std::int64_t height,
                                                              std::int64_t targetWidth, std::int64_t targetHeight);
  // The RGBA8 bytes of the centred window.
  static std::vector<std::uint8_t> crop(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
                                        std::int64_t targetWidth, std::int64_t targetHeight);
  // Replaces the PNG or JPEG file with a PNG of its centred window; the file changes only in the
  // final rename, and the staged file ".crop-<UUID>.png" is removed on every failure.
  static void cropFile(const std::filesystem::path& at, std::int64_t width, std::int64_t height);
};

}  // namespace LumoraImageIO
