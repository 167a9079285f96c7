#include "LumoraInference/FluxKlein4BTextConditioner.h"

#include <algorithm>
#include <set>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextKernelLibrary.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/LumoraMetalWeightArchive.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraTokenizer/FluxKlein4BPromptEncoder.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

FluxKlein4BTextError FluxKlein4BTextError::incompatibleArchive(const std::string& text) {
  return {Kind::incompatibleArchive, "FLUX BF16 text archive: " + text};
}
FluxKlein4BTextError FluxKlein4BTextError::invalidEncoding(const std::string& text) {
  return {Kind::invalidEncoding, "FLUX BF16 text encoding: " + text};
}
FluxKlein4BTextError FluxKlein4BTextError::busy() {
  return {Kind::busy, "FLUX conditioner already has an in-flight request"};
}

namespace FluxKlein4BTextSchema {

const LumoraTextExecutionProfile& profile() {
  static const LumoraTextExecutionProfile value = [] {
    const std::vector<std::int64_t> taps{9, 18, 27};
    textPrecondition(std::is_sorted(taps.begin(), taps.end()) && std::adjacent_find(taps.begin(), taps.end()) == taps.end(),
                     "FLUX text taps ascend without repeats");
    return LumoraTextExecutionProfile(36, 2560, 9728, 32, 8, 128, 151936, taps, false);
  }();
  return value;
}

FluxKlein4BTensorContract tensorContract(const LumoraTextExecutionProfile& profile) {
  const std::int64_t H = profile.hiddenSize, I = profile.intermediateSize, D = profile.headDimension;
  const std::int64_t Q = profile.attentionHeadCount * D, K = profile.keyValueHeadCount * D;
  FluxKlein4BTensorContract contract{{"model.embed_tokens.weight", {profile.vocabularySize, H}},
                                     {"model.norm.weight", {H}}};
  for (std::int64_t layer = 0; layer < profile.layerCount; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    contract[p + "input_layernorm.weight"] = {H};
    contract[p + "post_attention_layernorm.weight"] = {H};
    contract[p + "self_attn.q_norm.weight"] = {D};
    contract[p + "self_attn.k_norm.weight"] = {D};
    contract[p + "self_attn.q_proj.weight"] = {Q, H};
    contract[p + "self_attn.k_proj.weight"] = {K, H};
    contract[p + "self_attn.v_proj.weight"] = {K, H};
    contract[p + "self_attn.o_proj.weight"] = {H, Q};
    contract[p + "mlp.gate_proj.weight"] = {I, H};
    contract[p + "mlp.up_proj.weight"] = {I, H};
    contract[p + "mlp.down_proj.weight"] = {H, I};
  }
  return contract;
}

const FluxKlein4BTensorContract& tensorContract() {
  static const FluxKlein4BTensorContract value = tensorContract(profile());
  return value;
}

namespace {
std::string bracketed(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}
}  // namespace

void validate(const LumoraWeights::LumoraWeightArchiveReader& reader, const FluxKlein4BTensorContract& contract,
              const std::string& sourceIdentifier) {
  if (reader.modelRevision() != sourceIdentifier) {
    throw FluxKlein4BTextError::incompatibleArchive("Source revision differs");
  }
  std::set<std::string> archived;
  for (const auto& entry : reader.entries()) archived.insert(entry.name);
  std::vector<std::string> missing, unexpected;
  for (const auto& [name, shape] : contract) {
    if (!archived.count(name)) missing.push_back(name);
  }
  for (const auto& name : archived) {
    if (!contract.count(name)) unexpected.push_back(name);
  }
  if (!missing.empty() || !unexpected.empty()) {
    throw FluxKlein4BTextError::incompatibleArchive("Missing " + bracketed(missing) + "; unexpected " +
                                                    bracketed(unexpected));
  }
  for (const auto& entry : reader.entries()) {
    const auto& shape = contract.at(entry.name);
    if (entry.sourceDType != SafeTensorsKit::SafeTensorDType::bf16 ||
        entry.storageEncoding != LumoraWeights::LumoraWeightStorageEncoding::raw || entry.quantization ||
        entry.shape != shape || entry.originalDimensions != shape) {
      throw FluxKlein4BTextError::incompatibleArchive("Wrong BF16 tensor contract: " + entry.name);
    }
  }
}

void validate(const LumoraWeights::LumoraWeightArchiveReader& reader) {
  validate(reader, tensorContract(), FluxKlein4BTextConditioner::sourceIdentifier());
}

}  // namespace FluxKlein4BTextSchema

std::string FluxKlein4BTextConditioner::sourceIdentifier() {
  const auto pin = LumoraDomain::FluxCheckpoint::shippedPin();
  if (!pin) return "";
  return pin->baseModelID + "@" + pin->baseRevision + "/text_encoder/bf16";
}

FluxKlein4BTextConditioner::FluxKlein4BTextConditioner(const std::filesystem::path& textArchiveURL,
                                                       const std::filesystem::path& tokenizerURL) {
  build(textArchiveURL, tokenizerURL, FluxKlein4BTextSchema::profile(), FluxKlein4BTextSchema::tensorContract(),
        sourceIdentifier());
}

