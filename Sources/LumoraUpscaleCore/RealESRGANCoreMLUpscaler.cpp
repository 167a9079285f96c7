#include "LumoraUpscaleCore/RealESRGANCoreMLUpscaler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>

#include "LumoraUpscaleCore/LanczosUpscaler.h"

namespace LumoraUpscaleCore {

using UpscaleError = RealESRGANCoreMLUpscaler::UpscaleError;
using Kind = UpscaleError::Kind;
using Platform::Graphics::Image;

// ---------------------------------------------------------------------------------------------
// Errors

UpscaleError::UpscaleError(Kind kind, std::string message, std::vector<std::int64_t> numbers, std::string text)
    : LumoraCore::Error(std::move(message)), kind_(kind), numbers_(std::move(numbers)), text_(std::move(text)) {}

UpscaleError UpscaleError::unsupportedInput(std::int64_t width, std::int64_t height, std::int64_t factor) {
  return UpscaleError(Kind::unsupportedInput,
                      "Upscale input " + std::to_string(width) + "\u00D7" + std::to_string(height) + " at " +
                          std::to_string(factor) + "\u00D7 is unsupported",
                      {width, height, factor}, {});
}
UpscaleError UpscaleError::unsupportedOutputType(std::string type) {
  return UpscaleError(Kind::unsupportedOutputType, "Upscale output type " + type + " is unsupported", {}, type);
}
UpscaleError UpscaleError::nonFiniteOutput(std::int64_t channel, std::int64_t x, std::int64_t y) {
  return UpscaleError(Kind::nonFiniteOutput,
                      "Upscale produced a non-finite pixel (channel " + std::to_string(channel) + ", " +
                          std::to_string(x) + ", " + std::to_string(y) + ")",
                      {channel, x, y}, {});
}
UpscaleError UpscaleError::blendWeightInvalid(std::int64_t x, std::int64_t y) {
  return UpscaleError(Kind::blendWeightInvalid,
                      "Upscale tile blend produced an invalid weight at (" + std::to_string(x) + ", " +
                          std::to_string(y) + ")",
                      {x, y}, {});
}
UpscaleError UpscaleError::memoryUnavailable(std::string text) {
  return UpscaleError(Kind::memoryUnavailable, text, {}, text);
}
UpscaleError UpscaleError::missingOutput() {
  return UpscaleError(Kind::missingOutput, "Upscale model produced no output", {}, {});
}
UpscaleError UpscaleError::imageCreationFailed() {
  return UpscaleError(Kind::imageCreationFailed, "Upscale could not create the output image", {}, {});
}
UpscaleError UpscaleError::contextCreationFailed() {
  return UpscaleError(Kind::contextCreationFailed, "Upscale could not create its graphics context", {}, {});
}
UpscaleError UpscaleError::transparentInput() {
  return UpscaleError(Kind::transparentInput, "Upscale requires an opaque picture.", {}, {});
}

std::string formatMemorySize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(std::fabs(value - std::round(value)) < 0.05 ? 0 : 1);
  out << value << ' ' << units[unit];
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Construction and admission

RealESRGANCoreMLUpscaler::RealESRGANCoreMLUpscaler(std::shared_ptr<UpscaleModel> model,
                                                   std::shared_ptr<const MemoryObserver> memory)
    : model_(std::move(model)), memory_(memory ? std::move(memory) : ProcMemoryObserver::system()) {
  std::vector<std::string> names = model_->outputNames();
  if (names.empty()) throw UpscaleError::missingOutput();
  outputName_ = *std::min_element(names.begin(), names.end());
}

std::uint64_t RealESRGANCoreMLUpscaler::requiredBytes(std::int64_t width, std::int64_t height, std::int64_t factor) {
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  const auto f = static_cast<std::uint64_t>(factor);
  const std::uint64_t limit = static_cast<std::uint64_t>(tileSide) / (f / 2);
  const std::uint64_t perOutput = (w > limit || h > limit) ? 24 : 8;
  const std::uint64_t perInput = factor == 4 ? 20 : 4;
  std::uint64_t pixels = 0, outputPixels = 0, outputBytes = 0, inputBytes = 0, total = 0;
  if (__builtin_mul_overflow(w, h, &pixels) || __builtin_mul_overflow(pixels, f * f, &outputPixels) ||
      __builtin_mul_overflow(outputPixels, perOutput, &outputBytes) ||
      __builtin_mul_overflow(pixels, perInput, &inputBytes)) {
    throw UpscaleError::memoryUnavailable("Upscale dimensions exceed the array address space.");
  }
  if (__builtin_add_overflow(outputBytes, inputBytes, &total)) {
    throw UpscaleError::memoryUnavailable("Upscale arrays exceed the address space.");
  }
  return total;
}

void RealESRGANCoreMLUpscaler::checkMemory(std::int64_t width, std::int64_t height, std::int64_t factor) {
  checkMemory(width, height, factor, *ProcMemoryObserver::system());
}

void RealESRGANCoreMLUpscaler::checkMemory(std::int64_t width, std::int64_t height, std::int64_t factor,
                                           const MemoryObserver& memory) {
  if (width < 1 || height < 1 || (factor != 2 && factor != 4)) {
    throw UpscaleError::unsupportedInput(width, height, factor);
  }
  const std::uint64_t required = requiredBytes(width, height, factor);
  std::uint64_t available = 0;
  try {
    available = memory.availableBytes();
  } catch (const MemoryObservationError& e) {
    throw UpscaleError::memoryUnavailable("Upscale memory observation failed (errno " + std::to_string(e.error()) +
                                          ").");
  }
  std::int32_t level = 0;
  try {
    level = memory.pressureLevel();
  } catch (const MemoryObservationError& e) {
    throw UpscaleError::memoryUnavailable("Upscale memory pressure observation failed (errno " +
                                          std::to_string(e.error()) + ").");
  }
  if (level == MemoryPressure::normal && available >= required) return;
  const auto shown = [](std::uint64_t v) {
    return formatMemorySize(std::min<std::uint64_t>(v, static_cast<std::uint64_t>(INT64_MAX)));
  };
  throw UpscaleError::memoryUnavailable("Upscale arrays require at least " + shown(required) + "; " + shown(available) +
                                        " is currently free or inactive. Memory pressure level: " +
                                        std::to_string(level) + ".");
}

std::vector<std::int64_t> RealESRGANCoreMLUpscaler::tileOrigins(std::int64_t length, std::int64_t tile,
                                                                std::int64_t overlap) {
  if (tile >= length) return {0};
  const std::int64_t step = tile - overlap;
  std::vector<std::int64_t> origins{0};
  while (origins.back() + step + tile < length) origins.push_back(origins.back() + step);
  if (origins.back() + tile != length) origins.push_back(length - tile);
  return origins;
}

// ---------------------------------------------------------------------------------------------
// Upscaling

void RealESRGANCoreMLUpscaler::prepare(std::int64_t width, std::int64_t height) {
  if (width < tileSide || width != height) return;
  MultiArray warmUp(MultiArray::DataType::float32, {1, 3, inputSide, inputSide});
  (void)predict(warmUp);
}

ImageRef RealESRGANCoreMLUpscaler::upscale(const ImageRef& image, std::int64_t factor, const UpscaleProgress& progress) {
  const std::int64_t width = image->width(), height = image->height();
  if (width < 1 || height < 1 || (factor != 2 && factor != 4)) {
    throw UpscaleError::unsupportedInput(width, height, factor);
  }
  if (progress) progress();
  checkMemory(width, height, factor, *memory_);
  requireOpaque(image, progress);
  ImageRef result = upscalePass(image, progress);
  if (factor == 4) {
    if (progress) progress();
    result = upscalePass(result, progress);
  }
  return result;
}

ImageRef RealESRGANCoreMLUpscaler::resize(const ImageRef& image, std::int64_t width, std::int64_t height) {
  return lanczosResize(image, width, height);
}

void RealESRGANCoreMLUpscaler::requireOpaque(const ImageRef& image, const UpscaleProgress& progress) const {
  if (!Platform::Graphics::carriesAlpha(image->alphaInfo())) return;
  for (std::int64_t y = 0; y < image->height(); y += tileSide) {
    for (std::int64_t x = 0; x < image->width(); x += tileSide) {
      if (progress) progress();
      auto block = Platform::Graphics::crop(image, x, y, tileSide, tileSide);
      if (!block) throw UpscaleError::imageCreationFailed();
      const std::vector<std::uint8_t> raster = Platform::Graphics::renderPremultipliedRGBA8(**block);
      for (std::size_t i = 3; i < raster.size(); i += 4) {
        if (raster[i] != 255) throw UpscaleError::transparentInput();
      }
    }
  }
}

ImageRef RealESRGANCoreMLUpscaler::upscalePass(const ImageRef& image, const UpscaleProgress& progress) {
  const std::int64_t w = image->width(), h = image->height();
  if (w <= tileSide && h <= tileSide) return outputImage(predict(inputArray(image)), 2 * w, 2 * h);
  return upscaleTiled(image, progress);
}

MultiArray RealESRGANCoreMLUpscaler::inputArray(const ImageRef& tile) {
  const std::int64_t w = tile->width(), h = tile->height();
  if (w > tileSide || h > tileSide) throw UpscaleError::unsupportedInput(w, h, 2);
  const std::vector<std::uint8_t> pixels = Platform::Graphics::renderPremultipliedRGBA8(*tile);
  // The picture at the top left of a 512 x 512 canvas; each row continues with its last pixel
  // and the rows below repeat the last row.
  constexpr std::size_t side = static_cast<std::size_t>(tileSide);
  std::vector<std::uint8_t> canvas(side * side * 4, 0);
  for (std::size_t y = 0; y < side; ++y) {
    const std::size_t sy = std::min<std::size_t>(y, static_cast<std::size_t>(h - 1));
    for (std::size_t x = 0; x < side; ++x) {
      const std::size_t sx = std::min<std::size_t>(x, static_cast<std::size_t>(w - 1));
      for (std::size_t c = 0; c < 4; ++c) {
        canvas[(y * side + x) * 4 + c] = pixels[(sy * static_cast<std::size_t>(w) + sx) * 4 + c];
      }
    }
  }
  MultiArray array(MultiArray::DataType::float32, {1, 3, inputSide, inputSide});
  const auto& strides = array.strides();
  // Past the canvas the input reflects about its last row and column: 512 reads 510.
  const auto mirror = [](std::int64_t i) { return i < tileSide ? i : 2 * (tileSide - 1) - i; };
  for (std::int64_t c = 0; c < 3; ++c) {
    for (std::int64_t y = 0; y < inputSide; ++y) {
      const auto cy = static_cast<std::size_t>(mirror(y));
      for (std::int64_t x = 0; x < inputSide; ++x) {
        const auto cx = static_cast<std::size_t>(mirror(x));
        const float value = static_cast<float>(canvas[(cy * side + cx) * 4 + static_cast<std::size_t>(c)]) / 255.0f;
        array.setValue(c * strides[1] + y * strides[2] + x * strides[3], value);
      }
    }
  }
  return array;
}

MultiArray RealESRGANCoreMLUpscaler::predict(const MultiArray& input) {
  FeatureDictionary features;
  features.emplace("input", input);
  FeatureDictionary outputs = model_->predict(features);
  auto it = outputs.find(outputName_);
  if (it == outputs.end()) throw UpscaleError::missingOutput();
  return std::move(it->second);
}

namespace {

ImageRef makeImage(std::vector<std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
  try {
    return Image::rgba8(width, height, std::move(rgba));
  } catch (const Platform::Graphics::ImageLayoutError&) {
    throw UpscaleError::imageCreationFailed();
  }
}

std::string describeOutput(const MultiArray& output) {
  std::string text = std::string(MultiArray::toString(output.dataType())) + " of shape [";
  for (std::size_t i = 0; i < output.shape().size(); ++i) {
    text += (i ? ", " : "") + std::to_string(output.shape()[i]);
  }
  return text + "]";
}

}  // namespace

ImageRef RealESRGANCoreMLUpscaler::outputImage(const MultiArray& output, std::int64_t width, std::int64_t height) {
  const auto type = output.dataType();
  if (type != MultiArray::DataType::float16 && type != MultiArray::DataType::float32 &&
      type != MultiArray::DataType::float64) {
    throw UpscaleError::unsupportedOutputType(std::string(MultiArray::toString(type)));
  }
  const auto& shape = output.shape();
  if (shape.size() != 4 || shape[1] < 3 || shape[2] < height || shape[3] < width) {
    throw UpscaleError::unsupportedOutputType(describeOutput(output));
  }
  const auto& strides = output.strides();
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 255);
  for (std::int64_t c = 0; c < 3; ++c) {
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        const double raw = output.value(c * strides[1] + y * strides[2] + x * strides[3]);
        // A 64-bit value beyond the 32-bit range becomes infinite.
        constexpr float infinity = std::numeric_limits<float>::infinity();
        const float value = std::isfinite(raw) && std::fabs(raw) > static_cast<double>(FLT_MAX)
                                ? (raw > 0 ? infinity : -infinity)
                                : static_cast<float>(raw);
        if (!std::isfinite(value)) throw UpscaleError::nonFiniteOutput(c, x, y);
        const std::uint8_t byte = value <= 0.0f ? 0 : static_cast<std::uint8_t>(std::round(std::min(value, 1.0f) * 255.0f));
        rgba[static_cast<std::size_t>(y * width + x) * 4 + static_cast<std::size_t>(c)] = byte;
      }
    }
  }
  return makeImage(std::move(rgba), width, height);
}

