#include <array>

#include "LumoraCore/LumoraRuntimeIdentifier.h"
#include "LumoraInference/LumoraInferenceBufferError.h"
#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraWeights/LumoraWeightArchiveError.h"
#include "Platform/Metal/Buffer.h"

namespace LumoraInference {

using LumoraMetal::LumoraMetalWeight;
using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4ResourceBinding;
using LumoraWeights::LumoraWeightStorageEncoding;

namespace {

// The checkpoint's text-model root component, masked (see LumoraRuntimeIdentifier).
constexpr std::array<std::uint8_t, 10> kMaskedTextRoot = {0xD1, 0xC0, 0xDD, 0xD1, 0xFA, 0xC8, 0xCA, 0xC1, 0xC0, 0xC9};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::int64_t ceilDivide(std::int64_t value, std::int64_t divisor) { return (value + divisor - 1) / divisor; }

// Group-quantised weights the kernels can read: groups of 32, half scales, known rows, padded
// columns that are not negative.
bool isReadableGroupQuantised(const LumoraWeights::LumoraWeightArchiveEntry& entry) {
  return entry.quantization && entry.quantization->groupSize == 32 &&
         entry.quantization->scaleDType == SafeTensorsKit::SafeTensorDType::f16 && !entry.originalDimensions.empty() &&
         static_cast<std::int64_t>(entry.quantization->paddedColumns) >= 0;
}

}  // namespace

std::string LumoraTextEncoder::textRoot() { return LumoraCore::LumoraRuntimeIdentifier::decode(kMaskedTextRoot); }

std::vector<std::string> LumoraTextEncoder::weightNameCandidates(const std::string& name) const {
  const std::string root = textRoot();
  std::vector<std::string> candidates{name, "text/" + name, root + "/" + name};
  if (startsWith(name, "text/")) {
    const std::string stripped = name.substr(5);
    candidates.push_back(stripped);
    candidates.push_back(root + "/" + stripped);
  }
  if (startsWith(name, "text.layers.")) {
    const std::string rest = name.substr(12);
    candidates.push_back(root + "/language_model.layers." + rest);
    candidates.push_back(tensorRoot_ + ".layers." + rest);
  }
  if (startsWith(name, "text.")) candidates.push_back(tensorRoot_ + name.substr(5));

  std::vector<std::string> variants;
  variants.reserve(candidates.size() * 7);
  for (const auto& c : candidates) {
    const std::string dotted = replaced(c, "text/", "text.");
    const std::string slashesAsDots = replaced(c, "/", ".");
    variants.push_back(c);
    variants.push_back(dotted);
    variants.push_back(replaced(dotted, ".", "_"));
    variants.push_back("text." + replaced(replaced(c, "text/", ""), ".", "_"));
    variants.push_back(slashesAsDots);
    variants.push_back(replaced(c, ".", "_"));
    variants.push_back(replaced(slashesAsDots, ".", "_"));
  }
  return variants;
}

LumoraMetalWeight LumoraTextEncoder::resolvedWeight(const std::string& name) {
  const bool hostCache = flags().hostCacheEnabled;
  if (hostCache) {
    std::lock_guard guard(decodeScratchLock_);
    if (auto found = resolvedWeights_.find(name); found != resolvedWeights_.end()) return found->second;
  }
  for (const auto& variant : weightNameCandidates(name)) {
    try {
      LumoraMetalWeight weight = weights_->weight(variant);
      if (hostCache) {
        std::lock_guard guard(decodeScratchLock_);
        resolvedWeights_[name] = weight;
      }
      return weight;
    } catch (const LumoraWeights::LumoraWeightArchiveError& error) {
      // Only an unknown name moves on to the next variant; a real failure of a weight that
      // exists is reported as itself.
      if (error.kind() != LumoraWeights::LumoraWeightArchiveError::Kind::invalidName) throw;
    }
  }
  throw LumoraTextEncoderError::incompatibleWeight(name);
}

std::shared_ptr<mtl::Buffer> LumoraTextEncoder::rawWeightBuffer(const std::string& name) {
  const bool hostCache = flags().hostCacheEnabled;
  if (hostCache) {
    std::lock_guard guard(decodeScratchLock_);
    if (auto found = resolvedRawWeights_.find(name); found != resolvedRawWeights_.end()) return found->second;
  }
  LumoraMetalWeight weight = resolvedWeight(name);
  if (weight.entry.storageEncoding != LumoraWeightStorageEncoding::raw) {
    throw LumoraTextEncoderError::incompatibleWeight(name);
  }
  if (hostCache) {
    std::lock_guard guard(decodeScratchLock_);
    resolvedRawWeights_[name] = weight.buffer;
  }
  return weight.buffer;
}

std::shared_ptr<mtl::Tensor> LumoraTextEncoder::nativeTensorView(const std::shared_ptr<mtl::Buffer>& buffer,
                                                                 const std::vector<std::int64_t>& dimensions,
                                                                 const std::vector<std::int64_t>& strides) {
  NativeTensorViewKey key{buffer->serial(), dimensions, strides};
  std::lock_guard guard(decodeScratchLock_);
  if (auto found = nativeTensorViews_.find(key); found != nativeTensorViews_.end()) return found->second;
  auto view = runtime_->makeTensor(dimensions, strides, mtl::TensorDataType::bfloat16, buffer, 0, std::nullopt,
                                   nullptr, 0);
  nativeTensorViews_.emplace(std::move(key), view);
  return view;
}

Metal4DispatchOperation LumoraTextEncoder::elementwiseOperation(const std::string& function,
                                                                const std::vector<std::shared_ptr<mtl::Buffer>>& buffers,
                                                                std::int64_t count) {
  std::vector<Metal4ResourceBinding> bindings;
  for (const auto& buffer : buffers) bindings.push_back(Metal4ResourceBinding::buffer(buffer, 0));
  return Metal4DispatchOperation(pipeline(function, 0, 0), std::move(bindings), {ceilDivide(count, 256), 1, 1},
                                 {256, 1, 1}, 0, true, true);
}

Metal4DispatchOperation LumoraTextEncoder::embeddingLookupOperation(const std::shared_ptr<mtl::Buffer>& tokens,
                                                                    const LumoraMetalWeight& weight,
                                                                    const std::shared_ptr<mtl::Buffer>& output,
                                                                    const std::shared_ptr<mtl::Buffer>& parameters,
                                                                    std::int64_t rows, std::int64_t columns) {
  const auto& entry = weight.entry;
  const std::int64_t tx = std::min<std::int64_t>(rows, 16), ty = std::min<std::int64_t>(columns, 16);
  const mtl::Size groups{ceilDivide(rows, tx), ceilDivide(columns, ty), 1};
  const mtl::Size threads{tx, ty, 1};
  auto at = [](const std::shared_ptr<mtl::Buffer>& buffer, std::int64_t offset = 0) {
    return Metal4ResourceBinding::buffer(buffer, offset);
  };
  switch (entry.storageEncoding) {
    case LumoraWeightStorageEncoding::raw:
      // The kernel reads BF16 rows; a table of another element type would be read as garbage.
      if (entry.sourceDType != SafeTensorsKit::SafeTensorDType::bf16) {
        throw LumoraTextEncoderError::incompatibleWeight(entry.name);
      }
      return Metal4DispatchOperation(pipeline("lumora_embedding_lookup_bf16", 0, 0),
                                     {at(tokens), at(weight.buffer), at(output), at(parameters)}, groups, threads, 0,
                                     false, true);
    case LumoraWeightStorageEncoding::groupwiseInt8:
    case LumoraWeightStorageEncoding::groupwiseInt4: {
      if (!isReadableGroupQuantised(entry)) throw LumoraTextEncoderError::incompatibleWeight(entry.name);
      const bool int8 = entry.storageEncoding == LumoraWeightStorageEncoding::groupwiseInt8;
      const std::int64_t codes =
          entry.originalDimensions[0] * static_cast<std::int64_t>(entry.quantization->paddedColumns);
      return Metal4DispatchOperation(
          pipeline(int8 ? "lumora_embedding_lookup_int8_g32" : "lumora_embedding_lookup_int4_g32", 0, 0),
          {at(tokens), at(weight.buffer), at(weight.buffer, int8 ? codes : codes / 2), at(output), at(parameters)},
          groups, threads, 0, false, false);
    }
    default:
      throw LumoraTextEncoderError::incompatibleWeight(entry.name);
  }
}

Metal4DispatchOperation LumoraTextEncoder::captureOperation(const std::shared_ptr<mtl::Buffer>& source,
                                                            const std::shared_ptr<mtl::Buffer>& destination,
                                                            std::int64_t rows, std::int64_t columns,
                                                            const std::string& label) {
  const LumoraLinearParameters record{recordField(rows, "capture rows fit in 32 bits"),
                                      recordField(columns, "capture columns fit in 32 bits"),
                                      recordField(columns, "capture columns fit in 32 bits"), 0};
  auto parameters = parametersBuffer("text.capture." + label + ".parameters", record, false);
  const std::uint32_t zero[] = {0};
  auto offset = parametersBuffer("text.capture." + label + ".offset", std::span<const std::uint32_t>(zero));
  const std::int64_t tx = std::min<std::int64_t>(columns, 16), ty = std::min<std::int64_t>(rows, 16);
  return Metal4DispatchOperation(pipeline("lumora_tap_hidden_bf16", 0, 0),
                                 {Metal4ResourceBinding::buffer(source, 0), Metal4ResourceBinding::buffer(destination, 0),
                                  Metal4ResourceBinding::buffer(parameters, 0), Metal4ResourceBinding::buffer(offset, 0)},
                                 {ceilDivide(columns, tx), ceilDivide(rows, ty), 1}, {tx, ty, 1}, 0, true, true);
}

LumoraTextEncoder::BufferMap LumoraTextEncoder::projectionInputCaptureBuffers(std::int64_t rows, std::int64_t hidden,
                                                                              std::int64_t attentionWidth,
                                                                              std::int64_t intermediate) {
  const std::optional<std::int64_t> selected = flags().captureProjectionLayer;
  BufferMap buffers;
  struct Group {
    const char* label;
    std::int64_t width;
    std::vector<const char*> keys;
  };
  const Group groups[] = {
      {".attn-input", hidden, {".attn_input", ".q_input", ".k_input", ".v_input"}},
      {".attention-output", attentionWidth, {".attention_output", ".o_input"}},
      {".mlp-input", hidden, {".mlp_input", ".gate_input", ".up_input"}},
      {".intermediate", intermediate, {".intermediate", ".down_input"}},
  };
  for (std::int64_t layer = 0; layer < profile_.layerCount; ++layer) {
    if (selected && *selected != layer) continue;
    const std::string prefix = "layer" + std::to_string(layer);
    for (const auto& group : groups) {
      // A refusal drops the buffers made so far with the map.
      auto buffer = allocate(rows * group.width * 2, "text.capture." + prefix + group.label);
      for (const char* key : group.keys) buffers[prefix + key] = buffer;
    }
  }
  return buffers;
}

std::vector<std::int64_t> LumoraTextEncoder::offsets(std::int64_t from, std::int64_t to, std::int64_t stride) {
  std::vector<std::int64_t> values;
  for (std::int64_t i = from; i < to; ++i) values.push_back(i * stride);
  return values;
}

}  // namespace LumoraInference
