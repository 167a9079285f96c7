#pragma once
// The constants that capture, ridge fit, trainer, checkpoints, serving manifest and serving
// engine of the prompt-feature image head must agree on. Definition texts are data: only their
// exact equality is ever checked.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/Json/Json.h"

namespace LumoraInference {

struct GlintraImageHeadContract {
  GlintraImageHeadContract() = delete;

  static constexpr std::string_view recordFormat = "caldora.glintra-image-head.record.v1";
  static constexpr std::string_view corpusFormat = "caldora.glintra-image-head.corpus.v1";
  static constexpr std::string_view ridgeFormat = "caldora.glintra-image-head.ridge.v1";
  static constexpr std::string_view checkpointFormat = "caldora.glintra-image-head.checkpoint.v1";
  static constexpr std::string_view headFormat = "caldora.glintra-image-head.v1";
  static constexpr std::string_view recordMetadataKey = "glintra.image-head.record";
  static constexpr std::array<std::int64_t, 5> studentCompletedBlocks = {14, 21, 28, 35, 42};
  static constexpr std::int64_t studentBlockWidth = 2048;
  static constexpr std::int64_t studentWidth = 10240;
  static constexpr std::string_view studentLane = "bf16";
  static constexpr std::string_view studentPlaneSemantics = "complete post-block residual, before the final norm";
  static constexpr std::int64_t rows = 512;
  static constexpr std::array<std::int64_t, 3> teacherTaps = {9, 18, 27};
  static constexpr std::int64_t teacherTapWidth = 2560;
  static constexpr std::int64_t teacherWidth = 7680;
  static constexpr std::int64_t teacherPadID = 151643;
  static constexpr std::string_view teacherLayout =
      "row-major [512,3,2560], HF hidden_states tuple 9/18/27 (native layers 8/17/26), unnormalized residual, read "
      "as [512,7680] BF16";
  static constexpr std::string_view teacherPositionRule = "teacher position p = physical row p, 0..<512";
  static constexpr std::string_view teacherAttentionRule =
      "causal: key j is visible to query i iff j <= i and teacher_attention_mask[j] == 1";
  static constexpr std::string_view studentInputTextSource = "exact_restricted_flux_teacher_render";
  static constexpr std::string_view studentPadKeyRule =
      "producer SPEC-20 causal prefill: every evaluated pad query (padID = ready tokenizer eos_id) attends all "
      "earlier physical rows including earlier pads; valid_mask is metadata, not a producer key mask";
  static constexpr std::string_view mappingRule =
      "FluxKlein4BPromptGrid.studentRows: last-UTF-8-byte end alignment over the shared NFC render; teacher pad r "
      "-> evaluated student pad studentValid + r - teacherValid";
  static constexpr std::string_view structuralRule =
      "one-hot key per row: prefix:<offset>:<id>, prompt, suffix:<offset>:<id>, padding:<id>; train-enumerated, "
      "sorted; unpenalized ridge intercept + input-affine embedding";
  static constexpr std::string_view projectionTensorName = "model.diffusion_model.txt_in.weight";
  static constexpr std::int64_t projectionWidth = 3072;
  static constexpr std::string_view numericProfile =
      "gih-v1:fp32-forward-backward:mpp-matmul2d-fp32-relaxed-off:safe-math-precise-rne:rms-eps-float-ulp:neox-"
      "rope-10000:fp32-adamw:bf16-rne-output-identity-vjp:fp64-host-row-reduction";
  static constexpr std::string_view ridgeProfile =
      "gih-ridge-v1:fp64-moments:fp32-standardized:fp32-products-4096-row-chunks-fp64-totals:within-key-"
      "centering:lambda-times-train-rows:dposv-fp64:unpenalized-structural-intercepts";
  static constexpr std::string_view projectionScaleDefinition =
      "mean over 3072 txt_in outputs of the population variance of txt_in(y) across all 512 rows of every TRAIN "
      "record; fp32 gemm per record, fp64 Chan merge";
  static constexpr std::string_view objectiveDefinition =
      "L = sum(((p-y)/sdy)^2)/(512*7680) + sum((((p-y)/sdy)(W o sdy)^T)^2)/(512*3072*S); p = bf16_rne(served raw "
      "rows), identity VJP through the cast";
  static constexpr std::int64_t ridgeRowChunk = 4096;
  static constexpr std::string_view recipe =
      "ctx3-adamw-v1:lr3e-4:warmup50-cosine:betas0.9,0.98:eps1e-8:wd0.05-all:clip1.0";
};

enum class GlintraImageHeadSplit { train, heldout };
LUMORA_RAW_ENUM(GlintraImageHeadSplit, {GlintraImageHeadSplit::train, "train"},
                {GlintraImageHeadSplit::heldout, "heldout"})

}  // namespace LumoraInference
