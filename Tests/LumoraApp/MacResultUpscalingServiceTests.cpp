#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "AppTesting.h"
#include "LumoraApp/MacResultUpscalingService.h"
#include "LumoraApp/MacStudioError.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Confirmation = Lumora::MacResultUpscalingService::Confirmation;
using Lumora::MacResultUpscalingService;
using Lumora::MacSharedUpscaler;
using LumoraDomain::RenderRecord;

class ResultUpscalingTests : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root_{"lumora-result-upscale"};
  fs::path outputs_ = root_.path() / "Pictures" / "Lumora";
  std::optional<fs::path> installed_ = root_.path() / "runtime" / "model.mlmodelc";
  bool resolverFails_ = false;
  std::shared_ptr<FakeUpscaleModel> model_ = std::make_shared<FakeUpscaleModel>();
  std::shared_ptr<MacSharedUpscaler> upscaler_ = std::make_shared<MacSharedUpscaler>(
      [this]() -> std::optional<fs::path> {
        if (resolverFails_) throw std::runtime_error("The artifact root cannot be resolved.");
        return installed_;
      },
      [this](const fs::path&) -> std::shared_ptr<LumoraUpscaleCore::Upscaler> { return model_; });
  int confirmations_ = 0;
  Confirmation answer_ = Confirmation::removeAlpha;
  MacResultUpscalingService service_{upscaler_, outputs_, [this](std::stop_token) {
                                       ++confirmations_;
                                       return answer_;
                                     }};
  Platform::UUID job_ = Platform::UUID::random();

  RenderRecord source(std::int64_t width, std::int64_t height, std::vector<std::pair<std::size_t, std::uint8_t>> alphas = {}) {
    const fs::path picture = outputs_ / "render-SOURCE.png";
    TestSupport::writeFile(picture, pngBytes(width, height, std::move(alphas)));
    RenderRecord made = record(picture.string(), 10);
    made.dimensions = LumoraDomain::PixelDimensions{width, height};
    return made;
  }
  std::string staging() const { return MacResultUpscalingService::stagingURL(outputs_, job_).string(); }
  std::string failedStaging() const { return (outputs_ / ("failed-.upscale-source-" + job_.uuidString() + ".png")).string(); }
};

TEST_F(ResultUpscalingTests, OpaquePictureBecomesANewRecordBesideItsSource) {
  const RenderRecord original = source(40, 30);
  const RenderRecord result = service_.upscale(original, job_);

  const fs::path expected = outputs_ / ("upscale-" + job_.uuidString() + ".png");
  EXPECT_EQ(expected.string(), result.outputAsset.rawValue);
  EXPECT_EQ(job_, result.id.rawValue);
  EXPECT_EQ((LumoraDomain::PixelDimensions{80, 60}), result.dimensions);
  ASSERT_TRUE(result.derivation);
  EXPECT_EQ(original.id, result.derivation->sourceID);
  EXPECT_EQ(original.outputAsset, result.derivation->sourceAsset);
  EXPECT_EQ(LumoraDomain::OutputUpscaling::realESRGAN2x, result.derivation->upscaling);
  EXPECT_EQ("RealESRGAN_x2plus_522_fp16", result.derivation->model);
  ASSERT_TRUE(result.timing);
  EXPECT_EQ(1u, result.timing->phaseSeconds.count("upscale"));
  EXPECT_EQ(original.imageDescription, result.imageDescription);

  EXPECT_EQ(0, confirmations_);
  // The model saw an opaque RGB picture; the stored picture was only read.
  EXPECT_EQ(Platform::Graphics::AlphaInfo::none, model_->lastInputAlpha);
  EXPECT_EQ(pngBytes(40, 30), TestSupport::readFile(original.outputAsset.rawValue));
  EXPECT_EQ((std::vector<std::string>{"render-SOURCE.png", expected.filename().string()}), entries(outputs_));
  EXPECT_EQ((LumoraDomain::PixelDimensions{80, 60}), MacSharedUpscaler::imagePixelSize(expected));
}

