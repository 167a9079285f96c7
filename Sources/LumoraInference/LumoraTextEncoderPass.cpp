// The encoder pass: the forward graph over the layer block, the attention and tail steps, the
// taps and captures, the final norm and output head, the commit and the pass's result.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextKVCache.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4CommitReport.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"

namespace LumoraInference {

using LumoraMetal::LumoraMetalWeight;
using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4ResourceBinding;
using LumoraWeights::LumoraWeightStorageEncoding;

namespace {

using Buffer = std::shared_ptr<mtl::Buffer>;
using Operations = std::vector<Metal4DispatchOperation>;

std::int64_t ceilDivide(std::int64_t value, std::int64_t divisor) { return (value + divisor - 1) / divisor; }

std::vector<Metal4ResourceBinding> at0(std::initializer_list<Buffer> buffers) {
  std::vector<Metal4ResourceBinding> bindings;
  for (const auto& buffer : buffers) bindings.push_back(Metal4ResourceBinding::buffer(buffer, 0));
  return bindings;
}

// 1/sqrt(128) as the decode records carry it.
float scoreScale128() { return std::bit_cast<float>(kScoreScale128Bits); }

template <class T>
const T& expectCase(const LumoraTextRunResult& result) {
  const T* value = std::get_if<T>(&result);
  textPrecondition(value != nullptr, "the pass returns the result case it was asked for");
  return *value;
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------------

Metal4DispatchOperation LumoraTextEncoder::rmsNormOperation(const Buffer& input, const Buffer& weight,
                                                            const Buffer& output, const Buffer& parameters,
                                                            const Buffer& epsilon, std::int64_t rows) {
  const char* function = referenceBF16Arithmetic_ ? "lumora_text_rms_bf16" : "lumora_rms_norm_bf16";
  return Metal4DispatchOperation(pipeline(function, 0, 0), at0({input, weight, output, parameters, epsilon}),
                                 {ceilDivide(rows, 8), 1, 1}, {256, 1, 1}, 0, true, true);
}

std::vector<Metal4DispatchOperation> LumoraTextEncoder::tailOperations(
    const Buffer& projected, const Buffer& streamIn, const Buffer& normWeight, const Buffer& streamOut,
    const Buffer& normalized, const Buffer& normParameters, const Buffer& elementCount, const Buffer& epsilon,
    std::int64_t rows, std::int64_t columns) {
  const auto mode = flags().parsedTailMode;
  const auto* fused = std::get_if<LumoraTailMode::Fused>(&mode.value);
  Operations operations;
  if (referenceBF16Arithmetic_ || columns > 2560 || fused == nullptr) {
    operations.push_back(elementwiseOperation("lumora_add_bf16", {streamIn, projected, streamOut, elementCount},
                                              rows * columns));
    operations.push_back(rmsNormOperation(streamOut, normWeight, normalized, normParameters, epsilon, rows));
    return operations;
  }
  const LumoraTailParameters record{recordField(rows, "tail rows fit in 32 bits"),
                                    recordField(columns, "tail columns fit in 32 bits"), fused->roundSum};
  auto parameters = parametersBuffer("text.parameters.tail", record, rows == 1);
  operations.emplace_back(pipeline("lumora_tail_residual_norm_bf16", 256, 1),
                          at0({projected, streamIn, normWeight, streamOut, normalized, parameters, epsilon}),
                          mtl::Size{rows, 1, 1}, mtl::Size{256, 1, 1}, 0, true, true);
  return operations;
}

std::vector<Metal4DispatchOperation> LumoraTextEncoder::cachedAttentionOperations(const Buffer& query,
                                                                                  const Buffer& output,
                                                                                  std::int64_t layer, std::int64_t rows,
                                                                                  std::int64_t position,
                                                                                  const LumoraTextKVCache& cache) {
  const std::int64_t dimension = profile_.headDimension;
  const std::int64_t heads = profile_.attentionHeadCount, keyValueHeads = profile_.keyValueHeadCount;
  const auto index = static_cast<std::size_t>(layer);
  const auto& keys = cache.keyBuffers().at(index);
  const auto& values = cache.valueBuffers().at(index);
  const std::string suffix = ".layer" + std::to_string(layer);
  // Every form scores at most 8192 keys: the split and chunked scratch hold no more.
  auto checkKeys = [&](std::int64_t keyCount) {
    if (keyCount > kMaximumAttentionKeyCount) {
      throw LumoraTextEncoderError::attentionKeyCountTooLong(keyCount, kMaximumAttentionKeyCount);
    }
  };
  const auto f = flags();
  auto primitive = attentionPrimitive(false);
  // One decode row of width 128 on the kernels takes the first form its flag asks for.
  const bool decodeRow = rows == 1 && dimension == 128 && !primitive;
  const bool split = decodeRow && f.attentionSplit;
  const bool wide = decodeRow && !split && f.attentionWide;
  const bool chunked = decodeRow && !split && !wide && f.attentionChunk;
  Operations operations;

  if (split || chunked) {
    const std::int64_t keyCount = position + 1;
    checkKeys(keyCount);
    const std::int64_t chunkKeys = split ? 32 : 64;
    const std::int64_t chunkCount = ceilDivide(keyCount, chunkKeys);
    const LumoraCausalAttentionPartialParameters record{
        recordField(keyCount, "attention keys fit in 32 bits"),
        static_cast<std::uint32_t>(chunkKeys),
        recordField(chunkCount, "attention chunks fit in 32 bits"),
        recordField(heads, "heads fit in 32 bits"),
        recordField(keyValueHeads, "heads fit in 32 bits"),
        128,
        recordField(position, "cache position fits in 32 bits"),
        scoreScale128()};
    if (split) {
      auto scores = scratchBuffer("text.attention.scores" + suffix, heads * kMaximumAttentionKeyCount * 2,
                                  "text.attention.scores", true);
      auto parameters = parametersBuffer("text.parameters.decode-attention-split" + suffix, record, true);
      operations.emplace_back(pipeline("lumora_decode_attention_scores_bf16", 32, 1),
                              at0({query, keys, scores, parameters}), mtl::Size{chunkCount, heads, 1},
                              mtl::Size{32, 1, 1}, 0, true, true);
      operations.emplace_back(pipeline("lumora_decode_attention_pv_bf16", 32, 1),
                              at0({scores, values, output, parameters}), mtl::Size{4, heads, 1}, mtl::Size{32, 1, 1},
                              0, true, true);
    } else {
      auto partials = scratchBuffer("text.attention.partials" + suffix, heads * 128 * 130 * 4,
                                    "text.attention.partials", true);
      auto parameters = parametersBuffer("text.parameters.decode-attention-partials" + suffix, record, true);
      operations.emplace_back(pipeline("lumora_decode_attention_chunk_bf16", 32, 1),
                              at0({query, keys, values, partials, parameters}), mtl::Size{chunkCount, heads, 1},
                              mtl::Size{32, 1, 1}, 0, true, true);
      operations.emplace_back(pipeline("lumora_decode_attention_combine_bf16", 32, 1),
                              at0({partials, output, parameters}), mtl::Size{heads, 1, 1}, mtl::Size{32, 1, 1}, 0,
                              true, true);
    }
    return operations;
  }

  // The general and wide forms (and the primitive, which serves every form on native devices).
  if (dimension != 64 && dimension != 128) {
    throw LumoraTextEncoderError::unsupportedHeadDimension(dimension, kMaximumHeadDimension);
  }
  const std::int64_t keyCount = position + rows;
  checkKeys(keyCount);
  if (primitive) {
    mtl::AttentionShape shape;
    shape.queries = static_cast<std::uint64_t>(rows);
    shape.keys = static_cast<std::uint64_t>(keyCount);
    shape.heads = static_cast<std::uint64_t>(heads);
    shape.keyValueHeads = static_cast<std::uint64_t>(keyValueHeads);
    shape.headDimension = static_cast<std::uint64_t>(dimension);
    shape.scale = 1.0f / std::sqrt(static_cast<float>(dimension));
    shape.causalOffset = position;
    mtl::AttentionOperands operands{{query, 0}, {keys, 0}, {values, 0}, {output, 0}};
    operations.push_back(Metal4DispatchOperation::primitive(primitive->invocation(shape, operands), true, true));
    return operations;
  }
  const LumoraCausalAttentionParameters record{
      recordField(rows, "attention rows fit in 32 bits"),
      recordField(keyCount, "attention keys fit in 32 bits"),
      recordField(heads, "heads fit in 32 bits"),
      recordField(keyValueHeads, "heads fit in 32 bits"),
      recordField(dimension, "head dimension fits in 32 bits"),
      recordField(position, "cache position fits in 32 bits"),
      1.0f / std::sqrt(static_cast<float>(dimension)),
      1};
  auto parameters = parametersBuffer("text.parameters.causal-attention" + suffix, record, rows == 1);
  if (wide) {
    operations.emplace_back(pipeline("lumora_causal_gqa_attention_wide_bf16", 128, 1),
                            at0({query, keys, values, output, parameters}), mtl::Size{1, heads, 1},
                            mtl::Size{128, 1, 1}, 0, true, true);
    return operations;
  }
  operations.emplace_back(pipeline("lumora_causal_gqa_attention_bf16", 32, 1),
                          at0({query, keys, values, output, parameters}), mtl::Size{rows, heads, 1},
                          mtl::Size{32, 1, 1}, 0, true, true);
  return operations;
}

std::vector<Metal4DispatchOperation> LumoraTextEncoder::attentionOperations(
    std::int64_t layer, const std::string& prefix, std::int64_t tokenCount, std::int64_t pastCount, bool reuse,
    std::int64_t queryWidth, std::int64_t keyValueWidth, const Buffer& query, const Buffer& key, const Buffer& value,
    const Buffer& attentionOutput, const Buffer& keyMask, const Buffer& positions, const Buffer& epsilon,
    const Buffer& theta, const std::shared_ptr<LumoraTextKVCache>& kvCache) {
  const std::int64_t T = tokenCount, P = pastCount;
  const std::int64_t H = profile_.attentionHeadCount, KV = profile_.keyValueHeadCount, D = profile_.headDimension;
  auto queryNorm = scratchBuffer("text.query.norm", T * queryWidth * 2, "text.query.norm", reuse);
  auto keyNorm = scratchBuffer("text.key.norm", T * keyValueWidth * 2, "text.key.norm", reuse);
  auto queryRope = scratchBuffer("text.query.rope", T * queryWidth * 2, "text.query.rope", reuse);
  auto keyRope = scratchBuffer("text.key.rope", T * keyValueWidth * 2, "text.key.rope", reuse);
  auto queryHead = parametersBuffer(
      "text.parameters.query-head",
      LumoraLinearParameters{recordField(T * H, "query head rows fit in 32 bits"), recordField(D, "head"), 0, 0}, reuse);
  auto keyValueHead = parametersBuffer(
      "text.parameters.key-value-head",
      LumoraLinearParameters{recordField(T * KV, "key head rows fit in 32 bits"), recordField(D, "head"), 0, 0}, reuse);
  if (D != 128) throw LumoraTextEncoderError::unsupportedHeadDimension(D, kMaximumHeadDimension);
  const float scale = scoreScale128();
  const auto t32 = recordField(T, "tokens fit in 32 bits");
  auto ropeKeyValue = parametersBuffer(
      "text.parameters.rope.key-value",
      LumoraAttentionParameters{t32, recordField(KV, "heads"), recordField(KV, "heads"), 128, scale, 1, 1, 0}, T == 1);
  auto causalAttention = parametersBuffer(
      "text.parameters.causal-attention",
      LumoraAttentionParameters{t32, recordField(H, "heads"), recordField(KV, "heads"), 128, scale, P == 0 ? 1u : 0u,
                                1, 0},
      T == 1);
  if (kvCache && T + P > kvCache->maxTokens()) {
    throw LumoraTextEncoderError::tokenSequenceTooLong(T + P, kvCache->maxTokens());
  }
  const auto index = static_cast<std::size_t>(layer);
  auto qNormWeight = rawWeightBuffer(prefix + "self_attn.q_norm.weight");
  auto kNormWeight = rawWeightBuffer(prefix + "self_attn.k_norm.weight");
  Operations operations;

  if (reuse && T == 1 && P >= 1 && kvCache && flags().fusedDecodePrepareEnabled) {
    const LumoraDecodeQKVRopeParameters record{recordField(H, "heads"),
                                               recordField(KV, "heads"),
                                               128,
                                               recordField(KV * 128, "key-value width fits in 32 bits"),
                                               recordField(P, "cache position fits in 32 bits"),
                                               std::bit_cast<float>(kDecodeEpsilonBits),
                                               ropeTheta_,
                                               0};
    Buffer decodeRecord;
    {
      std::unique_lock held(decodeScratchLock_);
      decodeRecord = parametersBuffer("text.parameters.decode-qkv-prepare.layer" + std::to_string(layer), record, held);
    }
    operations.emplace_back(pipeline("lumora_decode_qkv_norm_rope_store_bf16", 32, 1),
                            at0({query, key, value, qNormWeight, kNormWeight, queryRope, kvCache->keyBuffers().at(index),
                                 kvCache->valueBuffers().at(index), positions, decodeRecord}),
                            mtl::Size{H, 1, 1}, mtl::Size{32, 1, 1}, 0, true, true);
    auto cached = cachedAttentionOperations(queryRope, attentionOutput, layer, T, P, *kvCache);
    operations.insert(operations.end(), cached.begin(), cached.end());
    return operations;
  }

  operations.push_back(rmsNormOperation(query, qNormWeight, queryNorm, queryHead, epsilon, T * H));
  operations.push_back(rmsNormOperation(key, kNormWeight, keyNorm, keyValueHead, epsilon, T * KV));
  const char* rope = referenceBF16Arithmetic_ ? "lumora_text_rope_bf16" : "lumora_rope_neox_positions_bf16";
  operations.emplace_back(pipeline(rope, 0, 0), at0({queryNorm, queryRope, causalAttention, theta, positions}),
                          mtl::Size{2, H, T}, mtl::Size{32, 1, 1}, 0, true, true);
  operations.emplace_back(pipeline(rope, 0, 0), at0({keyNorm, keyRope, ropeKeyValue, theta, positions}),
                          mtl::Size{2, KV, T}, mtl::Size{32, 1, 1}, 0, true, true);
  if (kvCache) {
    auto store = parametersBuffer("text.parameters.store-kv.layer" + std::to_string(layer),
                                  LumoraLinearParameters{t32, recordField(keyValueWidth, "key-value width"),
                                                         recordField(P, "cache position fits in 32 bits"), 0},
                                  reuse);
    operations.emplace_back(pipeline("lumora_store_kv_bf16", 0, 0),
                            at0({keyRope, value, kvCache->keyBuffers().at(index), kvCache->valueBuffers().at(index),
                                 store}),
                            mtl::Size{ceilDivide(keyValueWidth, 32), T, 1}, mtl::Size{32, 1, 1}, 0, true, true);
    if (P > 0) {
      auto cached = cachedAttentionOperations(queryRope, attentionOutput, layer, T, P, *kvCache);
      operations.insert(operations.end(), cached.begin(), cached.end());
      return operations;
    }
  }
  if (auto primitive = attentionPrimitive(true)) {
    // The layer's attention takes an additive f32 key mask: 0 keeps a key, -infinity removes it.
    // The mask words are the pass's own host-written constants, not results of the pass.
    std::vector<float> additive(static_cast<std::size_t>(T));
    const auto* maskWords = static_cast<const std::uint32_t*>(keyMask->contents());
    for (std::int64_t j = 0; j < T; ++j) {
      additive[static_cast<std::size_t>(j)] = maskWords[j] != 0 ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    auto additiveMask = constantBuffer("text.key-mask.additive", std::span<const float>(additive),
                                       "text.key-mask.additive", reuse);
    mtl::AttentionShape shape;
    shape.queries = static_cast<std::uint64_t>(T);
    shape.keys = static_cast<std::uint64_t>(T);
    shape.heads = static_cast<std::uint64_t>(H);
    shape.keyValueHeads = static_cast<std::uint64_t>(KV);
    shape.headDimension = static_cast<std::uint64_t>(D);
    shape.scale = scale;
    if (P == 0) shape.causalOffset = 0;
    mtl::AttentionOperands operands{{queryRope, 0}, {keyRope, 0}, {value, 0}, {attentionOutput, 0},
                                    mtl::BufferBinding{additiveMask, 0}};
    operations.push_back(Metal4DispatchOperation::primitive(primitive->invocation(shape, operands), true, true));
    return operations;
  }
  const char* attention = goodHighImageEagerAttention_ ? "lumora_text_eager_attention_bf16"
                          : referenceBF16Arithmetic_   ? "lumora_text_gqa_bf16"
                                                       : "lumora_fused_gqa_attention_bf16";
  operations.emplace_back(pipeline(attention, 32, 1),
                          at0({queryRope, keyRope, value, keyMask, attentionOutput, causalAttention}),
                          mtl::Size{ceilDivide(T, 32), H, 1}, mtl::Size{32, 1, 1}, 0, true, true);
  return operations;
}

// ---- The pass -----------------------------------------------------------------------------------------

LumoraTextRunResult LumoraTextEncoder::run(std::span<const std::int64_t> tokenIDs, const RunRequest& request) {
  using Clock = std::chrono::steady_clock;
  const std::int64_t L = profile_.layerCount;
  std::int64_t layersToRun = std::clamp<std::int64_t>(request.layerLimit.value_or(L), 1, L);
  const auto& cache = request.kvCache;
  // A pass whose only result is the taps ends with the last tap layer: the layers after it
  // change nothing the caller can see (a cache, a capture, a token or a final norm need them).
  if (!request.selectNextToken && !request.captureActivations && !cache && !profile_.finalNormalizeEncoding &&
      !profile_.tapTupleIndices.empty()) {
    layersToRun = std::min(layersToRun, profile_.tapTupleIndices.back());
  }
  const std::int64_t cachePosition = cache ? cache->currentTokenCount() : 0;
  const auto prepared = preparedInputs(tokenIDs, request.attentionMask, request.positionIDs, cachePosition);

  const std::int64_t T = prepared.tokenCount, H = profile_.hiddenSize, I = profile_.intermediateSize;
  const std::int64_t Q = profile_.attentionHeadCount * profile_.headDimension;
  const std::int64_t K = profile_.keyValueHeadCount * profile_.headDimension;
  const std::int64_t V = profile_.vocabularySize;
  const auto P = static_cast<std::int64_t>(profile_.tapTupleIndices.size());
  const bool capture = request.captureActivations;
  const bool decode = cache && T == 1;
  const bool reuse = decode && !capture;

  auto scratch = [&](const char* label, std::int64_t bytes) { return scratchBuffer(label, bytes, label, reuse); };
  auto words = [&](const char* label, std::span<const std::uint32_t> values) {
    return constantBuffer(label, values, label, reuse);
  };
  auto tokens = words("text.tokens", prepared.tokenWords);
  auto streamA = scratch("text.stream.a", 2 * T * H);
  auto streamB = scratch("text.stream.b", 2 * T * H);
  auto normalized = scratch("text.normalized", 2 * T * H);
  auto query = scratch("text.query", 2 * T * Q);
  auto key = scratch("text.key", 2 * T * K);
  auto value = scratch("text.value", 2 * T * K);
  auto attention = scratch("text.attention", 2 * T * Q);
  auto projected = scratch("text.projected", 2 * T * H);
  auto gate = scratch("text.gate", 2 * T * I);
  auto up = scratch("text.up", 2 * T * I);
  auto gated = scratch("text.gated", 2 * T * I);
  auto finalNorm = scratch("text.final-norm", 2 * T * H);
  auto taps = scratch("text.taps", 2 * T * H * P);
  auto logits = scratch("text.logits", 2 * V);
  auto keyMask = words("text.key-mask", prepared.maskWords);
  auto positions = words("text.positions", prepared.positionWords);
  const float epsilonValue[] = {1e-6f};
  const float thetaValue[] = {ropeTheta_};
  const std::uint32_t elementCountValue[] = {recordField(T * H, "element count fits in 32 bits")};
  const std::uint32_t intermediateCountValue[] = {recordField(T * I, "intermediate count fits in 32 bits")};
  auto epsilon = constantBuffer("text.epsilon", std::span<const float>(epsilonValue), "text.epsilon", reuse);
  auto theta = constantBuffer("text.theta", std::span<const float>(thetaValue), "text.theta", reuse);
  auto elementCount = words("text.element-count", elementCountValue);
  auto intermediateCount = words("text.intermediate-count", intermediateCountValue);

  Buffer captureBuffer;
  Buffer captureGeometry;
  std::vector<std::int64_t> captureOffsets;
  BufferMap projectionInputs;
  if (capture) {
    captureBuffer = allocate(2 * T * H * L, "text.capture-all-layers");
    captureGeometry = parametersBuffer(
        "text.parameters.capture",
        LumoraLinearParameters{recordField(T, "tokens"), recordField(H, "hidden"),
                               recordField(H * L, "capture width fits in 32 bits"), 0},
        false);
    captureOffsets = offsets(0, L, H);
    projectionInputs = projectionInputCaptureBuffers(T, H, Q, I);
  }
  const auto t32 = recordField(T, "tokens fit in 32 bits");
  const auto h32 = recordField(H, "hidden fits in 32 bits");
  auto hiddenParameters = parametersBuffer("text.parameters.hidden", LumoraLinearParameters{t32, h32, 0, 0}, reuse);
  auto tapParameters = parametersBuffer(
      "text.parameters.tap", LumoraLinearParameters{t32, h32, recordField(H * P, "tap width fits in 32 bits"), 0},
      reuse);
  auto embeddingParameters = parametersBuffer(
      "text.parameters.embedding", LumoraLinearParameters{t32, h32, recordField(V, "vocabulary fits in 32 bits"), 0},
      reuse);
  const LumoraMetalWeight embedding = resolvedWeight(embeddingTensorName_);
  std::shared_ptr<LumoraSelectiveHeadPlan> headPlan;
  if (reuse && request.selectNextToken && flags().selectiveHead) headPlan = selectiveHeadPlan(embedding, V, H);

  std::vector<std::int64_t> tapLayers;
  for (auto index : profile_.tapTupleIndices) tapLayers.push_back(index - 1);
  const auto tapOffsets = offsets(0, P, H);
  std::size_t tapCursor = 0;

  Operations operations;
  operations.reserve(static_cast<std::size_t>(14 * L + 4));
  auto append = [&](Operations more) {
    for (auto& operation : more) operations.push_back(std::move(operation));
  };
  operations.push_back(embeddingLookupOperation(tokens, embedding, streamA, embeddingParameters, T, H));

  Buffer current = streamA, other = streamB;
  auto offsetRecord = [&](const std::string& label, std::int64_t offset, bool reuseRecord) {
    return parametersBuffer(label, LumoraLinearParameters{recordField(offset, "offset fits in 32 bits"), 0, 0, 0},
                            reuseRecord);
  };
  auto copyHidden = [&](const Buffer& destination, const Buffer& geometry, const Buffer& offset) {
    const std::int64_t tx = std::min<std::int64_t>(H, 16), ty = std::min<std::int64_t>(T, 16);
    operations.emplace_back(pipeline("lumora_tap_hidden_bf16", 0, 0), at0({current, destination, geometry, offset}),
                            mtl::Size{ceilDivide(H, tx), ceilDivide(T, ty), 1}, mtl::Size{tx, ty, 1}, 0, true, true);
  };
  auto captureInput = [&](std::int64_t layer, const char* suffix, const Buffer& source, std::int64_t width) {
    auto found = projectionInputs.find("layer" + std::to_string(layer) + suffix);
    if (found == projectionInputs.end()) return;
    operations.push_back(captureOperation(source, found->second, T, width,
                                          "layer" + std::to_string(layer) + suffix));
  };

  for (std::int64_t layer = 0; layer < layersToRun; ++layer) {
    const std::string prefix = "text.layers." + std::to_string(layer) + ".";
    auto project = [&](const char* name, const Buffer& input, const Buffer& output, std::int64_t columns,
                       std::int64_t inner, bool barrier) {
      append(projectionOperations(input, resolvedWeight(prefix + name), output, T, columns, inner, barrier));
    };
    operations.push_back(
        rmsNormOperation(current, rawWeightBuffer(prefix + "input_layernorm.weight"), normalized, hiddenParameters,
                         epsilon, T));
    captureInput(layer, ".attn_input", normalized, H);
    project("self_attn.q_proj.weight", normalized, query, Q, H, true);
    project("self_attn.k_proj.weight", normalized, key, K, H, false);
    project("self_attn.v_proj.weight", normalized, value, K, H, false);
    append(attentionOperations(layer, prefix, T, cachePosition, reuse, Q, K, query, key, value, attention, keyMask,
                               positions, epsilon, theta, cache));
    project("self_attn.o_proj.weight", attention, projected, H, Q, true);
    captureInput(layer, ".attention_output", attention, Q);
    append(tailOperations(projected, current, rawWeightBuffer(prefix + "post_attention_layernorm.weight"), other,
                          normalized, hiddenParameters, elementCount, epsilon, T, H));
    captureInput(layer, ".mlp_input", normalized, H);
    project("mlp.gate_proj.weight", normalized, gate, I, H, true);
    project("mlp.up_proj.weight", normalized, up, I, H, false);
    operations.push_back(elementwiseOperation(
        referenceBF16Arithmetic_ ? "lumora_text_silu_gate_bf16" : "lumora_silu_gate_bf16",
        {gate, up, gated, intermediateCount}, T * I));
    captureInput(layer, ".intermediate", gated, I);
    project("mlp.down_proj.weight", gated, projected, H, I, true);
    operations.push_back(elementwiseOperation("lumora_add_bf16", {other, projected, current, elementCount}, T * H));

    // The layer's taps: each tap layer is served once, in ascending order.
    if (tapCursor < tapLayers.size() && tapLayers[tapCursor] == layer) {
      if (!profile_.finalNormalizeEncoding) {
        copyHidden(taps, tapParameters,
                   offsetRecord("text.tap.offset." + std::to_string(layer), tapOffsets[tapCursor], reuse));
      }
      ++tapCursor;
    }
    if (capture && captureBuffer && captureGeometry && layer < static_cast<std::int64_t>(captureOffsets.size())) {
      copyHidden(captureBuffer, captureGeometry,
                 offsetRecord("text.parameters.capture-offset." + std::to_string(layer),
                              captureOffsets[static_cast<std::size_t>(layer)], false));
    }
  }

  // ---- Completion ----
  if (request.selectNextToken || profile_.finalNormalizeEncoding) {
    operations.push_back(
        rmsNormOperation(current, rawWeightBuffer(finalNormTensorName_), finalNorm, hiddenParameters, epsilon, T));
  }
  if (request.selectNextToken) {
    const std::int64_t rowOffset = (T - 1) * H * 2;
    if (headPlan) {
      append(selectiveHeadOperations(finalNorm, rowOffset, embedding, *headPlan));
    } else if (embedding.entry.storageEncoding == LumoraWeightStorageEncoding::raw ||
        embedding.entry.storageEncoding == LumoraWeightStorageEncoding::groupwiseInt8 ||
        embedding.entry.storageEncoding == LumoraWeightStorageEncoding::groupwiseInt4) {
      operations.push_back(linearOperation(finalNorm, rowOffset, embedding, logits, 1, V, H, true));
    } else {
      // The tensor forms read their input from the start of a buffer: the last row is copied
      // into a one-row buffer first.
      auto headInput = scratchBuffer("text.head-input", 2 * H, "text.head-input", reuse);
      auto headGeometry = parametersBuffer("text.parameters.head-input", LumoraLinearParameters{1, h32, h32, 0}, reuse);
      auto zero = offsetRecord("text.parameters.head-input.offset", 0, reuse);
      const std::int64_t tx = std::min<std::int64_t>(H, 16);
      operations.emplace_back(pipeline("lumora_tap_hidden_bf16", 0, 0),
                              std::vector<Metal4ResourceBinding>{Metal4ResourceBinding::buffer(finalNorm, rowOffset),
                                                                 Metal4ResourceBinding::buffer(headInput, 0),
                                                                 Metal4ResourceBinding::buffer(headGeometry, 0),
                                                                 Metal4ResourceBinding::buffer(zero, 0)},
                              mtl::Size{ceilDivide(H, tx), 1, 1}, mtl::Size{tx, 1, 1}, 0, true, true);
      append(projectionOperations(headInput, embedding, logits, 1, V, H, true));
    }
  }

  const auto commitStart = Clock::now();
  const auto report = runtime_->commit(std::move(operations), std::string("Lumora.NativeText3VL.text-encoder"));
  RunMetrics metrics;
  metrics.wallSeconds = std::chrono::duration<double>(Clock::now() - commitStart).count();
  metrics.gpuSeconds = report.gpuSeconds();
  metrics.operationCount = report.operationCount;
  metrics.commandBufferCount = report.commandBufferCount;
  metrics.argumentTableCount = report.argumentTableCount;
  metrics.uniqueBufferCount = report.uniqueBufferCount;
  metrics.argumentTableCacheHits = report.argumentTableCacheHits;
  metrics.residencyCacheHit = report.residencyCacheHit;
  setLastRunMetrics(metrics);
  if (cache) cache->advance(T);

  if (request.selectNextToken) {
    if (headPlan) return headPlan->selectToken(request.recentTokenIDs, request.repetitionPenalty);
    return selectToken(logits, V, request.recentTokenIDs, request.sampling, request.repetitionPenalty);
  }
  LumoraTextEncoding encoding{T, H * P, profile_.finalNormalizeEncoding ? finalNorm : taps};
  if (capture && captureBuffer) {
    return LumoraTextActivationCapture{T, H, L, captureBuffer, encoding, projectionInputs};
  }
  return encoding;
}

// ---- Convenience operations ----------------------------------------------------------------------

LumoraTextEncoding LumoraTextEncoder::encode(std::span<const std::int64_t> tokenIDs,
                                             const std::optional<std::vector<std::int64_t>>& attentionMask,
                                             const std::optional<std::vector<std::int64_t>>& positionIDs) {
  return encode(tokenIDs, nullptr, attentionMask, positionIDs);
}

LumoraTextEncoding LumoraTextEncoder::encode(std::span<const std::int64_t> tokenIDs,
                                             const std::shared_ptr<LumoraTextKVCache>& kvCache,
                                             const std::optional<std::vector<std::int64_t>>& attentionMask,
                                             const std::optional<std::vector<std::int64_t>>& positionIDs) {
  RunRequest request;
  request.attentionMask = attentionMask;
  request.positionIDs = positionIDs;
  request.kvCache = kvCache;
  return expectCase<LumoraTextEncoding>(run(tokenIDs, request));
}

LumoraTextActivationCapture LumoraTextEncoder::captureActivations(
    std::span<const std::int64_t> tokenIDs, const std::optional<std::vector<std::int64_t>>& attentionMask,
    const std::optional<std::vector<std::int64_t>>& positionIDs) {
  RunRequest request;
  request.attentionMask = attentionMask;
  request.positionIDs = positionIDs;
  request.captureActivations = true;
  return expectCase<LumoraTextActivationCapture>(run(tokenIDs, request));
}

std::int64_t LumoraTextEncoder::nextToken(std::span<const std::int64_t> tokenIDs,
                                          const std::shared_ptr<LumoraTextKVCache>& kvCache,
                                          const std::vector<std::int64_t>& recentTokenIDs,
                                          const std::optional<LumoraTextSamplingConfiguration>& sampling,
                                          float repetitionPenalty) {
  RunRequest request;
  request.selectNextToken = true;
  request.kvCache = kvCache;
  request.recentTokenIDs = recentTokenIDs;
  request.sampling = sampling;
  request.repetitionPenalty = repetitionPenalty;
  request.layerLimit = profile_.layerCount;
  return expectCase<std::int64_t>(run(tokenIDs, request));
}

std::shared_ptr<LumoraTextKVCache> LumoraTextEncoder::makeKVCache(std::int64_t maxTokens) const {
  return std::make_shared<LumoraTextKVCache>(runtime_->device(), profile_.layerCount,
                                             profile_.keyValueHeadCount * profile_.headDimension, maxTokens);
}

}  // namespace LumoraInference
