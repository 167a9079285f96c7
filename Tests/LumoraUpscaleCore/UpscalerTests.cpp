#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LumoraCore/Error.h"
#include "LumoraUpscaleCore/LanczosUpscaler.h"
#include "LumoraUpscaleCore/RealESRGANCoreMLUpscaler.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraUpscaleCore;
using Platform::Graphics::AlphaInfo;
using Platform::Graphics::Image;
using UpscaleError = RealESRGANCoreMLUpscaler::UpscaleError;
using Kind = UpscaleError::Kind;

namespace {

// Doubles the input by repeating each element; optionally in another element type or with
// another output name, and records every input it gets.
class FakeModel : public UpscaleModel {
 public:
  std::vector<std::string> names{"output"};
  MultiArray::DataType type = MultiArray::DataType::float32;
  std::function<void(MultiArray&)> tamper;
  std::vector<MultiArray> inputs;
  bool keepInputs = false;
  int predictions = 0;

  std::vector<std::string> outputNames() const override { return names; }
  FeatureDictionary predict(const FeatureDictionary& features) override {
    ++predictions;
    const MultiArray& in = features.at("input");
    if (keepInputs) inputs.push_back(in);
    const std::int64_t side = 2 * RealESRGANCoreMLUpscaler::inputSide;
    MultiArray out(type, {1, 3, side, side});
    const auto& s = in.strides();
    const auto& o = out.strides();
    for (std::int64_t c = 0; c < 3; ++c) {
      for (std::int64_t y = 0; y < side; ++y) {
        for (std::int64_t x = 0; x < side; ++x) {
          out.setValue(c * o[1] + y * o[2] + x * o[3], in.value(c * s[1] + (y / 2) * s[2] + (x / 2) * s[3]));
        }
      }
    }
    if (tamper) tamper(out);
    FeatureDictionary result;
    for (const auto& name : names) result.emplace(name, out);
    return result;
  }
};

class FakeMemory : public MemoryObserver {
 public:
  std::uint64_t available = 64ull << 30;
  std::int32_t level = MemoryPressure::normal;
  int availableErrno = 0;
  int pressureErrno = 0;
  std::uint64_t availableBytes() const override {
    if (availableErrno) throw MemoryObservationError(availableErrno);
    return available;
  }
  std::int32_t pressureLevel() const override {
    if (pressureErrno) throw MemoryObservationError(pressureErrno);
    return level;
  }
};

// An opaque picture whose pixel (x, y) is a function of its position.
Platform::Graphics::ImageRef pattern(std::int64_t w, std::int64_t h, AlphaInfo info = AlphaInfo::noneSkipLast) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4));
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      auto* p = bytes.data() + (y * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      p[3] = 255;
    }
  }
  return Image::rgba8(w, h, std::move(bytes), info);
}

std::uint8_t at(const Platform::Graphics::ImageRef& image, std::int64_t x, std::int64_t y, int c) {
  return image->bytes()[static_cast<std::size_t>((y * image->width() + x) * 4 + c)];
}

template <class F>
UpscaleError upscaleError(F&& f) {
  try {
    f();
  } catch (const UpscaleError& e) {
    return e;
  }
  ADD_FAILURE() << "no UpscaleError";
  return UpscaleError::missingOutput();
}

struct Fixture {
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
  RealESRGANCoreMLUpscaler upscaler{model, memory};
};

