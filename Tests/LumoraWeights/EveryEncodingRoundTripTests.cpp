#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Support/ErrorPrinting.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/WeightEncodings.h"
#include "Support/TemporaryDirectory.h"

using namespace LumoraWeights;
using namespace TestFixtures;

namespace {

// The largest error each form allows for values in [-1, 1) (raw integers: [-20, 20)).
float toleranceOf(const LumoraWeightArchiveEntry& entry, float value) {
  using D = SafeTensorsKit::SafeTensorDType;
  switch (entry.storageEncoding) {
    case LumoraWeightStorageEncoding::groupwiseInt8: return 1.0f / 127.0f;        // half a step of max/127, max < 1
    case LumoraWeightStorageEncoding::groupwiseInt4: return 0.5f / 7.0f + 1e-6f;  // half a step of max/7
    case LumoraWeightStorageEncoding::nativeInt4UE8M0: return 1.0f / 7.0f;        // the power-of-two step is < 2 max/7
    default: break;
  }
  switch (entry.sourceDType) {
    case D::f32: return 0.0f;
    case D::bf16:
    case D::f16: return std::fabs(value) / 128.0f;
    default: return 0.5f;  // integers round half away from zero
  }
}

}  // namespace

// Every storage encoding survives writer and reader, and decodes back to its values within the
// encoding's own quantisation step.
TEST(EveryEncoding, RoundTripsThroughWriterAndReader) {
  TestSupport::TemporaryDirectory dir;
  const std::vector<EncodedTensor> tensors = everyEncoding(42);
  LumoraWeightArchiveWriter("tiny-model@1", 4096, 1000).write(inputsOf(tensors), dir / "tiny.lwa");
  LumoraWeightArchiveReader reader(dir / "tiny.lwa");
  ASSERT_EQ(reader.entries().size(), tensors.size());

  SeededValues random(42);  // replays the values everyEncoding drew
  std::map<std::string, std::vector<float>> original;
  for (SafeTensorsKit::SafeTensorDType dtype : SafeTensorsKit::allSafeTensorDTypes) {
    original["raw." + std::string(SafeTensorsKit::rawValue(dtype))] = random.uniforms(15, 20.0f);
  }
  original["int8"] = random.uniforms(120);
  original["int4"] = random.uniforms(128);
  original["native_int4"] = random.uniforms(96);

  for (const EncodedTensor& t : tensors) {
    const LumoraWeightArchiveEntry entry = reader.entry(t.descriptor.name);
    EXPECT_EQ(entry.storageEncoding, t.descriptor.storageEncoding);
    std::vector<float> decoded;
    reader.withPayload(entry.name, [&](std::span<const std::uint8_t> payload) {
      EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), t.payload) << entry.name;
      decoded = decodePayload(entry, payload);
    });
    if (entry.storageEncoding == LumoraWeightStorageEncoding::unisvq2) {
      EXPECT_EQ(decoded, reader.uniSVQ2Projection(entry.name).denseWeights());
      continue;
    }
    const std::vector<float>& values = original.at(entry.name);
    ASSERT_EQ(decoded.size(), values.size()) << entry.name;
    for (std::size_t i = 0; i < values.size(); ++i) {
      float expected = values[i];
      if (entry.sourceDType == SafeTensorsKit::SafeTensorDType::u8 || entry.sourceDType == SafeTensorsKit::SafeTensorDType::u32) {
        expected = std::fmax(0.0f, expected);  // unsigned fixtures saturate at 0
      }
      EXPECT_NEAR(decoded[i], expected, toleranceOf(entry, expected)) << entry.name << "[" << i << "]";
    }
  }
}
