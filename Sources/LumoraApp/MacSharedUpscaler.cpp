#include "LumoraApp/MacSharedUpscaler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "LumoraApp/CastoraServeError.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraCore/Error.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Graphics/ImageCodec.h"

namespace Lumora {

namespace fs = std::filesystem;
using LumoraDomain::OutputUpscaling;
using LumoraDomain::PixelDimensions;
using LumoraUpscaleCore::Upscaler;

namespace {

void stopIfRequested(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

Platform::Graphics::DecodedImage decodeFile(const fs::path& url) {
  std::string bytes;
  try {
    bytes = Platform::FileManager::defaultManager().contentsOfFile(url);
  } catch (const Platform::FileSystemError&) {
    throw MacStudioError(MacStudioError::Kind::upscaleOutputUndecodable);
  }
  try {
    return Platform::Graphics::decodeImage(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw MacStudioError(MacStudioError::Kind::upscaleOutputUndecodable);
  }
}

}  // namespace

std::shared_ptr<Upscaler> MacSharedUpscaler::loadCompiledModel(const fs::path& url) {
  throw LumoraCore::Error("The upscaling model at " + url.string() +
                          " cannot be loaded: this build has no runtime for its format.");
}

bool MacSharedUpscaler::isAvailable(OutputUpscaling upscaling) {
  if (upscaling == OutputUpscaling::none) return true;
  return resolver_().has_value();
}

std::optional<fs::path> MacSharedUpscaler::cachedModelURL() const {
  std::lock_guard lock(mutex_);
  return cachedModelURL_;
}

std::shared_ptr<Upscaler> MacSharedUpscaler::loadModel(std::stop_token stop) {
  stopIfRequested(stop);
  const std::optional<fs::path> url = resolver_();
  if (!url) throw MacStudioError(MacStudioError::Kind::upscaleUnavailable);
  {
    std::lock_guard lock(mutex_);
    if (cachedModel_ && cachedModelURL_ == *url) return cachedModel_;
  }
  stopIfRequested(stop);
  std::shared_ptr<Upscaler> model = loader_(*url);
  // A model that finished loading after its caller gave up is dropped, not cached.
  stopIfRequested(stop);
  std::lock_guard lock(mutex_);
  cachedModel_ = model;
  cachedModelURL_ = *url;
  return model;
}

MacSharedUpscaler::UpscaledOutput MacSharedUpscaler::upscale(const fs::path& url, OutputUpscaling upscaling,
                                                             std::stop_token stop) {
  if (upscaling == OutputUpscaling::none) {
    const PixelDimensions size = imagePixelSize(url);
    return UpscaledOutput{url, size.width, size.height};
  }
  const std::shared_ptr<Upscaler> model = loadModel(stop);
  return runUpscale(url, *model, upscaling == OutputUpscaling::realESRGAN4x ? 4 : 2, stop);
}

MacSharedUpscaler::UpscaledOutput MacSharedUpscaler::runUpscale(const fs::path& url, Upscaler& model,
                                                                std::int64_t scale, std::stop_token stop) {
  stopIfRequested(stop);
  const Platform::Graphics::DecodedImage decoded = decodeFile(url);
  const Platform::Graphics::ImageRef enlarged =
      model.upscale(decoded.image, scale, [&stop] { stopIfRequested(stop); });
  stopIfRequested(stop);

  std::string name = ".upscale-";
  name += Platform::UUID::random().uuidString();
  name += ".png";
  const fs::path temporary = url.parent_path() / name;
  try {
    writePNG(*enlarged, temporary);
    const PixelDimensions written = imagePixelSize(temporary);
    if (written.width != scale * decoded.image->width() || written.height != scale * decoded.image->height()) {
      throw MacStudioError(MacStudioError::Kind::upscaleOutputUndecodable);
    }
    stopIfRequested(stop);
    if (::rename(temporary.c_str(), url.c_str()) != 0) throw Platform::FileSystemError("rename", url.string(), errno);
    if (const int folder = ::open(url.parent_path().empty() ? "." : url.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    return UpscaledOutput{url, written.width, written.height};
  } catch (const std::exception& failure) {
    const std::exception_ptr original = std::current_exception();
    Platform::FileManager& files = Platform::FileManager::defaultManager();
    bool present = true;
    try {
      files.attributesOfItem(temporary);
    } catch (const Platform::FileSystemError& lookup) {
      present = lookup.code() != ENOENT;
    }
    if (present) {
      try {
        files.removeItem(temporary);
      } catch (const std::exception& removal) {
        throw CastoraServeError::protocolViolation(std::string(failure.what()) + "; upscale cleanup failed: " +
                                                   removal.what());
      }
    }
    std::rethrow_exception(original);
  }
}

PixelDimensions MacSharedUpscaler::imagePixelSize(const fs::path& url) {
  const Platform::Graphics::DecodedImage decoded = decodeFile(url);
  if (!decoded.image || decoded.image->width() <= 0 || decoded.image->height() <= 0) {
    throw MacStudioError(MacStudioError::Kind::upscaleOutputUndecodable);
  }
  return PixelDimensions{decoded.image->width(), decoded.image->height()};
}

void MacSharedUpscaler::writePNG(const Platform::Graphics::Image& image, const fs::path& url) {
  std::vector<std::uint8_t> png;
  try {
    png = Platform::Graphics::encodePNG(image);
    Platform::FileManager::defaultManager().writeAtomically(
        url, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  } catch (const std::exception&) {
    throw MacStudioError(MacStudioError::Kind::upscaleOutputUndecodable);
  }
}

}  // namespace Lumora
