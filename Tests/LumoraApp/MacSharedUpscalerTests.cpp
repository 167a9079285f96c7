#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "AppTesting.h"
#include "LumoraApp/MacSharedUpscaler.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraUpscaleCore/LanczosUpscaler.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Lumora::MacSharedUpscaler;
using Lumora::MacStudioError;
using LumoraDomain::OutputUpscaling;
using LumoraDomain::PixelDimensions;
using Platform::Graphics::ImageRef;

class SharedUpscalerTests : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root_{"lumora-upscaler"};
  fs::path outputs_ = root_.path() / "Pictures" / "Lumora";
  std::optional<fs::path> installed_ = root_.path() / "runtime" / "RealESRGAN_x2plus_522_fp16.mlmodelc";
  int lookups_ = 0;
  std::vector<fs::path> loads_;
  std::function<void()> duringLoad_;
  std::shared_ptr<FakeUpscaleModel> model_ = std::make_shared<FakeUpscaleModel>();
  MacSharedUpscaler upscaler_{[this]() -> std::optional<fs::path> {
                                ++lookups_;
                                return installed_;
                              },
                              [this](const fs::path& url) -> std::shared_ptr<LumoraUpscaleCore::Upscaler> {
                                loads_.push_back(url);
                                if (duringLoad_) duringLoad_();
                                return model_;
                              }};

  fs::path picture(const std::string& name, std::int64_t width, std::int64_t height) {
    TestSupport::writeFile(outputs_ / name, pngBytes(width, height));
    return outputs_ / name;
  }
};

TEST_F(SharedUpscalerTests, NoUpscalingNeedsNoModel) {
  installed_.reset();
  EXPECT_TRUE(upscaler_.isAvailable(OutputUpscaling::none));
  EXPECT_EQ(0, lookups_);
  EXPECT_FALSE(upscaler_.isAvailable(OutputUpscaling::realESRGAN2x));
  const fs::path input = picture("render.png", 30, 20);
  EXPECT_EQ((MacSharedUpscaler::UpscaledOutput{input, 30, 20}), upscaler_.upscale(input, OutputUpscaling::none));
  EXPECT_TRUE(loads_.empty());

  const auto missing = errorOf<MacStudioError>([&] { upscaler_.upscale(input, OutputUpscaling::realESRGAN2x); });
  ASSERT_TRUE(missing);
  EXPECT_STREQ("Upscale needs its model from the Standard pack.", missing->what());
  EXPECT_EQ(pngBytes(30, 20), TestSupport::readFile(input));
}

TEST_F(SharedUpscalerTests, EnlargesInPlaceAndKeepsTheModelForTheSameFile) {
  EXPECT_TRUE(upscaler_.isAvailable(OutputUpscaling::realESRGAN4x));
  EXPECT_TRUE(loads_.empty());  // asking never loads

  const fs::path twice = picture("a.png", 32, 24);
  EXPECT_EQ((MacSharedUpscaler::UpscaledOutput{twice, 64, 48}), upscaler_.upscale(twice, OutputUpscaling::realESRGAN2x));
  EXPECT_EQ((PixelDimensions{64, 48}), MacSharedUpscaler::imagePixelSize(twice));
  const fs::path fourTimes = picture("b.png", 32, 24);
  EXPECT_EQ((MacSharedUpscaler::UpscaledOutput{fourTimes, 128, 96}),
            upscaler_.upscale(fourTimes, OutputUpscaling::realESRGAN4x));
  EXPECT_EQ(1u, loads_.size());
  EXPECT_EQ((std::vector<std::string>{"a.png", "b.png"}), entries(outputs_));

  // Another model file: loaded anew and kept in place of the first.
  installed_ = root_.path() / "other" / "model.mlmodelc";
  upscaler_.upscale(picture("c.png", 8, 8), OutputUpscaling::realESRGAN2x);
  EXPECT_EQ((std::vector<fs::path>{root_.path() / "runtime" / "RealESRGAN_x2plus_522_fp16.mlmodelc", *installed_}),
            loads_);
  EXPECT_EQ(installed_, upscaler_.cachedModelURL());
}