// Nearest-neighbour x2 of `image`, which is what FakeModel does to every tile.
void expectDoubled(const Platform::Graphics::ImageRef& source, const Platform::Graphics::ImageRef& result) {
  ASSERT_EQ(result->width(), 2 * source->width());
  ASSERT_EQ(result->height(), 2 * source->height());
  std::int64_t mismatches = 0;
  for (std::int64_t y = 0; y < result->height(); ++y) {
    for (std::int64_t x = 0; x < result->width(); ++x) {
      for (int c = 0; c < 3; ++c) mismatches += at(result, x, y, c) != at(source, x / 2, y / 2, c);
      mismatches += at(result, x, y, 3) != 255;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

TEST(RealESRGANCoreMLUpscaler, TileOrigins) {
  struct Case {
    std::int64_t length;
    std::vector<std::int64_t> origins;
  };
  for (const auto& c : {Case{512, {0}}, Case{100, {0}}, Case{513, {0, 1}}, Case{992, {0, 480}},
                        Case{1000, {0, 480, 488}}, Case{1024, {0, 480, 512}}, Case{2048, {0, 480, 960, 1440, 1536}}}) {
    EXPECT_EQ(RealESRGANCoreMLUpscaler::tileOrigins(c.length, 512, 32), c.origins) << c.length;
  }
}

TEST(RealESRGANCoreMLUpscaler, RequiredBytesAndOverflow) {
  EXPECT_EQ(RealESRGANCoreMLUpscaler::requiredBytes(1024, 1024, 2), 104'857'600u);
  EXPECT_EQ(RealESRGANCoreMLUpscaler::requiredBytes(512, 512, 2), 9'437'184u);
  EXPECT_EQ(RealESRGANCoreMLUpscaler::requiredBytes(1024, 1024, 4), 423'624'704u);
  EXPECT_EQ(RealESRGANCoreMLUpscaler::requiredBytes(256, 256, 4), 9'699'328u);
  const auto huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::requiredBytes(huge, huge, 2); }),
            UpscaleError::memoryUnavailable("Upscale dimensions exceed the array address space."));
}

TEST(RealESRGANCoreMLUpscaler, MemoryAdmission) {
  FakeMemory memory;
  EXPECT_NO_THROW(RealESRGANCoreMLUpscaler::checkMemory(1024, 1024, 2, memory));
  EXPECT_STREQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(100, 100, 3, memory); }).what(),
               "Upscale input 100\u00D7100 at 3\u00D7 is unsupported");
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(0, 100, 2, memory); }),
            UpscaleError::unsupportedInput(0, 100, 2));

  memory.level = MemoryPressure::warning;  // plenty free, still refused
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(64, 64, 2, memory); }).text(),
            "Upscale arrays require at least 144 KiB; 64 GiB is currently free or inactive. Memory pressure level: 2.");
  memory.level = MemoryPressure::normal;
  memory.available = 104'857'599;  // one byte short
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(1024, 1024, 2, memory); }).text(),
            "Upscale arrays require at least 100 MiB; 100 MiB is currently free or inactive. Memory pressure level: 1.");
  memory.available = 104'857'600;
  EXPECT_NO_THROW(RealESRGANCoreMLUpscaler::checkMemory(1024, 1024, 2, memory));

  memory.availableErrno = 5;
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(64, 64, 2, memory); }).text(),
            "Upscale memory observation failed (errno 5).");
  memory.availableErrno = 0;
  memory.pressureErrno = 2;
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::checkMemory(64, 64, 2, memory); }).text(),
            "Upscale memory pressure observation failed (errno 2).");

  // The whole upscale refuses before any prediction.
  Fixture f;
  f.memory->level = MemoryPressure::critical;
  EXPECT_EQ(upscaleError([&] { f.upscaler.upscale(pattern(8, 8), 2); }).kind(), Kind::memoryUnavailable);
  EXPECT_EQ(f.model->predictions, 0);
}

TEST(RealESRGANCoreMLUpscaler, ProcMemoryObserverReadsItsFiles) {
  TestSupport::TemporaryDirectory dir;
  TestSupport::writeFile(dir / "meminfo", "MemTotal: 100 kB\nMemAvailable:    2048 kB\n");
  TestSupport::writeFile(dir / "calm", "some avg10=0.50 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=0\n");
  TestSupport::writeFile(dir / "busy", "some avg10=12.00 avg60=0 avg300=0 total=1\nfull avg10=1.00 avg60=0 avg300=0 total=0\n");
  TestSupport::writeFile(dir / "stalled", "some avg10=40.00 avg60=0 avg300=0 total=1\nfull avg10=9.00 avg60=0 avg300=0 total=0\n");
  EXPECT_EQ(ProcMemoryObserver(dir / "meminfo", dir / "calm").availableBytes(), 2048u * 1024);
  EXPECT_EQ(ProcMemoryObserver(dir / "meminfo", dir / "calm").pressureLevel(), MemoryPressure::normal);
  EXPECT_EQ(ProcMemoryObserver(dir / "meminfo", dir / "busy").pressureLevel(), MemoryPressure::warning);
  EXPECT_EQ(ProcMemoryObserver(dir / "meminfo", dir / "stalled").pressureLevel(), MemoryPressure::critical);
  EXPECT_EQ(ProcMemoryObserver(dir / "meminfo", dir / "absent").pressureLevel(), MemoryPressure::normal);
  EXPECT_THROW(ProcMemoryObserver(dir / "absent", dir / "calm").availableBytes(), MemoryObservationError);
  EXPECT_GT(ProcMemoryObserver::system()->availableBytes(), 0u);
}