ImageRef RealESRGANCoreMLUpscaler::upscaleTiled(const ImageRef& image, const UpscaleProgress& progress) {
  const std::int64_t W = image->width(), H = image->height();
  std::int64_t OW = 0, OH = 0;
  std::uint64_t outputPixels = 0, sumBytes = 0;
  if (__builtin_mul_overflow(W, std::int64_t{2}, &OW) || __builtin_mul_overflow(H, std::int64_t{2}, &OH) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(OW), static_cast<std::uint64_t>(OH), &outputPixels) ||
      __builtin_mul_overflow(outputPixels, std::uint64_t{16}, &sumBytes) ||
      sumBytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw UpscaleError::memoryUnavailable("Upscale dimensions exceed the array address space.");
  }
  const auto ow = static_cast<std::size_t>(OW);
  std::vector<float> sums(static_cast<std::size_t>(outputPixels) * 3, 0.0f);
  std::vector<float> weights(static_cast<std::size_t>(outputPixels), 0.0f);

  // Linear ramps over the 64 output pixels where a tile meets a neighbour.
  const auto ramp = [](std::int64_t k, std::int64_t origin, std::int64_t extent, std::int64_t length) {
    if (origin > 0 && k <= 63) return static_cast<float>(k + 1) / 65.0f;
    if (origin + extent < length && k >= 2 * extent - 64) return static_cast<float>(2 * extent - k) / 65.0f;
    return 1.0f;
  };

  const auto rows = tileOrigins(H, tileSide, tileOverlap);
  const auto columns = tileOrigins(W, tileSide, tileOverlap);
  for (std::int64_t y0 : rows) {
    if (progress) progress();
    const std::int64_t th = std::min(tileSide, H - y0);
    for (std::int64_t x0 : columns) {
      const std::int64_t tw = std::min(tileSide, W - x0);
      auto tile = Platform::Graphics::crop(image, x0, y0, tw, th);
      if (!tile) throw UpscaleError::imageCreationFailed();
      ImageRef upscaled = outputImage(predict(inputArray(*tile)), 2 * tw, 2 * th);
      const std::vector<std::uint8_t> bytes = Platform::Graphics::renderPremultipliedRGBA8(*upscaled);
      for (std::int64_t k = 0; k < 2 * th; ++k) {
        const float vertical = ramp(k, y0, th, H);
        const std::int64_t Y = 2 * y0 + k;
        for (std::int64_t l = 0; l < 2 * tw; ++l) {
          const float weight = vertical * ramp(l, x0, tw, W);
          const std::int64_t X = 2 * x0 + l;
          if (!(weight > 0.0f) || !std::isfinite(weight)) throw UpscaleError::blendWeightInvalid(X, Y);
          const std::size_t p = static_cast<std::size_t>(Y) * ow + static_cast<std::size_t>(X);
          const std::uint8_t* px = bytes.data() + static_cast<std::size_t>(k * 2 * tw + l) * 4;
          weights[p] += weight;
          for (std::size_t c = 0; c < 3; ++c) sums[p * 3 + c] += weight * static_cast<float>(px[c]);
        }
      }
    }
  }

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(outputPixels) * 4, 255);
  for (std::int64_t y = 0; y < OH; ++y) {
    for (std::int64_t x = 0; x < OW; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * ow + static_cast<std::size_t>(x);
      const float weight = weights[p];
      if (!(weight > 0.0f) || !std::isfinite(weight)) throw UpscaleError::blendWeightInvalid(x, y);
      for (std::size_t c = 0; c < 3; ++c) {
        const float quotient = sums[p * 3 + c] / weight;
        if (!std::isfinite(quotient)) throw UpscaleError::blendWeightInvalid(x, y);
        rgba[p * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(quotient), 0.0f, 255.0f));
      }
    }
  }
  return makeImage(std::move(rgba), OW, OH);
}

}  // namespace LumoraUpscaleCore