TEST_F(SharedUpscalerTests, FailuresLeaveTheInputAsItWasAndNoHiddenFile) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string contents;
    std::string expected;
  };
  const Case cases[] = {
      {"wrong size written", [this] { model_->extraFactor = 1; }, pngBytes(16, 16),
       "Upscale could not read the saved picture."},
      {"not a picture", [] {}, "plain text", "Upscale could not read the saved picture."},
      {"empty file", [] {}, "", "Upscale could not read the saved picture."},
      {"model failure", [this] { model_->duringUpscale = [] { throw std::runtime_error("device lost"); }; },
       pngBytes(16, 16), "device lost"},
      {"model cannot load", [this] { duringLoad_ = [] { throw std::runtime_error("model file damaged"); }; },
       pngBytes(16, 16), "model file damaged"},
  };
  for (const Case& c : cases) {
    model_ = std::make_shared<FakeUpscaleModel>();
    duringLoad_ = nullptr;
    c.arrange();
    MacSharedUpscaler upscaler([this] { return installed_; },
                               [this](const fs::path& url) -> std::shared_ptr<LumoraUpscaleCore::Upscaler> {
                                 if (duringLoad_) duringLoad_();
                                 (void)url;
                                 return model_;
                               });
    TestSupport::writeFile(outputs_ / "input.png", c.contents);
    EXPECT_EQ(c.expected, messageOf([&] { upscaler.upscale(outputs_ / "input.png", OutputUpscaling::realESRGAN2x); }))
        << c.label;
    EXPECT_EQ(c.contents, TestSupport::readFile(outputs_ / "input.png")) << c.label;
    EXPECT_EQ(std::vector<std::string>{"input.png"}, entries(outputs_)) << c.label;
  }
  for (const std::string& bad : {std::string(), std::string("not a picture")}) {
    TestSupport::writeFile(outputs_ / "size.png", bad);
    EXPECT_THROW(MacSharedUpscaler::imagePixelSize(outputs_ / "size.png"), MacStudioError);
  }
  EXPECT_THROW(MacSharedUpscaler::imagePixelSize(outputs_ / "absent.png"), MacStudioError);
}

TEST_F(SharedUpscalerTests, CancellationStopsAtEachCheckpointWithoutCachingOrWriting) {
  const fs::path input = picture("input.png", 16, 16);
  std::stop_source before;
  before.request_stop();
  EXPECT_THROW(upscaler_.upscale(input, OutputUpscaling::realESRGAN2x, before.get_token()), LumoraCore::CancellationError);
  EXPECT_TRUE(loads_.empty());

  // Cancelled while the model loads: the loaded model is dropped.
  std::stop_source duringLoad;
  duringLoad_ = [&] { duringLoad.request_stop(); };
  EXPECT_THROW(upscaler_.upscale(input, OutputUpscaling::realESRGAN2x, duringLoad.get_token()),
               LumoraCore::CancellationError);
  EXPECT_EQ(1u, loads_.size());
  EXPECT_EQ(std::nullopt, upscaler_.cachedModelURL());
  duringLoad_ = nullptr;

  // Cancelled while the model runs: the model's checkpoint stops it.
  std::stop_source duringUpscale;
  model_->duringUpscale = [&] { duringUpscale.request_stop(); };
  EXPECT_THROW(upscaler_.upscale(input, OutputUpscaling::realESRGAN2x, duringUpscale.get_token()),
               LumoraCore::CancellationError);
  EXPECT_EQ(pngBytes(16, 16), TestSupport::readFile(input));
  EXPECT_EQ(std::vector<std::string>{"input.png"}, entries(outputs_));
}

}  // namespace
