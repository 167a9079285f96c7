#pragma once
// The rotated keys and the values of every decoder layer for the tokens already processed, so
// that a later pass computes only its new tokens and attends over the kept ones. The cache owns
// memory and a fill count; the encoder pass writes the rows and advances the count after its
// commit. One task uses a cache at a time (its owner serialises the passes).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mtl {
class Buffer;
class Device;
}  // namespace mtl
namespace LumoraMetal {
class Metal4Runtime;
}

namespace LumoraInference {

class LumoraTextKVCache {
 public:
  // Allocates, layer by layer from 0, a key and then a value buffer of keyValueWidth x
  // maxTokens BF16 values (labels "text.kv.key.layer<i>" / "text.kv.value.layer<i>"). Throws
  // LumoraInferenceBufferError::allocationFailed(bytes, label) for a refused buffer. A negative
  // count or a byte size that overflows stops the program.
  LumoraTextKVCache(const std::shared_ptr<mtl::Device>& device, std::int64_t layerCount, std::int64_t keyValueWidth,
                    std::int64_t maxTokens);

  std::int64_t maxTokens() const { return maxTokens_; }
  std::int64_t layerCount() const { return layerCount_; }
  std::int64_t keyValueWidth() const { return keyValueWidth_; }
  std::int64_t currentTokenCount() const { return currentTokenCount_; }
  const std::vector<std::shared_ptr<mtl::Buffer>>& keyBuffers() const { return keyBuffers_; }
  const std::vector<std::shared_ptr<mtl::Buffer>>& valueBuffers() const { return valueBuffers_; }

  // Adds n stored rows (the pass calls it after its commit); leaving 0...maxTokens stops the program.
  void advance(std::int64_t n);
  // Rewinds the count to 0; the memory keeps its contents.
  void reset() { currentTokenCount_ = 0; }
  // Lowers the count to n when it is larger; n outside 0...maxTokens stops the program.
  void truncate(std::int64_t n);
  // Keys and values together: 4 x layers x maxTokens x width.
  std::int64_t allocatedBytes() const;

  // A new cache on the runtime's device holding the same rows, with room for the larger of
  // `maxTokens` (absent: this cache's) and the filled rows: a copy never loses rows. Throws as
  // the constructor.
  std::shared_ptr<LumoraTextKVCache> copy(const std::shared_ptr<LumoraMetal::Metal4Runtime>& runtime,
                                          std::optional<std::int64_t> maxTokens = std::nullopt) const;

  // Test hook: the device refuses the buffer of this label.
  static void setRefusedLabelForTesting(std::optional<std::string> label);

 private:
  std::int64_t maxTokens_;
  std::int64_t layerCount_;
  std::int64_t keyValueWidth_;
  std::int64_t currentTokenCount_ = 0;
  std::vector<std::shared_ptr<mtl::Buffer>> keyBuffers_;
  std::vector<std::shared_ptr<mtl::Buffer>> valueBuffers_;
};

}  // namespace LumoraInference
