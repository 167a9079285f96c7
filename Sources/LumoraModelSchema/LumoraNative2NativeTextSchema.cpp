#include "LumoraModelSchema/LumoraNative2NativeTextSchema.h"

#include <string>
#include <utility>

namespace LumoraModelSchema {

namespace {

using Shape = std::vector<std::int64_t>;

std::vector<LumoraTensorSpecification> buildSpecifications() {
  using S = LumoraNative2NativeTextSchema;
  constexpr auto bf16 = SafeTensorsKit::SafeTensorDType::bf16;
  std::vector<LumoraTensorSpecification> specs;
  specs.reserve(713);
  auto add = [&](std::string name, Shape shape, LumoraTensorDisposition disposition) {
    specs.push_back(LumoraTensorSpecification{std::move(name), bf16, std::move(shape), disposition});
  };
  const auto required = LumoraTensorDisposition::required;
  const auto excluded = LumoraTensorDisposition::excluded;

  add(std::string(S::embeddingTensorName), {S::vocabularySize, S::hiddenSize}, required);
  add(std::string(S::finalNormTensorName), {S::hiddenSize}, required);
  const std::int64_t kv = S::keyValueHeadCount * S::headDimension;     // 1024
  const std::int64_t q = S::attentionHeadCount * S::headDimension;     // 4096
  const std::vector<std::pair<std::string, Shape>> layer = {
      {"input_layernorm.weight", {S::hiddenSize}},
      {"mlp.down_proj.weight", {S::hiddenSize, S::intermediateSize}},
      {"mlp.gate_proj.weight", {S::intermediateSize, S::hiddenSize}},
      {"mlp.up_proj.weight", {S::intermediateSize, S::hiddenSize}},
      {"post_attention_layernorm.weight", {S::hiddenSize}},
      {"self_attn.k_norm.weight", {S::headDimension}},
      {"self_attn.k_proj.weight", {kv, S::hiddenSize}},
      {"self_attn.o_proj.weight", {S::hiddenSize, q}},
      {"self_attn.q_norm.weight", {S::headDimension}},
      {"self_attn.q_proj.weight", {q, S::hiddenSize}},
      {"self_attn.v_proj.weight", {kv, S::hiddenSize}},
  };
  for (std::int64_t i = 0; i < S::layerCount; ++i) {
    for (const auto& [suffix, shape] : layer) {
      add("language_model.layers." + std::to_string(i) + "." + suffix, shape, required);
    }
  }
  const std::vector<std::pair<std::string, Shape>> block = {
      {"attn.proj.bias", {1024}},          {"attn.proj.weight", {1024, 1024}},
      {"attn.qkv.bias", {3072}},           {"attn.qkv.weight", {3072, 1024}},
      {"mlp.linear_fc1.bias", {4096}},     {"mlp.linear_fc1.weight", {4096, 1024}},
      {"mlp.linear_fc2.bias", {1024}},     {"mlp.linear_fc2.weight", {1024, 4096}},
      {"norm1.bias", {1024}},              {"norm1.weight", {1024}},
      {"norm2.bias", {1024}},              {"norm2.weight", {1024}},
  };
  for (int i = 0; i < 24; ++i) {
    for (const auto& [suffix, shape] : block) add("visual.blocks." + std::to_string(i) + "." + suffix, shape, excluded);
  }
  std::vector<std::pair<std::string, std::int64_t>> mergers;
  for (int k = 0; k < 3; ++k) mergers.emplace_back("visual.deepstack_merger_list." + std::to_string(k), 4096);
  mergers.emplace_back("visual.merger", 1024);
  for (const auto& [prefix, normWidth] : mergers) {
    add(prefix + ".linear_fc1.bias", {4096}, excluded);
    add(prefix + ".linear_fc1.weight", {4096, 4096}, excluded);
    add(prefix + ".linear_fc2.bias", {2560}, excluded);
    add(prefix + ".linear_fc2.weight", {2560, 4096}, excluded);
    add(prefix + ".norm.bias", {normWidth}, excluded);
    add(prefix + ".norm.weight", {normWidth}, excluded);
  }
  add("visual.patch_embed.proj.bias", {1024}, excluded);
  add("visual.patch_embed.proj.weight", {1024, 3, 2, 16, 16}, excluded);
  add("visual.pos_embed.weight", {2304, 1024}, excluded);
  return specs;
}

}  // namespace

const std::vector<LumoraTensorSpecification>& LumoraNative2NativeTextSchema::tensorSpecifications() {
  static const std::vector<LumoraTensorSpecification> specifications = buildSpecifications();
  return specifications;
}

}  // namespace LumoraModelSchema
