#include "LumoraApp/MacResultUpscalingService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "LumoraApp/MacStudioError.h"
#include "LumoraImageIO/ReferenceAssetImporter.h"
#include "LumoraUpscaleCore/RealESRGANCoreMLUpscaler.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Graphics/Image.h"

namespace Lumora {

namespace fs = std::filesystem;
using LumoraDomain::OutputUpscaling;
using LumoraDomain::RenderRecord;

namespace {

void stopIfRequested(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

[[noreturn]] void fail(std::string_view sentence) { throw LumoraUpscaleError(std::string(sentence)); }

// Runs `body`; a cancellation removes the staging file (a failed removal is reported with
// `cleanupPrefix`), any other failure moves it aside as "failed-" + its name.
template <class T, class F>
T withStagingCustody(const fs::path& staging, std::string_view cleanupPrefix, F&& body) {
  try {
    return body();
  } catch (const LumoraCore::CancellationError&) {
    try {
      removeItemIfPresent(staging);
    } catch (const std::exception& removal) {
      throw LumoraUpscaleError(std::string(cleanupPrefix) + removal.what());
    }
    throw;
  } catch (...) {
    std::rethrow_exception(retainFailedOutputImage(std::current_exception(), staging));
  }
}

}  // namespace

fs::path MacResultUpscalingService::resultURL(const fs::path& outputDirectory, const Platform::UUID& jobID) {
  return outputDirectory / ("upscale-" + jobID.uuidString() + ".png");
}

fs::path MacResultUpscalingService::stagingURL(const fs::path& outputDirectory, const Platform::UUID& jobID) {
  return outputDirectory / (".upscale-source-" + jobID.uuidString() + ".png");
}

std::optional<std::string> MacResultUpscalingService::unavailableReason() {
  if (upscaler_->isAvailable(OutputUpscaling::realESRGAN2x)) return std::nullopt;
  return std::string(installModelSentence);
}

RenderRecord MacResultUpscalingService::upscale(const RenderRecord& source, const Platform::UUID& jobID,
                                                std::stop_token stop) {
  stopIfRequested(stop);
  if (!upscaler_->isAvailable(OutputUpscaling::realESRGAN2x)) fail(installModelSentence);
  if (source.derivation) fail(alreadyUpscaledSentence);
  if (source.effectiveRequest && source.effectiveRequest->upscaling() != OutputUpscaling::none) {
    fail(alreadyUpscaledSentence);
  }
  const fs::path output = resultURL(outputDirectory_, jobID);
  const fs::path staging = stagingURL(outputDirectory_, jobID);
  const auto startedAt = std::chrono::steady_clock::now();

  const Input input = prepareInput(source, staging, output, stop);
  return withStagingCustody<RenderRecord>(staging, "Upscale cancellation cleanup failed: ", [&] {
    stopIfRequested(stop);
    if (input.hasTransparency) confirmAlphaRemoval(stop);
    writeRGBPicture(input, staging, stop);
    stopIfRequested(stop);
    const MacSharedUpscaler::UpscaledOutput upscaled = upscaler_->upscale(staging, OutputUpscaling::realESRGAN2x, stop);
    stopIfRequested(stop);
    if (upscaled.width != input.width * 2 || upscaled.height != input.height * 2) fail(dimensionsDifferSentence);
    return publishUpscale(staging, startedAt, source, jobID, output, upscaled, stop);
  });
}

MacResultUpscalingService::Input MacResultUpscalingService::prepareInput(const RenderRecord& source,
                                                                         const fs::path& staging,
                                                                         const fs::path& output, std::stop_token stop) {
  stopIfRequested(stop);
  Platform::FileManager& files = Platform::FileManager::defaultManager();
  files.createDirectory(output.parent_path(), true);
  requireNoItem(output);
  requireNoItem(staging);
  const fs::path sourceURL = source.outputAsset.rawValue;
  files.copyItem(sourceURL, staging);

  return withStagingCustody<Input>(staging, "Upscale preparation cleanup failed: ", [&] {
    stopIfRequested(stop);
    if (fileSize(staging) != fileSize(sourceURL)) fail(changedWhileCopyingSentence);
    const LumoraDomain::PixelDimensions size = MacSharedUpscaler::imagePixelSize(staging);
    if (source.dimensions && !(*source.dimensions == size)) fail(historyDimensionsSentence);
    // Admitted before the picture is decoded into memory.
    LumoraUpscaleCore::RealESRGANCoreMLUpscaler::checkMemory(size.width, size.height, 2);
    const std::string data = files.contentsOfFile(staging);
    LumoraImageIO::DecodedRGBA8 decoded = LumoraImageIO::ReferenceAssetImporter::decodeRGBA8(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
        sourceURL.filename().string());
    bool transparent = false;
    for (std::size_t alpha = 3; alpha < decoded.bytes.size(); alpha += 4) {
      if (decoded.bytes[alpha] != 255) {
        transparent = true;
        break;
      }
    }
    stopIfRequested(stop);
    return Input{std::move(decoded.bytes), decoded.width, decoded.height, transparent};
  });
}

std::uint64_t MacResultUpscalingService::fileSize(const fs::path& url) {
  const Platform::ItemAttributes attributes = Platform::FileManager::defaultManager().attributesOfItem(url);
  if (attributes.size == 0) fail(invalidFileSizeSentence);
  return attributes.size;
}

void MacResultUpscalingService::confirmAlphaRemoval(std::stop_token stop) {
  stopIfRequested(stop);
  const Confirmation answer = confirmation_ ? confirmation_(stop) : Confirmation::noWindow;
  if (answer == Confirmation::noWindow) fail(noWindowSentence);
  stopIfRequested(stop);
  if (answer != Confirmation::removeAlpha) throw LumoraCore::CancellationError();
}

void MacResultUpscalingService::writeRGBPicture(const Input& input, const fs::path& staging, std::stop_token stop) {
  stopIfRequested(stop);
  Platform::Graphics::ImageRef image;
  try {
    // The fourth byte of each pixel is skipped: the colours stay exactly as decoded.
    image = Platform::Graphics::Image::make(input.width, input.height, 8, Platform::Graphics::ColorModel::rgb,
                                            Platform::Graphics::AlphaInfo::noneSkipLast,
                                            static_cast<std::size_t>(input.width) * 4, input.bytes);
  } catch (const std::exception&) {
    fail(rgbPictureSentence);
  }
  MacSharedUpscaler::writePNG(*image, staging);
  stopIfRequested(stop);
}

RenderRecord MacResultUpscalingService::publishUpscale(const fs::path& staging,
                                                       std::chrono::steady_clock::time_point startedAt,
                                                       const RenderRecord& source, const Platform::UUID& jobID,
                                                       const fs::path& output,
                                                       const MacSharedUpscaler::UpscaledOutput& upscaled,
                                                       std::stop_token stop) {
  synchronizeFile(staging);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  RenderRecord record = source.upscaledDerivative(
      LumoraDomain::RenderRecordID{jobID}, LumoraDomain::OutputAssetReference{output.string()}, Platform::Date::now(),
      LumoraDomain::PixelDimensions{upscaled.width, upscaled.height}, elapsed);
  stopIfRequested(stop);
  moveImageExclusively(staging, output);
  return record;
}

void MacResultUpscalingService::synchronizeFile(const fs::path& url) {
  const int fd = ::open(url.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Platform::FileSystemError("open", url.string(), errno);
  const int syncError = ::fsync(fd) == 0 ? 0 : errno;
  const int closeError = ::close(fd) == 0 ? 0 : errno;
  if (syncError == 0 && closeError == 0) return;
  if (syncError == 0) throw Platform::FileSystemError("close", url.string(), closeError);
  const Platform::FileSystemError sync("fsync", url.string(), syncError);
  if (closeError == 0) throw sync;
  throw LumoraUpscaleError(std::string(sync.what()) + "; file close failed: " +
                           Platform::FileSystemError("close", url.string(), closeError).what());
}

}  // namespace Lumora
