#pragma once
// Picture enlargement behind one interface, so a caller need not know whether it holds the
// network upscaler or the plain resampling one.
#include <cstdint>
#include <functional>

#include "Platform/Graphics/Image.h"

namespace LumoraUpscaleCore {

using Platform::Graphics::ImageRef;

// Called at an upscaler's checkpoints; throwing from it (for example a CancellationError) ends
// the work with that error. An empty function is never called.
using UpscaleProgress = std::function<void()>;

class Upscaler {
 public:
  virtual ~Upscaler() = default;
  // Gets ready for pictures of this size.
  virtual void prepare(std::int64_t width, std::int64_t height) = 0;
  // The picture enlarged by `factor`.
  virtual ImageRef upscale(const ImageRef& image, std::int64_t factor, const UpscaleProgress& progress) = 0;
  // The picture at exactly this size.
  virtual ImageRef resize(const ImageRef& image, std::int64_t width, std::int64_t height) = 0;

  ImageRef upscale(const ImageRef& image, std::int64_t factor) { return upscale(image, factor, UpscaleProgress{}); }
};

}  // namespace LumoraUpscaleCore
