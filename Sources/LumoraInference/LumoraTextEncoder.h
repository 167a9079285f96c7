#pragma once
// One loaded text model on one GPU: the runtime, the compiled kernel library, the weight archive
// mapped onto the device, the model's shape, the execution flags and the caches of reusable
// buffers and resolved weights. The object builds dispatch operations and buffers for a pass;
// its owner runs one pass at a time. `decodeScratchLock` guards every cache and is held only
// around dictionary reads and writes (and the creation of a tensor view), never across a GPU
// wait or an archive lookup.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "LumoraInference/LumoraTextExecutionFlags.h"
#include "LumoraInference/LumoraSelectiveHeadPlan.h"
#include "LumoraInference/LumoraTextExecutionProfile.h"
#include "LumoraInference/LumoraTextParameterRecords.h"
#include "LumoraInference/LumoraTextPreparedInputs.h"
#include "LumoraInference/LumoraTextRecords.h"
#include "LumoraInference/LumoraTextSamplingConfiguration.h"
#include "LumoraMetal/LumoraMetalWeightArchive.h"
#include "LumoraMetal/Metal4DispatchOperation.h"
#include "Platform/Metal/Attention.h"
#include "Platform/Metal/MatrixMultiplication.h"

namespace mtl {
class Buffer;
class Tensor;
}  // namespace mtl
namespace LumoraMetal {
class Metal4KernelLibrary;
class Metal4Runtime;
}  // namespace LumoraMetal

namespace LumoraInference {

class LumoraTextKVCache;

// What one pass asks for besides its tokens (the run's named arguments; the defaults are those
// of a plain encoding pass).
struct LumoraTextRunRequest {
  std::optional<std::vector<std::int64_t>> attentionMask;  // absent: all ones
  std::optional<std::vector<std::int64_t>> positionIDs;    // absent: consecutive after the cache
  bool selectNextToken = false;
  bool captureActivations = false;
  std::shared_ptr<LumoraTextKVCache> kvCache;  // appended to and advanced by the pass
  float repetitionPenalty = 1.0f;
  std::vector<std::int64_t> recentTokenIDs;  // used as a set
  std::optional<LumoraTextSamplingConfiguration> sampling;  // absent: greedy
  std::optional<std::int64_t> layerLimit;                   // absent: every layer
};

// The pass's result: the encoding, the selected token id, or the activation capture.
using LumoraTextRunResult = std::variant<LumoraTextEncoding, std::int64_t, LumoraTextActivationCapture>;

class LumoraTextEncoder {
 public:
  using ExecutionFlags = LumoraTextExecutionFlags;
  using RunMetrics = LumoraTextRunMetrics;
  using BufferMap = std::map<std::string, std::shared_ptr<mtl::Buffer>>;
  using RunRequest = LumoraTextRunRequest;
  using RunResult = LumoraTextRunResult;

  // A tensor view's identity: the buffer object (not its contents), dimensions and strides.
  struct NativeTensorViewKey {
    std::uint64_t buffer = 0;
    std::vector<std::int64_t> dimensions;
    std::vector<std::int64_t> strides;
    bool operator==(const NativeTensorViewKey&) const = default;
  };
  struct NativeTensorViewKeyHash {
    std::size_t operator()(const NativeTensorViewKey& key) const;
  };

  // The token ceiling the standard-lane conditioner and the prompt refiner give their encoders.
  static constexpr std::int64_t kStandardMaximumTokenCount = 2048;
  // The cached causal attention scores at most this many keys.
  static constexpr std::int64_t kMaximumAttentionKeyCount = 8192;
  // The largest head dimension the attention kernels accept, and the ones cached attention takes.
  static constexpr std::int64_t kMaximumHeadDimension = 128;
  static constexpr std::int64_t kMaximumCachedHeadDimension = 128;
  static constexpr std::int64_t kCachedAttentionHeadDimensions[] = {64, 128};