TEST_F(ResultUpscalingTests, RefusedBeforeAnythingIsWritten) {
  RenderRecord derived = source(8, 8);
  derived.derivation = LumoraDomain::ImageDerivation{derived.id, derived.outputAsset,
                                                     LumoraDomain::OutputUpscaling::realESRGAN2x, "RealESRGAN_x2plus_522_fp16"};
  auto fields = LumoraDomain::GenerationRequest::Fields{};
  fields.upscaling = LumoraDomain::OutputUpscaling::realESRGAN4x;
  RenderRecord generatedUpscaled = source(8, 8);
  generatedUpscaled.effectiveRequest = LumoraDomain::GenerationRequest(fields);

  EXPECT_EQ("This picture is already upscaled.", messageOf([&] { service_.upscale(derived, job_); }));
  EXPECT_EQ("This picture is already upscaled.", messageOf([&] { service_.upscale(generatedUpscaled, job_); }));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(service_.upscale(source(8, 8), job_, stopped.get_token()), LumoraCore::CancellationError);

  EXPECT_EQ(std::nullopt, service_.unavailableReason());
  installed_.reset();
  EXPECT_EQ("Install the Standard model pack to upscale.", service_.unavailableReason());
  EXPECT_EQ("Install the Standard model pack to upscale.", messageOf([&] { service_.upscale(source(8, 8), job_); }));
  resolverFails_ = true;
  EXPECT_THROW(service_.unavailableReason(), std::runtime_error);
  EXPECT_EQ(std::vector<std::string>{"render-SOURCE.png"}, entries(outputs_));
}

