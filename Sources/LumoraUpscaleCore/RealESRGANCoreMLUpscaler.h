#pragma once
// Enlarges a finished picture by 2 or 4 with a Real-ESRGAN x2 network: pictures up to 512 x 512
// go through one 522 x 522 input; larger ones are cut into 512 x 512 tiles overlapping by 32
// pixels and blended back with linear ramps; x4 is two x2 passes. Before any work it checks
// that the host has the memory for the job and that the picture is fully opaque.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraUpscaleCore/MemoryObserver.h"
#include "LumoraUpscaleCore/UpscaleModel.h"
#include "LumoraUpscaleCore/Upscaler.h"

namespace LumoraUpscaleCore {

class RealESRGANCoreMLUpscaler : public Upscaler {
 public:
  static constexpr std::int64_t inputSide = 522;
  static constexpr std::int64_t tileSide = 512;
  static constexpr std::int64_t doubleTileSide = 1024;
  static constexpr std::int64_t tileOverlap = 32;

  class UpscaleError : public LumoraCore::Error {
   public:
    enum class Kind {
      unsupportedInput,
      unsupportedOutputType,
      nonFiniteOutput,
      blendWeightInvalid,
      memoryUnavailable,
      missingOutput,
      imageCreationFailed,
      contextCreationFailed,
      transparentInput
    };
    static UpscaleError unsupportedInput(std::int64_t width, std::int64_t height, std::int64_t factor);
    static UpscaleError unsupportedOutputType(std::string type);
    static UpscaleError nonFiniteOutput(std::int64_t channel, std::int64_t x, std::int64_t y);
    static UpscaleError blendWeightInvalid(std::int64_t x, std::int64_t y);
    static UpscaleError memoryUnavailable(std::string text);
    static UpscaleError missingOutput();
    static UpscaleError imageCreationFailed();
    static UpscaleError contextCreationFailed();
    static UpscaleError transparentInput();

    Kind kind() const { return kind_; }
    const std::vector<std::int64_t>& numbers() const { return numbers_; }
    const std::string& text() const { return text_; }
    bool operator==(const UpscaleError& o) const {
      return kind_ == o.kind_ && numbers_ == o.numbers_ && text_ == o.text_;
    }

   private:
    UpscaleError(Kind kind, std::string message, std::vector<std::int64_t> numbers, std::string text);
    Kind kind_;
    std::vector<std::int64_t> numbers_;
    std::string text_;
  };

  // Takes a loaded model; `outputName` becomes the first of its output names in ascending
  // order; a model without outputs fails with missingOutput. `memory` defaults to the host's.
  explicit RealESRGANCoreMLUpscaler(std::shared_ptr<UpscaleModel> model,
                                    std::shared_ptr<const MemoryObserver> memory = nullptr);

  const std::string& outputName() const { return outputName_; }

  // Memory admission of a job, without an instance. Fails with unsupportedInput or memoryUnavailable.
  static void checkMemory(std::int64_t width, std::int64_t height, std::int64_t factor);
  static void checkMemory(std::int64_t width, std::int64_t height, std::int64_t factor, const MemoryObserver& memory);
  // The bytes the job needs; memoryUnavailable when the arithmetic overflows.
  static std::uint64_t requiredBytes(std::int64_t width, std::int64_t height, std::int64_t factor);
  // Tile origins along one side.
  static std::vector<std::int64_t> tileOrigins(std::int64_t length, std::int64_t tile, std::int64_t overlap);

  using Upscaler::upscale;
  // One warm-up prediction when width >= 512 and width == height; otherwise nothing.
  void prepare(std::int64_t width, std::int64_t height) override;
  // factor 2 or 4; `progress` runs after validation, before each opacity block, before each tile
  // row and before the second x4 pass.
  ImageRef upscale(const ImageRef& image, std::int64_t factor, const UpscaleProgress& progress) override;
  // Lanczos resampling (failure: LanczosUpscaler::UpscaleError); the picture itself at its size.
  ImageRef resize(const ImageRef& image, std::int64_t width, std::int64_t height) override;

  // The steps, public so tests can check each.
  void requireOpaque(const ImageRef& image, const UpscaleProgress& progress) const;
  ImageRef upscalePass(const ImageRef& image, const UpscaleProgress& progress);
  ImageRef upscaleTiled(const ImageRef& image, const UpscaleProgress& progress);
  static MultiArray inputArray(const ImageRef& tile);
  MultiArray predict(const MultiArray& input);
  static ImageRef outputImage(const MultiArray& output, std::int64_t width, std::int64_t height);

 private:
  std::shared_ptr<UpscaleModel> model_;
  std::shared_ptr<const MemoryObserver> memory_;
  std::string outputName_;
};

// A byte count in powers of 1024 ("100 MiB", "1.5 GiB", "512 bytes").
std::string formatMemorySize(std::uint64_t bytes);

}  // namespace LumoraUpscaleCore
