#pragma once
// Helpers shared by the application module's tests: records with pictures on disk, and a file
// manager that fails chosen operations on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LumoraDomain/RenderRecord.h"
#include "LumoraUpscaleCore/LanczosUpscaler.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UUID.h"

namespace AppTesting {

inline LumoraDomain::RenderRecord record(const std::string& picture, double createdAt,
                                         const std::string& description = "a lighthouse at dusk") {
  return LumoraDomain::RenderRecord::make(LumoraDomain::RenderRecordID{Platform::UUID::random()},
                                          LumoraDomain::OutputAssetReference{picture}, Platform::Date{createdAt},
                                          description, std::nullopt, LumoraDomain::PixelDimensions{64, 48},
                                          std::nullopt, std::nullopt, LumoraDomain::RenderMigrationMetadata::current());
}

// A PNG of the given size: opaque, with varied colours, except the pixels listed in `alphas`
// (pixel index, alpha).
inline std::string pngBytes(std::int64_t width, std::int64_t height,
                            std::vector<std::pair<std::size_t, std::uint8_t>> alphas = {}) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 7);
  for (const auto& [pixel, alpha] : alphas) pixels[pixel * 4 + 3] = alpha;
  const auto png = Platform::Graphics::encodePNG(
      *Platform::Graphics::Image::rgba8(width, height, pixels, Platform::Graphics::AlphaInfo::last));
  return std::string(png.begin(), png.end());
}

// Stands in for the upscaling network: Lanczos enlargement, with hooks for a model's failures.
class FakeUpscaleModel : public LumoraUpscaleCore::Upscaler {
 public:
  std::int64_t extraFactor = 0;         // added to the requested factor, to write a wrong size
  std::function<void()> duringUpscale;  // runs before the model's checkpoint
  int upscales = 0;
  std::optional<Platform::Graphics::AlphaInfo> lastInputAlpha;

  void prepare(std::int64_t, std::int64_t) override {}
  Platform::Graphics::ImageRef upscale(const Platform::Graphics::ImageRef& image, std::int64_t factor,
                                       const LumoraUpscaleCore::UpscaleProgress& progress) override {
    ++upscales;
    lastInputAlpha = image->alphaInfo();
    if (duringUpscale) duringUpscale();
    if (progress) progress();
    return LumoraUpscaleCore::lanczosResize(image, image->width() * (factor + extraFactor),
                                            image->height() * (factor + extraFactor));
  }
  Platform::Graphics::ImageRef resize(const Platform::Graphics::ImageRef& image, std::int64_t width,
                                      std::int64_t height) override {
    return LumoraUpscaleCore::lanczosResize(image, width, height);
  }
};

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Passes everything to the real file system unless a test arms a failure.
class FaultyFileManager : public Platform::FileManager {
 public:
  // Fail the next atomic writes (when set, with this errno).
  std::optional<int> writeFailure;
  // Fail moves whose source is this path.
  std::optional<std::filesystem::path> failMovesFrom;
  // Let the Trash take the item but report no location.
  bool trashWithoutLocation = false;
  int writes = 0;

  void writeAtomically(const std::filesystem::path& path, std::string_view bytes) override {
    ++writes;
    if (writeFailure) throw Platform::FileSystemError("rename", path.string(), *writeFailure);
    FileManager::writeAtomically(path, bytes);
  }
  void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination) override {
    if (failMovesFrom && *failMovesFrom == source) throw Platform::FileSystemError("rename", source.string(), EIO);
    FileManager::moveItem(source, destination);
  }
  std::optional<std::filesystem::path> trashItem(const std::filesystem::path& path) override {
    auto location = FileManager::trashItem(path);
    if (trashWithoutLocation) return std::nullopt;
    return location;
  }
};

// Sets (or clears) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The error a call throws, as the given type; a failure when it throws nothing or something else.
template <class E, class F>
std::optional<E> errorOf(F&& operation) {
  try {
    operation();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

// The sentence of whatever a call throws; empty (and a failure) when it throws nothing.
template <class F>
std::string messageOf(F&& operation) {
  try {
    operation();
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

}  // namespace AppTesting
