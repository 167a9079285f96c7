#include "LumoraInference/LumoraTextEncoder.h"

#include <cstring>

#include "LumoraInference/LumoraInferenceBufferError.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraInference {

std::size_t LumoraTextEncoder::NativeTensorViewKeyHash::operator()(const NativeTensorViewKey& key) const {
  std::size_t hash = std::hash<std::uint64_t>{}(key.buffer);
  auto mix = [&hash](std::int64_t value) {
    hash ^= std::hash<std::int64_t>{}(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
  };
  for (auto value : key.dimensions) mix(value);
  mix(-1);
  for (auto value : key.strides) mix(value);
  return hash;
}

LumoraTextEncoder::LumoraTextEncoder(std::shared_ptr<LumoraMetal::Metal4Runtime> runtime,
                                     std::shared_ptr<LumoraMetal::Metal4KernelLibrary> kernels,
                                     std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive> weights,
                                     LumoraTextExecutionProfile profile, std::string tensorRoot,
                                     std::string embeddingTensorName, std::string finalNormTensorName, float ropeTheta,
                                     std::int64_t maximumTokenCount, std::optional<ExecutionFlags> flags,
                                     bool referenceBF16Arithmetic, bool goodHighImageEagerAttention)
    : runtime_(std::move(runtime)),
      kernels_(std::move(kernels)),
      weights_(std::move(weights)),
      profile_(std::move(profile)),
      tensorRoot_(std::move(tensorRoot)),
      embeddingTensorName_(std::move(embeddingTensorName)),
      finalNormTensorName_(std::move(finalNormTensorName)),
      ropeTheta_(ropeTheta),
      referenceBF16Arithmetic_(referenceBF16Arithmetic),
      goodHighImageEagerAttention_(goodHighImageEagerAttention),
      maximumTokenCount_(maximumTokenCount),
      flags_(flags ? std::move(*flags) : ExecutionFlags(ExecutionFlags::processEnvironment())) {
  textPrecondition(maximumTokenCount_ >= 1, "a text encoder's maximum token count is at least 1");
}

// ---- Buffers ----------------------------------------------------------------------------------

void LumoraTextEncoder::setAllocationRefusalForTesting(std::function<bool(std::int64_t, const std::string&)> refuse) {
  std::lock_guard guard(decodeScratchLock_);
  refuseAllocation_ = std::move(refuse);
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::allocate(std::int64_t byteCount, const std::string& label) {
  // Called with or without the lock held; the hook is set before any pass runs.
  if (byteCount <= 0 || (refuseAllocation_ && refuseAllocation_(byteCount, label))) {
    throw LumoraInferenceBufferError::allocationFailed(byteCount, label);
  }
  std::shared_ptr<mtl::Buffer> buffer;
  try {
    buffer = runtime_->device()->makeBuffer(static_cast<std::uint64_t>(byteCount));
  } catch (const mtl::Error&) {
    throw LumoraInferenceBufferError::allocationFailed(byteCount, label);
  }
  buffer->setLabel(label);
  return buffer;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::freshBuffer(std::span<const std::uint8_t> bytes,
                                                            const std::string& label) {
  auto buffer = allocate(static_cast<std::int64_t>(bytes.size()), label);
  std::memcpy(buffer->contents(), bytes.data(), bytes.size());
  return buffer;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::scratchBuffer(const std::string& key, std::int64_t byteCount,
                                                              const std::string& label, bool reuse) {
  if (!reuse) return allocate(byteCount, label);
  std::lock_guard guard(decodeScratchLock_);
  if (auto kept = decodeScratch_.find(key);
      kept != decodeScratch_.end() && static_cast<std::int64_t>(kept->second->length()) >= byteCount) {
    return kept->second;
  }
  auto buffer = allocate(byteCount, label);
  decodeScratch_[key] = buffer;
  return buffer;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::constantWords(const std::string& key,
                                                              std::span<const std::uint8_t> bytes,
                                                              const std::string& label, bool reuse) {
  if (!reuse) return freshBuffer(bytes, label);
  std::lock_guard guard(decodeScratchLock_);
  std::shared_ptr<mtl::Buffer> buffer;
  if (auto kept = decodeScratch_.find(key); kept != decodeScratch_.end() && kept->second->length() >= bytes.size()) {
    buffer = kept->second;
  } else {
    buffer = allocate(static_cast<std::int64_t>(bytes.size()), label);
    decodeScratch_[key] = buffer;
  }
  std::memcpy(buffer->contents(), bytes.data(), bytes.size());
  return buffer;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::constantBuffer(const std::string& key,
                                                               std::span<const std::uint32_t> words,
                                                               const std::string& label, bool reuse) {
  return constantWords(key, std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()), label,
                       reuse);
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::constantBuffer(const std::string& key, std::span<const float> words,
                                                               const std::string& label, bool reuse) {
  return constantWords(key, std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()), label,
                       reuse);
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::cachedParametersBuffer(const std::string& label,
                                                                       std::span<const std::uint8_t> bytes,
                                                                       const std::unique_lock<std::mutex>& held) {
  textPrecondition(held.owns_lock() && held.mutex() == &decodeScratchLock_,
                   "the cached parameter buffers need the encoder's decode scratch lock");
  std::shared_ptr<mtl::Buffer> buffer;
  if (auto kept = decodeParameters_.find(label);
      kept != decodeParameters_.end() && kept->second->length() >= bytes.size()) {
    buffer = kept->second;
  } else {
    buffer = allocate(static_cast<std::int64_t>(bytes.size()), label);
    decodeParameters_[label] = buffer;
  }
  std::memcpy(buffer->contents(), bytes.data(), bytes.size());
  return buffer;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::parametersBuffer(const std::string& label,
                                                                 std::span<const std::uint32_t> words) {
  return freshBuffer(std::span(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()), label);
}

// ---- State ------------------------------------------------------------------------------------

LumoraTextEncoder::ExecutionFlags LumoraTextEncoder::flags() const {
  std::lock_guard guard(decodeScratchLock_);
  return flags_;
}

void LumoraTextEncoder::reloadFlags(const ExecutionFlags::Environment& environment) {
  ExecutionFlags parsed(environment);
  std::lock_guard guard(decodeScratchLock_);
  flags_ = std::move(parsed);
}

void LumoraTextEncoder::releaseCaches() {
  {
    std::lock_guard guard(decodeScratchLock_);
    resolvedWeights_.clear();
    resolvedRawWeights_.clear();
    decodeScratch_.clear();
    decodeParameters_.clear();
  }
  weights_->evictResidentBuffers();
}

std::string LumoraTextEncoder::description() const {
  return "NativeText layers=" + std::to_string(profile_.layerCount) + " hidden=" + std::to_string(profile_.hiddenSize) +
         " heads=" + std::to_string(profile_.attentionHeadCount) + "/" + std::to_string(profile_.keyValueHeadCount);
}

std::optional<LumoraTextEncoder::RunMetrics> LumoraTextEncoder::lastRunMetrics() const {
  std::lock_guard guard(decodeScratchLock_);
  return lastRunMetrics_;
}

std::optional<LumoraTextPassMetrics> LumoraTextEncoder::lastPassMetrics() const {
  auto metrics = lastRunMetrics();
  if (!metrics) return std::nullopt;
  return metrics->passMetrics();
}

void LumoraTextEncoder::setLastRunMetrics(std::optional<RunMetrics> metrics) {
  std::lock_guard guard(decodeScratchLock_);
  lastRunMetrics_ = metrics;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::keptScratchBuffer(const std::string& key) const {
  std::lock_guard guard(decodeScratchLock_);
  auto kept = decodeScratch_.find(key);
  return kept == decodeScratch_.end() ? nullptr : kept->second;
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::keptParametersBuffer(const std::string& label) const {
  std::lock_guard guard(decodeScratchLock_);
  auto kept = decodeParameters_.find(label);
  return kept == decodeParameters_.end() ? nullptr : kept->second;
}

std::size_t LumoraTextEncoder::keptScratchCount() const {
  std::lock_guard guard(decodeScratchLock_);
  return decodeScratch_.size();
}

std::size_t LumoraTextEncoder::keptParametersCount() const {
  std::lock_guard guard(decodeScratchLock_);
  return decodeParameters_.size();
}

std::size_t LumoraTextEncoder::keptTensorViewCount() const {
  std::lock_guard guard(decodeScratchLock_);
  return nativeTensorViews_.size();
}

std::shared_ptr<mtl::ComputePipelineState> LumoraTextEncoder::pipeline(const std::string& function,
                                                                       std::int64_t width, std::int64_t height) {
  return kernels_->pipeline(function, width, height, width == 0 ? 0 : 1);
}

}  // namespace LumoraInference