  // Stores the arguments; without `flags` they are read from the process environment.
  // `maximumTokenCount` below 1 stops the program.
  LumoraTextEncoder(std::shared_ptr<LumoraMetal::Metal4Runtime> runtime,
                    std::shared_ptr<LumoraMetal::Metal4KernelLibrary> kernels,
                    std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive> weights, LumoraTextExecutionProfile profile,
                    std::string tensorRoot, std::string embeddingTensorName, std::string finalNormTensorName,
                    float ropeTheta, std::int64_t maximumTokenCount, std::optional<ExecutionFlags> flags,
                    bool referenceBF16Arithmetic, bool goodHighImageEagerAttention);
  LumoraTextEncoder(const LumoraTextEncoder&) = delete;
  LumoraTextEncoder& operator=(const LumoraTextEncoder&) = delete;

  // ---- Scratch and constant buffers -----------------------------------------------------------

  // A buffer of at least `byteCount` bytes labelled `label` (contents not initialised). With
  // `reuse` it is kept in the scratch dictionary under `key` and handed back while large enough.
  // Throws LumoraInferenceBufferError::allocationFailed(byteCount, label).
  std::shared_ptr<mtl::Buffer> scratchBuffer(const std::string& key, std::int64_t byteCount, const std::string& label,
                                             bool reuse);
  // A buffer whose first 4 x count bytes hold `words` (little-endian). With `reuse` a kept buffer
  // under `key` that is large enough is rewritten in place. Throws as scratchBuffer.
  std::shared_ptr<mtl::Buffer> constantBuffer(const std::string& key, std::span<const std::uint32_t> words,
                                              const std::string& label, bool reuse);
  std::shared_ptr<mtl::Buffer> constantBuffer(const std::string& key, std::span<const float> words,
                                              const std::string& label, bool reuse);

  // ---- Parameter records ----------------------------------------------------------------------

