#pragma once
// Plain Lanczos resampling behind the upscaler interface: the fallback when no network model
// is available, and the resize step of the network upscaler.
#include <cstdint>

#include "LumoraCore/Error.h"
#include "LumoraUpscaleCore/Upscaler.h"

namespace LumoraUpscaleCore {

class LanczosUpscaler : public Upscaler {
 public:
  // The only failure; carries no text and all values are equal.
  class UpscaleError : public LumoraCore::Error {
   public:
    enum class Kind { renderFailed };
    UpscaleError() : LumoraCore::Error("renderFailed") {}
    Kind kind() const { return Kind::renderFailed; }
    bool operator==(const UpscaleError&) const { return true; }
  };

  using Upscaler::upscale;
  // Does nothing.
  void prepare(std::int64_t width, std::int64_t height) override;
  // The picture itself when `factor` is below 2, else factor x width by factor x height; never
  // calls `progress`. A size that overflows is refused with renderFailed.
  ImageRef upscale(const ImageRef& image, std::int64_t factor, const UpscaleProgress& progress) override;
  ImageRef resize(const ImageRef& image, std::int64_t width, std::int64_t height) override;
};

// Lanczos (three lobes) resampling to exactly width x height; the picture itself when it already
// has that size. The result is 8-bit RGBA, alpha premultiplied and last. Fails with
// LanczosUpscaler::UpscaleError when the target is not positive or its bytes would overflow.
ImageRef lanczosResize(const ImageRef& image, std::int64_t width, std::int64_t height);

}  // namespace LumoraUpscaleCore
