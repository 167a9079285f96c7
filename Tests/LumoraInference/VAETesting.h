#pragma once
// What the VAE tests share: the synthetic weight file of the real architecture (written once
// per build folder and reused), its source and operators built once per test program, and
// readers of BF16 buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BVAEWeights.h"
#include "Platform/Metal/Buffer.h"
#include "Support/FluxVAESynthetic.h"
#include "Support/GpuTesting.h"

namespace VAETesting {

inline std::string dtypeText(SafeTensorsKit::SafeTensorDType type) { return std::string(SafeTensorsKit::rawValue(type)); }

// The inventory's tensors with their synthetic values.
inline std::vector<TestSupport::SyntheticTensor> syntheticTensors() {
  std::vector<TestSupport::SyntheticTensor> tensors;
  for (const auto& spec : LumoraInference::fluxVAETensorInventory()) {
    TestSupport::SyntheticTensor tensor{spec.name, dtypeText(spec.dtype), spec.shape, nullptr};
    if (spec.dtype == SafeTensorsKit::SafeTensorDType::bf16) {
      tensor.fill = [name = spec.name, shape = spec.shape](uint8_t* bytes, size_t count) {
        std::vector<uint16_t> values(count / 2);
        TestSupport::fillSyntheticVAETensor(name, shape, values.data(), values.size());
        std::memcpy(bytes, values.data(), count);
      };
    }
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

// The cached synthetic file; written when missing or of another size.
inline std::filesystem::path syntheticWeights() {
  static const std::filesystem::path path = [] {
    std::filesystem::path file = std::filesystem::path(LUMORA_TEST_CACHE_DIR) / "flux-vae-synthetic-v1.safetensors";
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) != static_cast<uintmax_t>(LumoraInference::kFluxVAEFileBytes) || ec) {
      TestSupport::writeSyntheticSafeTensors(file, syntheticTensors(), LumoraInference::kFluxVAEFileBytes);
    }
    return file;
  }();
  return path;
}

inline const LumoraInference::FluxKlein4BVAESource& source() {
  static auto* shared = new LumoraInference::FluxKlein4BVAESource(syntheticWeights());
  return *shared;
}

inline std::shared_ptr<const LumoraInference::FluxKlein4BVAEOperators> operators() {
  static auto* shared = new std::shared_ptr<const LumoraInference::FluxKlein4BVAEOperators>(
      std::make_shared<const LumoraInference::FluxKlein4BVAEOperators>(source(), TestSupport::gpuDevice()));
  return *shared;
}

// A weight of the synthetic file as BF16 words.
inline std::vector<uint16_t> weight(const std::string& name) {
  auto bytes = source().archive().data(name);
  std::vector<uint16_t> values(bytes.size() / 2);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

inline std::vector<uint16_t> readWords(const mtl::Buffer& buffer, size_t count) {
  std::vector<uint16_t> values(count);
  std::memcpy(values.data(), buffer.contents(), count * 2);
  return values;
}

inline std::shared_ptr<mtl::Buffer> bufferOf(std::span<const uint16_t> values) {
  return TestSupport::gpuDevice()->makeBuffer(values.data(), values.size() * 2);
}

// The error message `body` throws as the engine's error, or "" when it throws nothing.
template <class Body>
std::string reasonOf(Body&& body) {
  try {
    body();
  } catch (const LumoraCore::Error& error) {
    return error.what();
  }
  return "";
}

}  // namespace VAETesting