  // A buffer holding `record`'s bytes, labelled `label`: fresh without `reuse`; with `reuse` the
  // buffer kept under the label in the parameter dictionary (replaced when smaller than the
  // record) is rewritten in place. Throws LumoraInferenceBufferError::allocationFailed(size,
  // label); a failure leaves the dictionary as it was.
  template <LumoraTextParameterRecord R>
  std::shared_ptr<mtl::Buffer> parametersBuffer(const std::string& label, const R& record, bool reuse) {
    auto bytes = recordBytes(record);
    if (!reuse) return freshBuffer(bytes, label);
    std::unique_lock held(decodeScratchLock_);
    return cachedParametersBuffer(label, bytes, held);
  }
  // The cached form, for callers that already hold decodeScratchLock() through `held`.
  template <LumoraTextParameterRecord R>
  std::shared_ptr<mtl::Buffer> parametersBuffer(const std::string& label, const R& record,
                                                const std::unique_lock<std::mutex>& held) {
    auto bytes = recordBytes(record);
    return cachedParametersBuffer(label, bytes, held);
  }
  // An array of records, or of 32-bit words (index lists), in a fresh buffer.
  template <LumoraTextParameterRecord R>
  std::shared_ptr<mtl::Buffer> parametersBuffer(const std::string& label, std::span<const R> records) {
    std::vector<std::uint8_t> bytes;
    for (const auto& record : records) {
      auto one = recordBytes(record);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return freshBuffer(bytes, label);
  }
  std::shared_ptr<mtl::Buffer> parametersBuffer(const std::string& label, std::span<const std::uint32_t> words);

  // ---- Token input ------------------------------------------------------------------------------

  // Checks a pass's tokens, mask and positions against the model and the token ceiling and
  // turns them into 32-bit words. Throws LumoraTextEncoderError (first failing check).
  LumoraTextPreparedInputs preparedInputs(std::span<const std::int64_t> tokenIDs,
                                          const std::optional<std::vector<std::int64_t>>& attentionMask,
                                          const std::optional<std::vector<std::int64_t>>& positionIDs,
                                          std::int64_t positionOffset) const;

  // ---- Weights -----------------------------------------------------------------------------------

  // The checkpoint's text-model root component, kept masked in the program.
  static std::string textRoot();
  // The archive names tried for `name`, in order (candidates, each with its seven variants).
  std::vector<std::string> weightNameCandidates(const std::string& name) const;
  // The first candidate the archive holds; throws incompatibleWeight(name) when none. Archive
  // failures other than an unknown name propagate.
  LumoraMetal::LumoraMetalWeight resolvedWeight(const std::string& name);
  // The buffer of an unquantised weight; a quantised one throws incompatibleWeight(name).
  std::shared_ptr<mtl::Buffer> rawWeightBuffer(const std::string& name);
  // A BF16 tensor view over `buffer` at offset 0 (dimensions and strides innermost first), one
  // per key. The runtime's error propagates and nothing is cached then.
  std::shared_ptr<mtl::Tensor> nativeTensorView(const std::shared_ptr<mtl::Buffer>& buffer,
                                                const std::vector<std::int64_t>& dimensions,
                                                const std::vector<std::int64_t>& strides);

  // ---- Dispatch builders -------------------------------------------------------------------------

  // `function` over `count` elements: 256-thread threadgroups, buffers bound in order at offset 0.
  LumoraMetal::Metal4DispatchOperation elementwiseOperation(const std::string& function,
                                                            const std::vector<std::shared_ptr<mtl::Buffer>>& buffers,
                                                            std::int64_t count);
  // The token-embedding lookup of `rows` tokens into `columns`-wide BF16 rows, chosen by the
  // weight's storage; another storage throws incompatibleWeight(the weight's name).
  LumoraMetal::Metal4DispatchOperation embeddingLookupOperation(const std::shared_ptr<mtl::Buffer>& tokens,
                                                                const LumoraMetal::LumoraMetalWeight& weight,
                                                                const std::shared_ptr<mtl::Buffer>& output,
                                                                const std::shared_ptr<mtl::Buffer>& parameters,
                                                                std::int64_t rows, std::int64_t columns);
  // Copies a rows x columns BF16 block from `source` into `destination` (same row stride).
  LumoraMetal::Metal4DispatchOperation captureOperation(const std::shared_ptr<mtl::Buffer>& source,
                                                        const std::shared_ptr<mtl::Buffer>& destination,
                                                        std::int64_t rows, std::int64_t columns,
                                                        const std::string& label);
  // The buffers that receive every projection input of the selected layers, by key.
  BufferMap projectionInputCaptureBuffers(std::int64_t rows, std::int64_t hidden, std::int64_t attentionWidth,
                                          std::int64_t intermediate);
  // [from x stride, ..., (to - 1) x stride].
  static std::vector<std::int64_t> offsets(std::int64_t from, std::int64_t to, std::int64_t stride);

  // ---- Projections -------------------------------------------------------------------------------

  // rows x inner BF16 input (offset 0) times `weight` into rows x columns BF16 output, by the
  // weight's storage. `barrier` is the first dispatch's barrierBefore.
  std::vector<LumoraMetal::Metal4DispatchOperation> projectionOperations(
      const std::shared_ptr<mtl::Buffer>& input, const LumoraMetal::LumoraMetalWeight& weight,
      const std::shared_ptr<mtl::Buffer>& output, std::int64_t rows, std::int64_t columns, std::int64_t inner,
      bool barrier);
  // The single dispatch of a raw or group-quantised weight; the input is bound at `inputOffset`.
  LumoraMetal::Metal4DispatchOperation linearOperation(const std::shared_ptr<mtl::Buffer>& input,
                                                       std::int64_t inputOffset,
                                                       const LumoraMetal::LumoraMetalWeight& weight,
                                                       const std::shared_ptr<mtl::Buffer>& output, std::int64_t rows,
                                                       std::int64_t columns, std::int64_t inner, bool barrierBefore);
  // Where the dense BF16 projections (raw weights) run. `automatic`: on a device that runs native
  // kernels, as the GPU layer's oneDNN product with the weight packed once per weight buffer;
  // elsewhere as this encoder's OpenCL kernels. `kernel` keeps the kernels everywhere and
  // `native` asks for the product (refused by the layer on a device without native kernels).
  void setDenseProjectionImplementation(mtl::PrimitiveImplementation implementation);
  // Where attention (over the new tokens and over the cache) runs. `automatic`: on a device that
  // runs native kernels, as the GPU layer's oneDNN attention primitive, every decode form
  // included; elsewhere as this encoder's OpenCL kernels, the decode form chosen by the flags.
  // `kernel` keeps the kernels everywhere; `native` asks for the primitive (refused by the layer
  // on a device without native kernels).
  void setAttentionImplementation(mtl::PrimitiveImplementation implementation);
  // The 8 x 8 tile-block order of the quantised linear kernels: at least 1793 rows and 225 columns.
  static bool usesWideTiles(std::int64_t rows, std::int64_t columns) { return columns >= 225 && rows >= 1793; }

  // ---- The pass --------------------------------------------------------------------------------

  // One forward pass over `tokenIDs`, committed as one command buffer: `token` when
  // `selectNextToken` is set, `capture` when `captureActivations` is set, `encoding` otherwise.
  // With a cache the pass starts at its count and advances it by the token count after the
  // commit; a failed pass leaves it as it was. Throws the input checks' LumoraTextEncoderError,
  // buffer, weight and kernel errors.
  RunResult run(std::span<const std::int64_t> tokenIDs, const RunRequest& request = {});

  LumoraTextEncoding encode(std::span<const std::int64_t> tokenIDs,
                            const std::optional<std::vector<std::int64_t>>& attentionMask = std::nullopt,
                            const std::optional<std::vector<std::int64_t>>& positionIDs = std::nullopt);
  LumoraTextEncoding encode(std::span<const std::int64_t> tokenIDs, const std::shared_ptr<LumoraTextKVCache>& kvCache,
                            const std::optional<std::vector<std::int64_t>>& attentionMask = std::nullopt,
                            const std::optional<std::vector<std::int64_t>>& positionIDs = std::nullopt);
  LumoraTextActivationCapture captureActivations(
      std::span<const std::int64_t> tokenIDs,
      const std::optional<std::vector<std::int64_t>>& attentionMask = std::nullopt,
      const std::optional<std::vector<std::int64_t>>& positionIDs = std::nullopt);
  // Runs every layer over the tokens with the cache and returns the selected next token.
  std::int64_t nextToken(std::span<const std::int64_t> tokenIDs, const std::shared_ptr<LumoraTextKVCache>& kvCache,
                         const std::vector<std::int64_t>& recentTokenIDs,
                         const std::optional<LumoraTextSamplingConfiguration>& sampling, float repetitionPenalty);

  // A cache for this model: its layers, key-value heads x head dimension per row.
  std::shared_ptr<LumoraTextKVCache> makeKVCache(std::int64_t maxTokens) const;

  // ---- Pass steps (each appends or returns the dispatches of one step) ---------------------------

  // Query/key head norms, rotary positions, the cache write and the attention of one layer, from
  // the projection outputs into `attentionOutput`. Throws unsupportedHeadDimension (head
  // dimension other than 128) and tokenSequenceTooLong (the cache would overflow) before
  // returning any dispatch.
  std::vector<LumoraMetal::Metal4DispatchOperation> attentionOperations(
      std::int64_t layer, const std::string& prefix, std::int64_t tokenCount, std::int64_t pastCount, bool reuse,
      std::int64_t queryWidth, std::int64_t keyValueWidth, const std::shared_ptr<mtl::Buffer>& query,
      const std::shared_ptr<mtl::Buffer>& key, const std::shared_ptr<mtl::Buffer>& value,
      const std::shared_ptr<mtl::Buffer>& attentionOutput, const std::shared_ptr<mtl::Buffer>& keyMask,
      const std::shared_ptr<mtl::Buffer>& positions, const std::shared_ptr<mtl::Buffer>& epsilon,
      const std::shared_ptr<mtl::Buffer>& theta, const std::shared_ptr<LumoraTextKVCache>& kvCache);
  // The attention of `rows` new query rows over every key the cache holds for `layer` (the new
  // rows included). Throws unsupportedHeadDimension and attentionKeyCountTooLong (over 8192 keys).
  std::vector<LumoraMetal::Metal4DispatchOperation> cachedAttentionOperations(
      const std::shared_ptr<mtl::Buffer>& query, const std::shared_ptr<mtl::Buffer>& output, std::int64_t layer,
      std::int64_t rows, std::int64_t position, const LumoraTextKVCache& cache);
  // streamOut = streamIn + projected and normalized = RMS(streamOut) x normWeight, as an add and
  // a norm or as one fused dispatch.
  std::vector<LumoraMetal::Metal4DispatchOperation> tailOperations(
      const std::shared_ptr<mtl::Buffer>& projected, const std::shared_ptr<mtl::Buffer>& streamIn,
      const std::shared_ptr<mtl::Buffer>& normWeight, const std::shared_ptr<mtl::Buffer>& streamOut,
      const std::shared_ptr<mtl::Buffer>& normalized, const std::shared_ptr<mtl::Buffer>& normParameters,
      const std::shared_ptr<mtl::Buffer>& elementCount, const std::shared_ptr<mtl::Buffer>& epsilon,
      std::int64_t rows, std::int64_t columns);
  // RMS norm of `rows` rows of `columns` (record and epsilon buffers given), eight rows per threadgroup.
  LumoraMetal::Metal4DispatchOperation rmsNormOperation(const std::shared_ptr<mtl::Buffer>& input,
                                                        const std::shared_ptr<mtl::Buffer>& weight,
                                                        const std::shared_ptr<mtl::Buffer>& output,
                                                        const std::shared_ptr<mtl::Buffer>& parameters,
                                                        const std::shared_ptr<mtl::Buffer>& epsilon, std::int64_t rows);

  // The selective head's plan for a raw BF16 head of rows x columns (columns a multiple of 64),
  // built and quantised on the device once and kept under "glintra.selective-head.plan". Throws
  // incompatibleWeight for another head, buffer and commit errors.
  std::shared_ptr<LumoraSelectiveHeadPlan> selectiveHeadPlan(const LumoraMetal::LumoraMetalWeight& weight,
                                                             std::int64_t rows, std::int64_t columns);
  // The four dispatches of one selection over the row of `hidden` at byte `offset`.
  std::vector<LumoraMetal::Metal4DispatchOperation> selectiveHeadOperations(const std::shared_ptr<mtl::Buffer>& hidden,
                                                                            std::int64_t offset,
                                                                            const LumoraMetal::LumoraMetalWeight& weight,
                                                                            const LumoraSelectiveHeadPlan& plan);

  // ---- Token selection ---------------------------------------------------------------------------

  // The next token from `count` BF16 logits in a shared-storage buffer: the repetition penalty,
  // then the first maximum (greedy) or a seeded draw from the top-k / top-p candidates.
  std::int64_t selectToken(const std::shared_ptr<mtl::Buffer>& logits, std::int64_t count,
                           const std::vector<std::int64_t>& recentTokenIDs,
                           const std::optional<LumoraTextSamplingConfiguration>& sampling,
                           float repetitionPenalty) const;
  // The same choice over BF16 bit patterns, without the probes.
  static std::int64_t selectToken(std::span<const std::uint16_t> logits, const std::vector<std::int64_t>& recentTokenIDs,
                                  const std::optional<LumoraTextSamplingConfiguration>& sampling,
                                  float repetitionPenalty);

  // ---- State -------------------------------------------------------------------------------------

  ExecutionFlags flags() const;
  // Parses new flags and drops the caches that depend on them.
  void reloadFlags(const ExecutionFlags::Environment& environment);
  // Empties the resolved weights and the scratch and parameter dictionaries, then asks the archive
  // to drop its resident buffers; tensor views stay.
  void releaseCaches();
  // "NativeText layers=L hidden=H heads=Q/KV".
  std::string description() const;

  const LumoraTextExecutionProfile& profile() const { return profile_; }
  std::int64_t maximumTokenCount() const { return maximumTokenCount_; }
  const std::string& tensorRoot() const { return tensorRoot_; }
  const std::string& embeddingTensorName() const { return embeddingTensorName_; }
  const std::string& finalNormTensorName() const { return finalNormTensorName_; }
  float ropeTheta() const { return ropeTheta_; }
  bool referenceBF16Arithmetic() const { return referenceBF16Arithmetic_; }
  bool goodHighImageEagerAttention() const { return goodHighImageEagerAttention_; }
  const std::shared_ptr<LumoraMetal::Metal4Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<LumoraMetal::Metal4KernelLibrary>& kernels() const { return kernels_; }
  const std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive>& weights() const { return weights_; }
  std::optional<RunMetrics> lastRunMetrics() const;
  std::optional<LumoraTextPassMetrics> lastPassMetrics() const;
  void setLastRunMetrics(std::optional<RunMetrics> metrics);

  std::mutex& decodeScratchLock() const { return decodeScratchLock_; }
  // Inspection of the dictionaries (under the lock).
  std::shared_ptr<mtl::Buffer> keptScratchBuffer(const std::string& key) const;
  std::shared_ptr<mtl::Buffer> keptParametersBuffer(const std::string& label) const;
  std::size_t keptScratchCount() const;
  std::size_t keptParametersCount() const;
  std::size_t keptTensorViewCount() const;

  // Test hook: when set and returning true, the buffer of that size and label is refused as if
  // the device had no room.
  void setAllocationRefusalForTesting(std::function<bool(std::int64_t, const std::string&)> refuse);

 private:
  std::shared_ptr<mtl::Buffer> allocate(std::int64_t byteCount, const std::string& label);
  std::shared_ptr<mtl::Buffer> freshBuffer(std::span<const std::uint8_t> bytes, const std::string& label);
  std::shared_ptr<mtl::Buffer> cachedParametersBuffer(const std::string& label, std::span<const std::uint8_t> bytes,
                                                      const std::unique_lock<std::mutex>& held);
  std::shared_ptr<mtl::Buffer> constantWords(const std::string& key, std::span<const std::uint8_t> bytes,
                                             const std::string& label, bool reuse);
  std::shared_ptr<mtl::ComputePipelineState> pipeline(const std::string& function, std::int64_t width,
                                                      std::int64_t height);
  // The dense BF16 product on this device, or null when the kernels serve the dense projections.
  std::shared_ptr<mtl::MatrixMultiplication> denseProduct();
  // The attention primitive on this device (with or without a key mask), or null when the
  // kernels serve attention.
  std::shared_ptr<mtl::Attention> attentionPrimitive(bool keyMask);

  std::shared_ptr<LumoraMetal::Metal4Runtime> runtime_;
  std::shared_ptr<LumoraMetal::Metal4KernelLibrary> kernels_;
  std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive> weights_;
  LumoraTextExecutionProfile profile_;
  std::string tensorRoot_;
  std::string embeddingTensorName_;
  std::string finalNormTensorName_;
  float ropeTheta_;
  bool referenceBF16Arithmetic_;
  bool goodHighImageEagerAttention_;
  std::int64_t maximumTokenCount_;

  mutable std::mutex decodeScratchLock_;
  ExecutionFlags flags_;
  std::optional<RunMetrics> lastRunMetrics_;
  BufferMap decodeScratch_;
  BufferMap decodeParameters_;
  std::map<std::string, std::shared_ptr<LumoraSelectiveHeadPlan>> selectiveHeadPlans_;
  std::unordered_map<NativeTensorViewKey, std::shared_ptr<mtl::Tensor>, NativeTensorViewKeyHash> nativeTensorViews_;
  std::map<std::string, LumoraMetal::LumoraMetalWeight> resolvedWeights_;
  BufferMap resolvedRawWeights_;
  std::function<bool(std::int64_t, const std::string&)> refuseAllocation_;
  std::mutex denseProductLock_;
  mtl::PrimitiveImplementation denseImplementation_ = mtl::PrimitiveImplementation::automatic;
  std::shared_ptr<mtl::MatrixMultiplication> denseProduct_;
  mtl::PrimitiveImplementation attentionImplementation_ = mtl::PrimitiveImplementation::automatic;
  std::shared_ptr<mtl::Attention> maskedAttention_;
  std::shared_ptr<mtl::Attention> unmaskedAttention_;
};

}  // namespace LumoraInference
