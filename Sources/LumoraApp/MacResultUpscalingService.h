#pragma once
// Makes a 2x enlargement of a picture already in the history and describes it as a new record,
// never writing to the stored picture: the picture is copied to a hidden staging name in the
// output folder (".upscale-source-<JOB UUID>.png"), checked against its record, flattened to an
// opaque RGB picture (after the user agreed, when it has transparent pixels), enlarged in place
// by the shared upscaler, verified, flushed and moved to "upscale-<JOB UUID>.png". The store
// publishes the returned record; this service keeps no state between jobs.
//
// After the copy exists, a cancellation removes it and any other failure moves it aside as
// "failed-" + its name, and the error says where it went.
//
// `upscale` blocks and is meant for a worker thread; it stops at its checkpoints when `stop` is
// requested, with `LumoraCore::CancellationError`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraApp/MacSharedUpscaler.h"
#include "LumoraCore/Error.h"
#include "LumoraDomain/RenderRecord.h"
#include "Platform/Foundation/UUID.h"

namespace Lumora {

// This service's own failures (domain "LumoraUpscale", code 1): `what()` is the sentence.
class LumoraUpscaleError : public LumoraCore::Error {
 public:
  static constexpr std::string_view domain = "LumoraUpscale";
  static constexpr int code = 1;
  using Error::Error;
};

class MacResultUpscalingService {
 public:
  struct Input {
    std::vector<std::uint8_t> bytes;  // straight RGBA, 8 bits per channel, rows of width x 4 bytes
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool hasTransparency = false;  // some alpha byte is not 255
  };

  enum class Confirmation {
    removeAlpha,  // the first button, "Remove Alpha and Upscale"
    cancel,       // "Cancel", or the sheet was ended because the job was cancelled
    noWindow,     // no visible, normal-level window that is not a sheet to show it on
  };
  // Shows the transparency sheet (below) on the host window and blocks until it is answered.
  // Called on the upscaling thread; it must end the sheet with `cancel` when `stop` is requested.
  using TransparencyConfirmation = std::function<Confirmation(std::stop_token stop)>;

  static constexpr std::string_view alertMessage = "Remove Transparency?";
  static constexpr std::string_view alertInformativeText =
      "This picture contains transparent pixels. Upscale will remove its alpha channel. The original stays in history.";
  static constexpr std::string_view confirmButton = "Remove Alpha and Upscale";
  static constexpr std::string_view cancelButton = "Cancel";

  static constexpr std::string_view installModelSentence = "Install the Standard model pack to upscale.";
  static constexpr std::string_view alreadyUpscaledSentence = "This picture is already upscaled.";
  static constexpr std::string_view dimensionsDifferSentence = "Upscaled dimensions differ from the requested 2× output.";
  static constexpr std::string_view invalidFileSizeSentence = "The selected picture has an invalid file size.";
  static constexpr std::string_view changedWhileCopyingSentence = "The selected picture changed while being copied.";
  static constexpr std::string_view historyDimensionsSentence =
      "The selected picture dimensions differ from its stored history.";
  static constexpr std::string_view noWindowSentence = "Open the picture window to confirm transparency removal.";
  static constexpr std::string_view rgbPictureSentence = "Upscale could not prepare the RGB picture.";

  // `upscaler` is the one shared with the edit lane; `outputDirectory` receives staging and result.
  MacResultUpscalingService(std::shared_ptr<MacSharedUpscaler> upscaler, std::filesystem::path outputDirectory,
                            TransparencyConfirmation confirmation)
      : upscaler_(std::move(upscaler)),
        outputDirectory_(std::move(outputDirectory)),
        confirmation_(std::move(confirmation)) {}

  const std::filesystem::path& outputDirectory() const { return outputDirectory_; }

  // None when the upscaling model is installed, else "Install the Standard model pack to
  // upscale."; a failure to resolve the artifacts is thrown.
  std::optional<std::string> unavailableReason();

  // The record of the 2x enlargement of `source`, made as the job `jobID`.
  LumoraDomain::RenderRecord upscale(const LumoraDomain::RenderRecord& source, const Platform::UUID& jobID,
                                     std::stop_token stop = {});

  // The steps of one job, public so each can be checked on its own.
  static std::filesystem::path resultURL(const std::filesystem::path& outputDirectory, const Platform::UUID& jobID);
  static std::filesystem::path stagingURL(const std::filesystem::path& outputDirectory, const Platform::UUID& jobID);
  static Input prepareInput(const LumoraDomain::RenderRecord& source, const std::filesystem::path& staging,
                            const std::filesystem::path& output, std::stop_token stop);
  static std::uint64_t fileSize(const std::filesystem::path& url);
  void confirmAlphaRemoval(std::stop_token stop);
  static void writeRGBPicture(const Input& input, const std::filesystem::path& staging, std::stop_token stop);
  static LumoraDomain::RenderRecord publishUpscale(const std::filesystem::path& staging,
                                                   std::chrono::steady_clock::time_point startedAt,
                                                   const LumoraDomain::RenderRecord& source, const Platform::UUID& jobID,
                                                   const std::filesystem::path& output,
                                                   const MacSharedUpscaler::UpscaledOutput& upscaled, std::stop_token stop);
  static void synchronizeFile(const std::filesystem::path& url);

 private:
  std::shared_ptr<MacSharedUpscaler> upscaler_;
  std::filesystem::path outputDirectory_;
  TransparencyConfirmation confirmation_;
};

}  // namespace Lumora