TEST_F(ResultUpscalingTests, TransparentPictureAsksFirst) {
  // One pixel with alpha 254 is enough to ask.
  const RenderRecord original = source(10, 10, {{57, 254}});
  const RenderRecord result = service_.upscale(original, job_);
  EXPECT_EQ(1, confirmations_);
  EXPECT_EQ(Platform::Graphics::AlphaInfo::none, model_->lastInputAlpha);
  EXPECT_TRUE(fs::exists(result.outputAsset.rawValue));

  // "Cancel" ends the job as cancelled, leaving nothing behind.
  answer_ = Confirmation::cancel;
  job_ = Platform::UUID::random();
  EXPECT_THROW(service_.upscale(original, job_), LumoraCore::CancellationError);
  EXPECT_EQ(2, confirmations_);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(2u, entries(outputs_).size());

  // No window to ask on: the staging copy is kept aside and the message says where.
  answer_ = Confirmation::noWindow;
  job_ = Platform::UUID::random();
  // The suffix follows the sentence as it is, full stop included.
  EXPECT_EQ("Open the picture window to confirm transparency removal.. Failed image retained at " + failedStaging() + ".",
            messageOf([&] { service_.upscale(original, job_); }));
  EXPECT_TRUE(fs::exists(failedStaging()));
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(ResultUpscalingTests, StoredPictureThatNoLongerMatchesItsRecordIsKeptAside) {
  struct Case {
    const char* label;
    std::string contents;
    std::string sentence;
  };
  const Case cases[] = {
      {"another pixel size", pngBytes(12, 10), "The selected picture dimensions differ from its stored history."},
      {"zero bytes", "", "The selected picture has an invalid file size."},
      {"not a picture", "plain text", "Upscale could not read the saved picture."},
  };
  for (const Case& c : cases) {
    job_ = Platform::UUID::random();
    const RenderRecord original = source(10, 10);
    RenderRecord recorded = original;
    recorded.dimensions = LumoraDomain::PixelDimensions{10, 10};
    TestSupport::writeFile(recorded.outputAsset.rawValue, c.contents);
    EXPECT_EQ(c.sentence + ". Failed image retained at " + failedStaging() + ".",
              messageOf([&] { service_.upscale(recorded, job_); }))
        << c.label;
    EXPECT_EQ(c.contents, TestSupport::readFile(failedStaging())) << c.label;
    EXPECT_EQ(c.contents, TestSupport::readFile(recorded.outputAsset.rawValue)) << c.label;
    EXPECT_FALSE(fs::exists(staging())) << c.label;
  }
  EXPECT_EQ(0, model_->upscales);
}

TEST_F(ResultUpscalingTests, TakenNamesStopTheJobBeforeItCopies) {
  const RenderRecord original = source(8, 8);
  for (const fs::path& taken : {MacResultUpscalingService::resultURL(outputs_, job_), fs::path(staging())}) {
    TestSupport::writeFile(taken, "someone else's");
    const auto error = errorOf<Lumora::FileItemError>([&] { service_.upscale(original, job_); });
    ASSERT_TRUE(error) << taken;
    EXPECT_EQ(Lumora::FileItemError(Lumora::FileItemError::Kind::itemExists, taken.string()), *error);
    EXPECT_EQ("someone else's", TestSupport::readFile(taken));
    EXPECT_EQ(2u, entries(outputs_).size());
    fs::remove(taken);
  }
}

TEST_F(ResultUpscalingTests, CancellationDuringTheEnlargementRemovesTheStagingFile) {
  const RenderRecord original = source(16, 16);
  std::stop_source stop;
  model_->duringUpscale = [&] { stop.request_stop(); };
  EXPECT_THROW(service_.upscale(original, job_, stop.get_token()), LumoraCore::CancellationError);
  EXPECT_EQ(std::vector<std::string>{"render-SOURCE.png"}, entries(outputs_));

  // A model failure keeps the staging picture aside instead.
  model_->duringUpscale = [] { throw std::runtime_error("device lost"); };
  EXPECT_EQ("device lost. Failed image retained at " + failedStaging() + ".",
            messageOf([&] { service_.upscale(original, job_); }));
}

TEST(FailedOutputCustodyTests, FailedOutputsAreMovedAsideNeverOverwritten) {
  TestSupport::TemporaryDirectory dir;
  const auto failure = std::make_exception_ptr(std::runtime_error("Engine stopped"));
  // Nothing there: the error is unchanged.
  EXPECT_EQ("Engine stopped", messageOf([&] { std::rethrow_exception(Lumora::retainFailedOutputImage(failure, dir / "x.png")); }));

  TestSupport::writeFile(dir / "out.png", "picture");
  EXPECT_EQ("Engine stopped. Failed image retained at " + (dir / "failed-out.png").string() + ".",
            messageOf([&] { std::rethrow_exception(Lumora::retainFailedOutputImage(failure, dir / "out.png")); }));
  EXPECT_EQ("picture", TestSupport::readFile(dir / "failed-out.png"));

  // A second failed output of the same name never replaces the first.
  TestSupport::writeFile(dir / "out.png", "second");
  const std::string message =
      messageOf([&] { std::rethrow_exception(Lumora::retainFailedOutputImage(failure, dir / "out.png")); });
  EXPECT_EQ(0u, message.rfind("Engine stopped. Failed image custody at " + (dir / "out.png").string() +
                                  ": Image transfer " + (dir / "out.png").string() + " to " +
                                  (dir / "failed-out.png").string() + ": File exists",
                              0))
      << message;
  EXPECT_EQ("picture", TestSupport::readFile(dir / "failed-out.png"));
  EXPECT_EQ("second", TestSupport::readFile(dir / "out.png"));

  // A folder is not taken into custody.
  std::filesystem::create_directories(dir / "folder.png");
  EXPECT_EQ(0u, messageOf([&] { std::rethrow_exception(Lumora::retainFailedOutputImage(failure, dir / "folder.png")); })
                    .rfind("Engine stopped. Failed image custody at ", 0));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.png"));
}

}  // namespace
