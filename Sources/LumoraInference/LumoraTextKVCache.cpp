#include "LumoraInference/LumoraTextKVCache.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "LumoraInference/LumoraInferenceBufferError.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraInference {

namespace {

std::mutex refusalLock;
std::optional<std::string>& refusedLabel() {
  static std::optional<std::string> label;
  return label;
}

std::shared_ptr<mtl::Buffer> cacheBuffer(const std::shared_ptr<mtl::Device>& device, std::int64_t bytes,
                                         const std::string& label) {
  {
    std::lock_guard guard(refusalLock);
    if (refusedLabel() == label) throw LumoraInferenceBufferError::allocationFailed(bytes, label);
  }
  std::shared_ptr<mtl::Buffer> buffer;
  try {
    buffer = device->makeBuffer(static_cast<std::uint64_t>(bytes));
  } catch (const mtl::Error&) {
    throw LumoraInferenceBufferError::allocationFailed(bytes, label);
  }
  buffer->setLabel(label);
  return buffer;
}

}  // namespace

void LumoraTextKVCache::setRefusedLabelForTesting(std::optional<std::string> label) {
  std::lock_guard guard(refusalLock);
  refusedLabel() = std::move(label);
}

LumoraTextKVCache::LumoraTextKVCache(const std::shared_ptr<mtl::Device>& device, std::int64_t layerCount,
                                     std::int64_t keyValueWidth, std::int64_t maxTokens)
    : maxTokens_(maxTokens), layerCount_(layerCount), keyValueWidth_(keyValueWidth) {
  textPrecondition(layerCount >= 0 && keyValueWidth >= 0 && maxTokens >= 0,
                   "key-value cache counts are not negative");
  constexpr auto limit = std::numeric_limits<std::int64_t>::max();
  textPrecondition(keyValueWidth == 0 || maxTokens <= limit / 8 / keyValueWidth,
                   "key-value cache byte size fits 64 bits");
  textPrecondition(layerCount == 0 || keyValueWidth * maxTokens * 4 <= limit / layerCount,
                   "key-value cache byte size fits 64 bits");
  const std::int64_t bytes = keyValueWidth * maxTokens * 2;
  keyBuffers_.reserve(static_cast<std::size_t>(layerCount));
  valueBuffers_.reserve(static_cast<std::size_t>(layerCount));
  for (std::int64_t layer = 0; layer < layerCount; ++layer) {
    const std::string index = std::to_string(layer);
    // An empty cache still gets one-byte buffers so every layer has a buffer to bind.
    keyBuffers_.push_back(cacheBuffer(device, std::max<std::int64_t>(bytes, 1), "text.kv.key.layer" + index));
    valueBuffers_.push_back(cacheBuffer(device, std::max<std::int64_t>(bytes, 1), "text.kv.value.layer" + index));
  }
}

void LumoraTextKVCache::advance(std::int64_t n) {
  textPrecondition(n >= 0 && n <= maxTokens_ - currentTokenCount_, "key-value cache advances within its capacity");
  currentTokenCount_ += n;
}

void LumoraTextKVCache::truncate(std::int64_t n) {
  textPrecondition(n >= 0 && n <= maxTokens_, "key-value cache truncates within 0...maxTokens");
  currentTokenCount_ = std::min(currentTokenCount_, n);
}

std::int64_t LumoraTextKVCache::allocatedBytes() const { return 4 * layerCount_ * maxTokens_ * keyValueWidth_; }

std::shared_ptr<LumoraTextKVCache> LumoraTextKVCache::copy(const std::shared_ptr<LumoraMetal::Metal4Runtime>& runtime,
                                                           std::optional<std::int64_t> maxTokens) const {
  const std::int64_t capacity = std::max(maxTokens.value_or(maxTokens_), currentTokenCount_);
  auto copied = std::make_shared<LumoraTextKVCache>(runtime->device(), layerCount_, keyValueWidth_, capacity);
  copied->currentTokenCount_ = currentTokenCount_;
  if (currentTokenCount_ < 1) return copied;
  // The buffers are shared storage and every pass has finished on the GPU before it returns, so
  // the filled rows are copied directly; the layer has no blit encoder to hand the copy to.
  const auto bytes = static_cast<std::size_t>(keyValueWidth_ * currentTokenCount_ * 2);
  for (std::size_t layer = 0; layer < keyBuffers_.size(); ++layer) {
    std::memcpy(copied->keyBuffers_[layer]->contents(), keyBuffers_[layer]->contents(), bytes);
    std::memcpy(copied->valueBuffers_[layer]->contents(), valueBuffers_[layer]->contents(), bytes);
  }
  return copied;
}

}  // namespace LumoraInference