TEST(RealESRGANCoreMLUpscaler, SingleCanvasAndTiledPasses) {
  Fixture f;
  auto square = pattern(512, 512);
  auto result = f.upscaler.upscale(square, 2);
  EXPECT_EQ(f.model->predictions, 1);
  expectDoubled(square, result);
  EXPECT_EQ(result->alphaInfo(), AlphaInfo::premultipliedLast);

  // 513 x 512 is tiled, with column origins 0 and 1, and blends back seamlessly.
  f.model->predictions = 0;
  auto wide = pattern(513, 512);
  auto tiled = f.upscaler.upscale(wide, 2);
  EXPECT_EQ(f.model->predictions, 2);
  expectDoubled(wide, tiled);
}

TEST(RealESRGANCoreMLUpscaler, LargeTiledPictureBlendsSeamlessly) {
  Fixture f;
  auto picture = pattern(1000, 530);
  auto result = f.upscaler.upscale(picture, 2);
  EXPECT_EQ(f.model->predictions, 6);  // columns 0, 480, 488; rows 0, 18
  expectDoubled(picture, result);
}

TEST(RealESRGANCoreMLUpscaler, InputArrayExtendsAndReflectsTheTile) {
  auto tile = pattern(300, 200);
  MultiArray input = RealESRGANCoreMLUpscaler::inputArray(tile);
  ASSERT_EQ(input.shape(), (std::vector<std::int64_t>{1, 3, 522, 522}));
  const auto& s = input.strides();
  auto value = [&](std::int64_t c, std::int64_t y, std::int64_t x) {
    return static_cast<int>(std::lround(input.value(c * s[1] + y * s[2] + x * s[3]) * 255.0));
  };
  auto source = [&](std::int64_t c, std::int64_t y, std::int64_t x) { return static_cast<int>(at(tile, x, y, static_cast<int>(c))); };
  EXPECT_EQ(value(0, 10, 20), source(0, 10, 20));
  EXPECT_EQ(value(2, 199, 299), source(2, 199, 299));
  EXPECT_EQ(value(0, 10, 450), source(0, 10, 299));   // rows continue with their last pixel
  EXPECT_EQ(value(1, 400, 20), source(1, 199, 20));   // rows below repeat the last row
  EXPECT_EQ(value(2, 521, 521), source(2, 199, 299));
  EXPECT_EQ(input.value(0 * s[1] + 5 * s[2] + 512 * s[3]), input.value(0 * s[1] + 5 * s[2] + 510 * s[3]));
  EXPECT_EQ(input.value(1 * s[1] + 521 * s[2] + 7 * s[3]), input.value(1 * s[1] + 501 * s[2] + 7 * s[3]));

  Fixture f;
  auto result = f.upscaler.upscale(tile, 2);
  expectDoubled(tile, result);  // keeps the top-left 600 x 400 of the output
  EXPECT_EQ(upscaleError([] { RealESRGANCoreMLUpscaler::inputArray(pattern(513, 10)); }),
            UpscaleError::unsupportedInput(513, 10, 2));
}

