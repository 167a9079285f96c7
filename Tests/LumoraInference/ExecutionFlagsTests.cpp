// The text encoder's switches: each read from the given environment by its own rule.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "LumoraInference/LumoraTextExecutionFlags.h"

namespace {

using LumoraInference::LumoraTailMode;
using Flags = LumoraInference::LumoraTextExecutionFlags;

TEST(ExecutionFlags, AnEmptyEnvironmentGivesTheDefaults) {
  const Flags flags(Flags::Environment{});
  EXPECT_EQ(flags, Flags());
  EXPECT_TRUE(flags.fusedDecodeEnabled && flags.foldInputNorm && flags.foldSilu && flags.loraGrouped &&
              flags.gemvVector && flags.fusedDecodePrepareEnabled && flags.selectiveHead && flags.hostCacheEnabled);
  EXPECT_FALSE(flags.attentionSplit || flags.attentionWide || flags.attentionChunk || flags.layerDebug ||
               flags.probeLogits || flags.glintraLayerFusedEnabled || flags.debugAccept);
  EXPECT_EQ(flags.decodeGemvMode, "packed");
  EXPECT_FALSE(flags.executionBarriersMode || flags.tailMode || flags.probeFullLogits || flags.captureProjectionLayer);
  EXPECT_EQ(flags.parsedTailMode, LumoraTailMode::fused(1));
  EXPECT_EQ(flags.probeTopK, 0);
}

TEST(ExecutionFlags, EachSwitchFollowsItsOwnRule) {
  struct Case {
    const char* variable;
    const char* value;
    std::function<bool(const Flags&)> expected;
  };
  const Case cases[] = {
      // On unless exactly "0".
      {"LUMORA_GLINTRA_DECODE_FUSED", "0", [](const Flags& f) { return !f.fusedDecodeEnabled; }},
      {"LUMORA_GLINTRA_FOLD_INPUT_NORM", "0", [](const Flags& f) { return !f.foldInputNorm; }},
      {"LUMORA_GLINTRA_FOLD_SILU", "0", [](const Flags& f) { return !f.foldSilu; }},
      {"LUMORA_GLINTRA_LORA_GROUPED", "0", [](const Flags& f) { return !f.loraGrouped; }},
      {"LUMORA_GLINTRA_GEMV_VECTOR", "0", [](const Flags& f) { return !f.gemvVector; }},
      {"LUMORA_GLINTRA_FUSED_DECODE_PREPARE", "0", [](const Flags& f) { return !f.fusedDecodePrepareEnabled; }},
      {"LUMORA_GLINTRA_SELECTIVE_HEAD", "0", [](const Flags& f) { return !f.selectiveHead; }},
      {"LUMORA_HOST_CACHE", "0", [](const Flags& f) { return !f.hostCacheEnabled; }},
      {"LUMORA_HOST_CACHE", "false", [](const Flags& f) { return f.hostCacheEnabled; }},
      {"LUMORA_GLINTRA_DECODE_FUSED", "", [](const Flags& f) { return f.fusedDecodeEnabled; }},
      // On only for exactly "1".
      {"LUMORA_ATTENTION_SPLIT", "1", [](const Flags& f) { return f.attentionSplit; }},
      {"LUMORA_ATTENTION_SPLIT", "yes", [](const Flags& f) { return !f.attentionSplit; }},
      {"LUMORA_ATTENTION_WIDE", "1", [](const Flags& f) { return f.attentionWide; }},
      {"LUMORA_ATTENTION_CHUNK", "1", [](const Flags& f) { return f.attentionChunk; }},
      {"LUMORA_GLINTRA_LAYER_DEBUG", "1", [](const Flags& f) { return f.layerDebug; }},
      {"LUMORA_PROBE_LOGITS", "1", [](const Flags& f) { return f.probeLogits; }},
      {"LUMORA_PROBE_LOGITS", "true", [](const Flags& f) { return !f.probeLogits; }},
      {"LUMORA_GLINTRA_DECODE_LAYER_FUSED", "1", [](const Flags& f) { return f.glintraLayerFusedEnabled; }},
      {"LUMORA_GLINTRA_DEBUG_ACCEPT", "1", [](const Flags& f) { return f.debugAccept; }},
      // Values kept as given.
      {"LUMORA_DECODE_GEMV", "quad", [](const Flags& f) { return f.decodeGemvMode == "quad"; }},
      {"LUMORA_EXECUTION_BARRIERS", "1", [](const Flags& f) { return f.executionBarriersMode == "1"; }},
      {"LUMORA_PROBE_FULL_LOGITS", "/tmp/x", [](const Flags& f) { return f.probeFullLogits == "/tmp/x"; }},
      // Signed decimals; anything else is 0 (or every layer).
      {"LUMORA_PROBE_TOPK", "-5", [](const Flags& f) { return f.probeTopK == -5; }},
      {"LUMORA_PROBE_TOPK", "+12", [](const Flags& f) { return f.probeTopK == 12; }},
      {"LUMORA_PROBE_TOPK", "ten", [](const Flags& f) { return f.probeTopK == 0; }},
      {"LUMORA_PROBE_TOPK", "5x", [](const Flags& f) { return f.probeTopK == 0; }},
      {"LUMORA_TEXT_CAPTURE_PROJECTION_LAYER", "2", [](const Flags& f) { return f.captureProjectionLayer == 2; }},
      {"LUMORA_TEXT_CAPTURE_PROJECTION_LAYER", "x", [](const Flags& f) { return !f.captureProjectionLayer; }},
      {"LUMORA_TEXT_CAPTURE_PROJECTION_LAYER", "", [](const Flags& f) { return !f.captureProjectionLayer; }},
      // Tail modes.
      {"LUMORA_TAIL", "pair", [](const Flags& f) { return f.parsedTailMode == LumoraTailMode::pair(); }},
      {"LUMORA_TAIL", "fused-float", [](const Flags& f) { return f.parsedTailMode == LumoraTailMode::fused(0); }},
      {"LUMORA_TAIL", "fused-folded", [](const Flags& f) { return f.parsedTailMode == LumoraTailMode::fused(1); }},
      {"LUMORA_TAIL", "other",
       [](const Flags& f) { return f.parsedTailMode == LumoraTailMode::fused(1) && f.tailMode == "other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    EXPECT_TRUE(c.expected(Flags(Flags::Environment{{c.variable, c.value}})));
  }
}

TEST(ExecutionFlags, SummaryReportsEveryFlagAsText) {
  const auto defaults = Flags().summary();
  const std::map<std::string, std::string> expected{
      {"fused_decode", "on"},       {"fold_input_norm", "on"},        {"fold_silu_gate", "on"},
      {"lora_grouped", "on"},       {"gemv_vector", "uint4"},         {"attention_split", "off"},
      {"attention_wide", "off"},    {"attention_chunk", "off"},       {"fused_decode_prepare", "on"},
      {"head", "selective"},        {"decode_gemv", "packed"},        {"execution_barriers", "default"},
      {"tail", "fused-folded"},     {"host_cache", "on"},             {"layer_fused", "off"},
  };
  EXPECT_EQ(defaults, expected);

  const auto changed = Flags(Flags::Environment{{"LUMORA_GLINTRA_GEMV_VECTOR", "0"},
                                                {"LUMORA_GLINTRA_SELECTIVE_HEAD", "0"},
                                                {"LUMORA_EXECUTION_BARRIERS", "0"},
                                                {"LUMORA_TAIL", "pair"},
                                                {"LUMORA_HOST_CACHE", "0"}})
                           .summary();
  EXPECT_EQ(changed.at("gemv_vector"), "scalar");
  EXPECT_EQ(changed.at("head"), "full_bf16");
  EXPECT_EQ(changed.at("execution_barriers"), "0");
  EXPECT_EQ(changed.at("tail"), "pair");
  EXPECT_EQ(changed.at("host_cache"), "off");
}

}  // namespace
