#pragma once
// The plain values that cross the text encoder's interface: its outputs and its metrics. The
// GPU buffers they hold are shared references.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace mtl {
class Buffer;
}

namespace LumoraInference {

// tokenCount rows of hiddenSize BF16 values, row-major.
struct LumoraTextEncoding {
  std::int64_t tokenCount = 0;
  std::int64_t hiddenSize = 0;
  std::shared_ptr<mtl::Buffer> buffer;
  std::int64_t byteCount() const { return tokenCount * hiddenSize * 2; }
  bool operator==(const LumoraTextEncoding&) const = default;
};

// Every captured layer's hidden states (BF16), the pass's ordinary encoding and the inputs of
// named projections recorded during the pass.
struct LumoraTextActivationCapture {
  std::int64_t tokenCount = 0;
  std::int64_t hiddenSize = 0;
  std::int64_t layerCount = 0;
  std::shared_ptr<mtl::Buffer> captureBuffer;
  LumoraTextEncoding encoding;
  std::map<std::string, std::shared_ptr<mtl::Buffer>> projectionInputs;
  std::int64_t byteCount() const { return layerCount * tokenCount * hiddenSize * 2; }
  bool operator==(const LumoraTextActivationCapture&) const = default;
};

struct LumoraTextPassMetrics {
  double wallSeconds = 0;
  double gpuSeconds = 0;
  std::int64_t operationCount = 0;
  std::int64_t commandBufferCount = 0;
  bool operator==(const LumoraTextPassMetrics&) const = default;
};

// The metrics of one committed pass; the first four fields form the pass metrics.
struct LumoraTextRunMetrics {
  double wallSeconds = 0;
  double gpuSeconds = 0;  // never negative
  std::int64_t operationCount = 0;
  std::int64_t commandBufferCount = 0;
  std::int64_t argumentTableCount = 0;
  std::int64_t uniqueBufferCount = 0;
  std::int64_t argumentTableCacheHits = 0;
  bool residencyCacheHit = false;

  LumoraTextPassMetrics passMetrics() const { return {wallSeconds, gpuSeconds, operationCount, commandBufferCount}; }
  bool operator==(const LumoraTextRunMetrics&) const = default;
};

}  // namespace LumoraInference
