#pragma once
// The text encoder's developer switches, read once from an environment when an encoder is made;
// every graph builder consults this value, never the process environment. A plain value that can
// also be built field by field.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "LumoraInference/LumoraTailMode.h"

namespace LumoraInference {

struct LumoraTextExecutionFlags {
  using Environment = std::map<std::string, std::string>;

  bool fusedDecodeEnabled = true;         // LUMORA_GLINTRA_DECODE_FUSED, on unless "0"
  bool foldInputNorm = true;              // LUMORA_GLINTRA_FOLD_INPUT_NORM, on unless "0"
  bool foldSilu = true;                   // LUMORA_GLINTRA_FOLD_SILU, on unless "0"
  bool loraGrouped = true;                // LUMORA_GLINTRA_LORA_GROUPED, on unless "0"
  bool gemvVector = true;                 // LUMORA_GLINTRA_GEMV_VECTOR, on unless "0"
  bool attentionSplit = false;            // LUMORA_ATTENTION_SPLIT, on only for "1"
  bool attentionWide = false;             // LUMORA_ATTENTION_WIDE, on only for "1"
  bool attentionChunk = false;            // LUMORA_ATTENTION_CHUNK, on only for "1"
  bool fusedDecodePrepareEnabled = true;  // LUMORA_GLINTRA_FUSED_DECODE_PREPARE, on unless "0"
  bool selectiveHead = true;              // LUMORA_GLINTRA_SELECTIVE_HEAD, on unless "0"
  std::string decodeGemvMode = "packed";  // LUMORA_DECODE_GEMV, the value unchanged
  std::optional<std::string> executionBarriersMode;  // LUMORA_EXECUTION_BARRIERS, unchanged
  std::optional<std::string> tailMode;               // LUMORA_TAIL, unchanged
  LumoraTailMode parsedTailMode = LumoraTailMode::fused(1);
  bool layerDebug = false;                // LUMORA_GLINTRA_LAYER_DEBUG, on only for "1"
  bool hostCacheEnabled = true;           // LUMORA_HOST_CACHE, on unless "0"
  bool probeLogits = false;               // LUMORA_PROBE_LOGITS, on only for "1"
  std::int64_t probeTopK = 0;             // LUMORA_PROBE_TOPK, decimal with optional sign, else 0
  std::optional<std::string> probeFullLogits;  // LUMORA_PROBE_FULL_LOGITS, unchanged
  bool glintraLayerFusedEnabled = false;  // LUMORA_GLINTRA_DECODE_LAYER_FUSED, on only for "1"
  bool debugAccept = false;               // LUMORA_GLINTRA_DEBUG_ACCEPT, on only for "1"
  // LUMORA_TEXT_CAPTURE_PROJECTION_LAYER: the one layer whose projection inputs a capture run
  // records (a decimal with optional sign); none (absent, empty, unparsable) records every layer.
  std::optional<std::int64_t> captureProjectionLayer;

  // The defaults above are what an empty environment gives.
  LumoraTextExecutionFlags() = default;
  explicit LumoraTextExecutionFlags(const Environment& environment);

  // The process environment as a map (what an encoder reads when it is given no flags).
  static Environment processEnvironment();
  // "pair" → pair; "fused-float" → fused(0); anything else, or nothing, → fused(1).
  static LumoraTailMode parseTailMode(const std::optional<std::string>& value);

  // The values as text, for reports.
  std::map<std::string, std::string> summary() const;

  bool operator==(const LumoraTextExecutionFlags&) const = default;
};

}  // namespace LumoraInference