FluxKlein4BTextConditioner::FluxKlein4BTextConditioner(
    const std::filesystem::path& textArchiveURL, const std::filesystem::path& tokenizerURL,
    const LumoraTextExecutionProfile& profile, const std::string& sourceIdentifier) {
  build(textArchiveURL, tokenizerURL, profile, FluxKlein4BTextSchema::tensorContract(profile),
        sourceIdentifier);
}

FluxKlein4BTextConditioner::~FluxKlein4BTextConditioner() = default;

void FluxKlein4BTextConditioner::build(const std::filesystem::path& textArchiveURL,
                                       const std::filesystem::path& tokenizerURL,
                                       const LumoraTextExecutionProfile& profile,
                                       const FluxKlein4BTensorContract& contract,
                                       const std::string& sourceIdentifier) {
  auto reader = std::make_shared<const LumoraWeights::LumoraWeightArchiveReader>(textArchiveURL);
  FluxKlein4BTextSchema::validate(*reader, contract, sourceIdentifier);
  promptEncoder_ = std::make_unique<LumoraTokenizer::FluxKlein4BPromptEncoder>(tokenizerURL);
  auto device = mtl::Device::systemDefault();
  runtime_ = std::make_shared<LumoraMetal::Metal4Runtime>(device, 3, true);
  auto kernels = LumoraTextKernelLibrary::make(device);
  weightArchive_ = std::make_shared<LumoraMetal::LumoraMetalWeightArchive>(reader, device, false);
  text_ = std::make_shared<LumoraTextEncoder>(runtime_, kernels, weightArchive_, profile, "model",
                                              "model.embed_tokens.weight", "model.norm.weight", 1000000.0f,
                                              LumoraTokenizer::FluxKlein4BPromptEncoder::rowCount,
                                              LumoraTextExecutionFlags(LumoraTextExecutionFlags::Environment{{"LUMORA_TAIL", "pair"}}), true, false);
  profile_ = profile;
}

void FluxKlein4BTextConditioner::setEncodingHookForTesting(std::function<void(const LumoraTextEncoding&)> hook) {
  encodingHook_ = std::move(hook);
}

FluxKlein4BTextConditioning FluxKlein4BTextConditioner::condition(const std::string& prompt) {
  {
    std::lock_guard guard(lock_);
    if (failure_) std::rethrow_exception(failure_);
    if (inFlight_) throw FluxKlein4BTextError::busy();
  }
  // The prompt grid's failure leaves the conditioner as it was.
  auto encoding = promptEncoder_->promptGrid(prompt).encoding;
  {
    std::lock_guard guard(lock_);
    if (failure_) std::rethrow_exception(failure_);
    if (inFlight_) throw FluxKlein4BTextError::busy();
    inFlight_ = true;
  }
  try {
    const auto mark = runtime_->dispatchCacheMark();
    LumoraTextEncoder::RunRequest request;
    request.attentionMask = encoding.attentionMask;
    request.positionIDs = encoding.positionIDs;
    auto result = text_->run(encoding.inputIDs, request);
    const auto* taps = std::get_if<LumoraTextEncoding>(&result);
    textPrecondition(taps != nullptr, "a plain pass returns an encoding");
    if (auto hook = encodingHook_) hook(*taps);
    const auto metrics = text_->lastRunMetrics();
    if (!metrics || metrics->commandBufferCount != 1) {
      throw FluxKlein4BTextError::invalidEncoding("Actual single-commit feedback is absent");
    }
    const std::int64_t rows = LumoraTokenizer::FluxKlein4BPromptEncoder::rowCount;
    const std::int64_t width = profile_->hiddenSize * static_cast<std::int64_t>(profile_->tapTupleIndices.size());
    if (taps->tokenCount != rows || taps->hiddenSize != width || !taps->buffer ||
        static_cast<std::int64_t>(taps->buffer->length()) < rows * width * 2 || !taps->buffer->contents()) {
      throw FluxKlein4BTextError::invalidEncoding("Expected readable BF16 [" + std::to_string(rows) + "," +
                                                  std::to_string(width) + "] taps");
    }
    const auto* values = static_cast<const std::uint16_t*>(taps->buffer->contents());
    for (std::int64_t i = 0; i < rows * width; ++i) {
      if ((values[i] & 0x7F80u) == 0x7F80u) {
        throw FluxKlein4BTextError::invalidEncoding("Nonfinite BF16 output at element " + std::to_string(i));
      }
    }
    const auto release = runtime_->releaseDispatchCache(mark);
    FluxKlein4BTextConditioning conditioning{*taps,
                                             std::move(encoding),
                                             {metrics->wallSeconds, metrics->gpuSeconds, metrics->operationCount, 1},
                                             release,
                                             std::nullopt,
                                             std::nullopt};
    std::lock_guard guard(lock_);
    inFlight_ = false;
    return conditioning;
  } catch (...) {
    std::lock_guard guard(lock_);
    failure_ = std::current_exception();
    inFlight_ = false;
    throw;
  }
}

}  // namespace LumoraInference