TEST(RealESRGANCoreMLUpscaler, OpacityCheck) {
  Fixture f;
  auto opaque = pattern(600, 20, AlphaInfo::last);
  EXPECT_NO_THROW(f.upscaler.requireOpaque(opaque, {}));
  std::vector<std::uint8_t> bytes = opaque->bytes();
  bytes[(15 * 600 + 590) * 4 + 3] = 254;  // in the second block
  auto translucent = Image::rgba8(600, 20, bytes, AlphaInfo::last);
  int blocks = 0;
  EXPECT_EQ(upscaleError([&] { f.upscaler.requireOpaque(translucent, [&] { ++blocks; }); }),
            UpscaleError::transparentInput());
  EXPECT_EQ(blocks, 2);
  // A layout without alpha is not scanned, whatever its fourth bytes hold.
  bytes[3] = 0;
  blocks = 0;
  EXPECT_NO_THROW(f.upscaler.requireOpaque(Image::rgba8(600, 20, bytes, AlphaInfo::noneSkipLast), [&] { ++blocks; }));
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(upscaleError([&] { f.upscaler.upscale(translucent, 2); }), UpscaleError::transparentInput());
}

TEST(RealESRGANCoreMLUpscaler, OutputChecks) {
  Fixture f;
  // NaN: channels before rows before columns.
  f.model->tamper = [](MultiArray& out) {
    const auto& s = out.strides();
    out.setValue(2 * s[1] + 0 * s[2] + 0 * s[3], std::nan(""));
    out.setValue(1 * s[1] + 5 * s[2] + 3 * s[3], std::nan(""));
    out.setValue(1 * s[1] + 5 * s[2] + 1 * s[3], std::nan(""));
  };
  EXPECT_STREQ(upscaleError([&] { f.upscaler.upscale(pattern(8, 8), 2); }).what(),
               "Upscale produced a non-finite pixel (channel 1, 1, 5)");
  f.model->tamper = nullptr;
  f.model->type = MultiArray::DataType::int32;
  EXPECT_STREQ(upscaleError([&] { f.upscaler.upscale(pattern(8, 8), 2); }).what(),
               "Upscale output type Int32 is unsupported");
  // A 64-bit value beyond the 32-bit range is infinite.
  f.model->type = MultiArray::DataType::float64;
  f.model->tamper = [](MultiArray& out) { out.setValue(0, 1e300); };
  EXPECT_EQ(upscaleError([&] { f.upscaler.upscale(pattern(8, 8), 2); }), UpscaleError::nonFiniteOutput(0, 0, 0));
  // Half-precision outputs work; values clamp to 0..1 and round half away from zero.
  f.model->type = MultiArray::DataType::float16;
  f.model->tamper = [](MultiArray& out) {
    out.setValue(0, -0.5);
    out.setValue(1, 7.0);
  };
  auto result = f.upscaler.upscale(pattern(8, 8), 2);
  EXPECT_EQ(at(result, 0, 0, 0), 0);
  EXPECT_EQ(at(result, 1, 0, 0), 255);

  // Output size checks.
  MultiArray small(MultiArray::DataType::float32, {1, 3, 10, 10});
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler::outputImage(small, 20, 20); }).kind(),
            Kind::unsupportedOutputType);
}

TEST(RealESRGANCoreMLUpscaler, OutputNameAndMissingOutput) {
  auto model = std::make_shared<FakeModel>();
  model->names = {"zeta", "alpha", "mid"};
  RealESRGANCoreMLUpscaler upscaler(model, std::make_shared<FakeMemory>());
  EXPECT_EQ(upscaler.outputName(), "alpha");

  auto none = std::make_shared<FakeModel>();
  none->names = {};
  EXPECT_EQ(upscaleError([&] { RealESRGANCoreMLUpscaler(none, std::make_shared<FakeMemory>()); }),
            UpscaleError::missingOutput());

  // A prediction without the chosen output.
  class Forgetful : public FakeModel {
    FeatureDictionary predict(const FeatureDictionary& f) override {
      auto out = FakeModel::predict(f);
      out.erase("output");
      return out;
    }
  };
  auto forgetful = std::make_shared<Forgetful>();
  RealESRGANCoreMLUpscaler broken(forgetful, std::make_shared<FakeMemory>());
  EXPECT_EQ(upscaleError([&] { broken.upscale(pattern(4, 4), 2); }), UpscaleError::missingOutput());
}

