#pragma once
// The one owner of the loaded Real-ESRGAN model: enlarges a picture file 2x or 4x in place,
// keeping the model loaded between requests for as long as the installed artifacts name the
// same model file. The enlargement goes to a hidden sibling file, is checked to be exactly
// `scale` times the input, and only then replaces the input; on any failure the input is as it
// was and the sibling is removed.
//
// `upscale` blocks (model loading and enlargement are long) and is meant for a worker thread;
// it stops at its checkpoints when `stop` is requested, with `LumoraCore::CancellationError`.
// The model cache is guarded by a mutex that is never held while a model loads or runs, so two
// calls that both find the cache empty each load a model and the one that finishes last stays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "LumoraDomain/GenerationSettings.h"
#include "LumoraUpscaleCore/Upscaler.h"
#include "Platform/Graphics/Image.h"

namespace Lumora {

class MacSharedUpscaler {
 public:
  struct UpscaledOutput {
    std::filesystem::path url;  // the file now holding the result
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const UpscaledOutput&) const = default;
  };

  // The installed compiled upscaling model, or none when it is not installed. Throws when the
  // artifact root itself cannot be resolved.
  using ModelLocator = std::function<std::optional<std::filesystem::path>()>;
  // Loads the model from its file; throws when it cannot be loaded.
  using ModelLoader = std::function<std::shared_ptr<LumoraUpscaleCore::Upscaler>(const std::filesystem::path&)>;

  // The loader of the compiled Real-ESRGAN model format. No runtime for that format exists in
  // this build yet: it refuses every file with a sentence that says so.
  static std::shared_ptr<LumoraUpscaleCore::Upscaler> loadCompiledModel(const std::filesystem::path& url);

  explicit MacSharedUpscaler(ModelLocator resolver, ModelLoader loader = loadCompiledModel)
      : resolver_(std::move(resolver)), loader_(std::move(loader)) {}

  // `none` is always available; otherwise whether the model is installed. Never loads it.
  bool isAvailable(LumoraDomain::OutputUpscaling upscaling);

  // For `none`, the file itself with its own size. Otherwise the file at `url` is replaced by its
  // enlargement (4x for realESRGAN4x, else 2x) and the output carries `url` and the new size.
  // Fails with `MacStudioError` upscaleUnavailable (no model) or upscaleOutputUndecodable (the
  // input is no picture, or the written enlargement has the wrong size), the model's error, or
  // `CastoraServeError` protocolViolation when the hidden sibling cannot be removed after a failure.
  UpscaledOutput upscale(const std::filesystem::path& url, LumoraDomain::OutputUpscaling upscaling,
                         std::stop_token stop = {});

  // The pixel size of a picture file; `MacStudioError` upscaleOutputUndecodable when it is not
  // a readable picture with a positive size.
  static LumoraDomain::PixelDimensions imagePixelSize(const std::filesystem::path& url);
  // Writes the picture as a single-image PNG, replacing whatever file is at `url` atomically;
  // `MacStudioError` upscaleOutputUndecodable when it cannot be encoded or written.
  static void writePNG(const Platform::Graphics::Image& image, const std::filesystem::path& url);

  // Whether a model is cached, and from which file.
  std::optional<std::filesystem::path> cachedModelURL() const;

 private:
  std::shared_ptr<LumoraUpscaleCore::Upscaler> loadModel(std::stop_token stop);
  static UpscaledOutput runUpscale(const std::filesystem::path& url, LumoraUpscaleCore::Upscaler& model,
                                   std::int64_t scale, std::stop_token stop);

  ModelLocator resolver_;
  ModelLoader loader_;
  mutable std::mutex mutex_;
  std::shared_ptr<LumoraUpscaleCore::Upscaler> cachedModel_;
  std::optional<std::filesystem::path> cachedModelURL_;
};

}  // namespace Lumora
