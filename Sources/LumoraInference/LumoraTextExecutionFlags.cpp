#include "LumoraInference/LumoraTextExecutionFlags.h"

#include <charconv>

extern char** environ;

namespace LumoraInference {

namespace {

std::optional<std::string> lookup(const LumoraTextExecutionFlags::Environment& environment, const char* name) {
  auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

// Switches that are on unless set to exactly "0".
bool onUnlessZero(const LumoraTextExecutionFlags::Environment& environment, const char* name) {
  return lookup(environment, name) != std::optional<std::string>("0");
}

// Switches that are on only when set to exactly "1".
bool onlyForOne(const LumoraTextExecutionFlags::Environment& environment, const char* name) {
  return lookup(environment, name) == std::optional<std::string>("1");
}

// A decimal integer with an optional leading sign; anything else gives no value.
std::optional<std::int64_t> parsedDecimal(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

const char* onOff(bool value) { return value ? "on" : "off"; }

}  // namespace

LumoraTextExecutionFlags::LumoraTextExecutionFlags(const Environment& environment)
    : fusedDecodeEnabled(onUnlessZero(environment, "LUMORA_GLINTRA_DECODE_FUSED")),
      foldInputNorm(onUnlessZero(environment, "LUMORA_GLINTRA_FOLD_INPUT_NORM")),
      foldSilu(onUnlessZero(environment, "LUMORA_GLINTRA_FOLD_SILU")),
      loraGrouped(onUnlessZero(environment, "LUMORA_GLINTRA_LORA_GROUPED")),
      gemvVector(onUnlessZero(environment, "LUMORA_GLINTRA_GEMV_VECTOR")),
      attentionSplit(onlyForOne(environment, "LUMORA_ATTENTION_SPLIT")),
      attentionWide(onlyForOne(environment, "LUMORA_ATTENTION_WIDE")),
      attentionChunk(onlyForOne(environment, "LUMORA_ATTENTION_CHUNK")),
      fusedDecodePrepareEnabled(onUnlessZero(environment, "LUMORA_GLINTRA_FUSED_DECODE_PREPARE")),
      selectiveHead(onUnlessZero(environment, "LUMORA_GLINTRA_SELECTIVE_HEAD")),
      decodeGemvMode(lookup(environment, "LUMORA_DECODE_GEMV").value_or("packed")),
      executionBarriersMode(lookup(environment, "LUMORA_EXECUTION_BARRIERS")),
      tailMode(lookup(environment, "LUMORA_TAIL")),
      parsedTailMode(parseTailMode(tailMode)),
      layerDebug(onlyForOne(environment, "LUMORA_GLINTRA_LAYER_DEBUG")),
      hostCacheEnabled(onUnlessZero(environment, "LUMORA_HOST_CACHE")),
      probeLogits(onlyForOne(environment, "LUMORA_PROBE_LOGITS")),
      probeTopK(parsedDecimal(lookup(environment, "LUMORA_PROBE_TOPK")).value_or(0)),
      probeFullLogits(lookup(environment, "LUMORA_PROBE_FULL_LOGITS")),
      glintraLayerFusedEnabled(onlyForOne(environment, "LUMORA_GLINTRA_DECODE_LAYER_FUSED")),
      debugAccept(onlyForOne(environment, "LUMORA_GLINTRA_DEBUG_ACCEPT")),
      captureProjectionLayer(parsedDecimal(lookup(environment, "LUMORA_TEXT_CAPTURE_PROJECTION_LAYER"))) {}

LumoraTextExecutionFlags::Environment LumoraTextExecutionFlags::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

LumoraTailMode LumoraTextExecutionFlags::parseTailMode(const std::optional<std::string>& value) {
  if (value == std::optional<std::string>("pair")) return LumoraTailMode::pair();
  if (value == std::optional<std::string>("fused-float")) return LumoraTailMode::fused(0);
  return LumoraTailMode::fused(1);
}

std::map<std::string, std::string> LumoraTextExecutionFlags::summary() const {
  return {
      {"fused_decode", onOff(fusedDecodeEnabled)},
      {"fold_input_norm", onOff(foldInputNorm)},
      {"fold_silu_gate", onOff(foldSilu)},
      {"lora_grouped", onOff(loraGrouped)},
      {"gemv_vector", gemvVector ? "uint4" : "scalar"},
      {"attention_split", onOff(attentionSplit)},
      {"attention_wide", onOff(attentionWide)},
      {"attention_chunk", onOff(attentionChunk)},
      {"fused_decode_prepare", onOff(fusedDecodePrepareEnabled)},
      {"head", selectiveHead ? "selective" : "full_bf16"},
      {"decode_gemv", decodeGemvMode},
      {"execution_barriers", executionBarriersMode.value_or("default")},
      {"tail", tailMode.value_or("fused-folded")},
      {"host_cache", onOff(hostCacheEnabled)},
      {"layer_fused", onOff(glintraLayerFusedEnabled)},
  };
}

}  // namespace LumoraInference
