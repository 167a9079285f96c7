#pragma once
// What the encoder tests share: one runtime and one compiled kernel library per test program,
// encoders over small synthetic archives, BF16 buffers and an error catcher.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextKernelLibrary.h"
#include "LumoraMetal/LumoraMetalWeightArchive.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Support/Fixtures/TextEncoderReference.h"
#include "Support/Fixtures/WeightArchiveFixture.h"
#include "Support/Fixtures/WeightEncodings.h"
#include "Support/GpuTesting.h"
#include "Support/TemporaryDirectory.h"

namespace EncoderTesting {

inline std::shared_ptr<LumoraMetal::Metal4Runtime> runtime() {
  static auto* shared = new std::shared_ptr<LumoraMetal::Metal4Runtime>(std::make_shared<LumoraMetal::Metal4Runtime>(
      TestSupport::gpuDevice(), 3, false, LumoraMetal::Metal4Runtime::Environment{}));
  return *shared;
}

inline std::shared_ptr<LumoraMetal::Metal4KernelLibrary> kernels() {
  static auto* shared = new std::shared_ptr<LumoraMetal::Metal4KernelLibrary>(
      LumoraInference::LumoraTextKernelLibrary::make(TestSupport::gpuDevice()));
  return *shared;
}

// A small profile: 4 layers of width 64, vocabulary 100.
inline LumoraInference::LumoraTextExecutionProfile smallProfile(std::int64_t vocabulary = 100) {
  return LumoraInference::LumoraTextExecutionProfile(4, 64, 128, 2, 1, 32, vocabulary, {4}, true);
}

template <class E>
std::optional<E> errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

// A buffer of BF16 values (the floats rounded).
inline std::shared_ptr<mtl::Buffer> bf16Buffer(const std::vector<float>& values) {
  auto buffer = TestSupport::gpuDevice()->makeBuffer(std::max<std::size_t>(values.size(), 1) * 2);
  auto* out = static_cast<std::uint16_t*>(buffer->contents());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = TestFixtures::bf16Bits(values[i]);
  return buffer;
}

inline std::vector<float> readBF16(const std::shared_ptr<mtl::Buffer>& buffer, std::size_t count) {
  const auto* in = static_cast<const std::uint16_t*>(buffer->contents());
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = TestFixtures::fromBF16Bits(in[i]);
  return values;
}

inline std::vector<std::uint8_t> bytesOf(const std::shared_ptr<mtl::Buffer>& buffer, std::size_t count) {
  const auto* in = static_cast<const std::uint8_t*>(buffer->contents());
  return {in, in + count};
}

// Owns a temporary archive and an encoder over it.
class EncoderFixture : public ::testing::Test {
 protected:
  void write(const std::vector<TestFixtures::EncodedTensor>& tensors, bool closedNaming = false) {
    auto path = directory / "weights.bin";
    TestFixtures::writeArchive(path, TestFixtures::inputsOf(tensors));
    reader = std::make_shared<const LumoraWeights::LumoraWeightArchiveReader>(path);
    archive = std::make_shared<LumoraMetal::LumoraMetalWeightArchive>(reader, TestSupport::gpuDevice(), closedNaming);
  }

  std::shared_ptr<LumoraInference::LumoraTextEncoder> makeEncoder(
      LumoraInference::LumoraTextExecutionFlags::Environment environment = {},
      std::optional<LumoraInference::LumoraTextExecutionProfile> profile = std::nullopt,
      std::int64_t maximumTokenCount = 512, const std::string& tensorRoot = "model") {
    if (!archive) write({TestFixtures::encodeRaw("unused", SafeTensorsKit::SafeTensorDType::u8, {1}, {0.0f})});
    return std::make_shared<LumoraInference::LumoraTextEncoder>(
        runtime(), kernels(), archive, profile.value_or(smallProfile()), tensorRoot, "model.embed_tokens.weight",
        "model.norm.weight", 1000000.0f, maximumTokenCount, LumoraInference::LumoraTextExecutionFlags(environment),
        false, false);
  }

  std::vector<float> payloadValues(const std::string& name) const {
    auto entry = reader->entry(name);
    return reader->withPayload(name, [&](std::span<const std::uint8_t> bytes) {
      return TestFixtures::decodePayload(entry, bytes);
    });
  }

  TestSupport::TemporaryDirectory directory{"text-encoder"};
  std::shared_ptr<const LumoraWeights::LumoraWeightArchiveReader> reader;
  std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive> archive;
};

}  // namespace EncoderTesting