TEST(RealESRGANCoreMLUpscaler, FourTimesIsTwoPassesWithCheckpoints) {
  Fixture f;
  auto picture = pattern(300, 260);
  int calls = 0;
  auto result = f.upscaler.upscale(picture, 4, [&] { ++calls; });
  EXPECT_EQ(result->width(), 1200);
  EXPECT_EQ(result->height(), 1040);
  // validation, second pass, then tile rows of the 600 x 520 second pass (0 and 8); the first
  // pass is one canvas and the picture has no alpha to scan.
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(f.model->predictions, 1 + 4);
  for (std::int64_t y : {0, 517, 1039}) {
    for (std::int64_t x : {0, 777, 1199}) EXPECT_EQ(at(result, x, y, 0), at(picture, x / 4, y / 4, 0));
  }

  // Cancelling at the second checkpoint stops before the second pass.
  f.model->predictions = 0;
  calls = 0;
  EXPECT_THROW(f.upscaler.upscale(picture, 4,
                                  [&] {
                                    if (++calls == 2) throw LumoraCore::CancellationError();
                                  }),
               LumoraCore::CancellationError);
  EXPECT_EQ(f.model->predictions, 1);
}

TEST(RealESRGANCoreMLUpscaler, PrepareWarmsOnlySquarePicturesFrom512) {
  Fixture f;
  f.upscaler.prepare(511, 511);
  f.upscaler.prepare(600, 500);
  EXPECT_EQ(f.model->predictions, 0);
  f.upscaler.prepare(512, 512);
  EXPECT_EQ(f.model->predictions, 1);
  auto picture = pattern(20, 10);
  EXPECT_EQ(f.upscaler.resize(picture, 20, 10), picture);
  EXPECT_EQ(f.upscaler.resize(picture, 40, 10)->width(), 40);
}

TEST(LanczosUpscaler, FactorsAndSizes) {
  LanczosUpscaler upscaler;
  auto picture = pattern(100, 80);
  for (std::int64_t factor : {1, 0, -3}) EXPECT_EQ(upscaler.upscale(picture, factor), picture) << factor;
  auto tripled = upscaler.upscale(picture, 3);
  EXPECT_EQ(tripled->width(), 300);
  EXPECT_EQ(tripled->height(), 240);
  EXPECT_EQ(upscaler.resize(picture, 100, 80), picture);
  EXPECT_NO_THROW(upscaler.prepare(-1, 1 << 30));
  EXPECT_THROW(upscaler.upscale(picture, std::numeric_limits<std::int64_t>::max() / 50), LanczosUpscaler::UpscaleError);
  EXPECT_THROW(upscaler.resize(picture, 0, 10), LanczosUpscaler::UpscaleError);
}

TEST(LanczosUpscaler, StretchesHorizontallyOnly) {
  // Left half black, right half white; every row alike.
  std::vector<std::uint8_t> bytes(100 * 100 * 4, 255);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 50; ++x) {
      for (int c = 0; c < 3; ++c) bytes[static_cast<std::size_t>((y * 100 + x) * 4 + c)] = 0;
    }
  }
  auto picture = Image::rgba8(100, 100, bytes, AlphaInfo::noneSkipLast);
  auto wide = lanczosResize(picture, 200, 100);
  ASSERT_EQ(wide->width(), 200);
  ASSERT_EQ(wide->height(), 100);
  for (std::int64_t y = 1; y < 100; ++y) {
    for (std::int64_t x = 0; x < 200; ++x) ASSERT_EQ(at(wide, x, y, 0), at(wide, x, 0, 0)) << x << "," << y;
  }
  EXPECT_EQ(at(wide, 10, 50, 0), 0);
  EXPECT_EQ(at(wide, 190, 50, 0), 255);
  EXPECT_EQ(at(wide, 190, 50, 3), 255);
  // A flat picture stays flat when shrunk too.
  auto flat = Image::rgba8(9, 7, std::vector<std::uint8_t>(9 * 7 * 4, 200), AlphaInfo::last);
  auto small = lanczosResize(flat, 4, 3);
  for (std::size_t i = 0; i < small->bytes().size(); ++i) {
    EXPECT_NEAR(small->bytes()[i], i % 4 == 3 ? 200 : 157, 1) << i;  // colours premultiplied by 200/255
  }
}
