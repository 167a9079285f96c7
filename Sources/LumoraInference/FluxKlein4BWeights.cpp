#include "LumoraInference/FluxKlein4BWeights.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Json/Json.h"
#include "SafeTensorsKit/SafeTensorDType.h"

namespace LumoraInference {

namespace {

using SafeTensorsKit::SafeTensorDType;

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += "]";
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  return text;
}

// The case names the tensor-file layer gives its element types.
std::string_view caseName(SafeTensorDType type) {
  switch (type) {
    case SafeTensorDType::bf16: return "bf16";
    case SafeTensorDType::f16: return "f16";
    case SafeTensorDType::f32: return "f32";
    case SafeTensorDType::i64: return "i64";
    case SafeTensorDType::i8: return "i8";
    case SafeTensorDType::u8: return "u8";
    case SafeTensorDType::i32: return "i32";
    case SafeTensorDType::u32: return "u32";
  }
  return "unknown";
}

[[noreturn]] void fail(std::string_view sentence, std::string_view subject) {
  std::string reason(sentence);
  reason += subject;
  throw FluxKlein4BWeightError(reason);
}

}  // namespace

FluxKlein4BWeights::Quantization FluxKlein4BWeights::Quantization::fromJson(const Platform::Json::Value& value,
                                                                            const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  Quantization quantization;
  quantization.format = reader.required<std::string>("format");
  quantization.convrot = reader.required<bool>("convrot");
  quantization.convrotGroupsize = reader.required<int64_t>("convrot_groupsize");
  quantization.perRow = reader.required<bool>("per_row");
  return quantization;
}

Platform::Json::Value FluxKlein4BWeights::Quantization::toJson() const {
  Platform::Json::KeyedWriter writer;
  writer.required("format", format).required("convrot", convrot).required("convrot_groupsize", convrotGroupsize);
  writer.required("per_row", perRow);
  return writer.take();
}

std::vector<FluxKlein4BWeights::ContractEntry> FluxKlein4BWeights::contract(const FluxKlein4BArchitecture& a) {
  const int64_t h = a.hiddenSize;
  std::vector<ContractEntry> entries{
      {"img_in", false, h, a.latentChannels},
      {"txt_in", false, h, a.contextWidth},
      {"time_in.in_layer", false, h, a.timestepWidth},
      {"time_in.out_layer", false, h, h},
      {"double_stream_modulation_img.lin", false, a.doubleModulationWidth(), h},
      {"double_stream_modulation_txt.lin", false, a.doubleModulationWidth(), h},
      {"single_stream_modulation.lin", false, a.singleModulationWidth(), h},
      {"final_layer.adaLN_modulation.1", false, a.finalModulationWidth(), h},
      {"final_layer.linear", false, a.latentChannels, h},
  };
  for (int64_t d = 0; d < a.doubleBlockCount; ++d) {
    for (const char* stream : {"img", "txt"}) {
      std::string base = "double_blocks." + std::to_string(d);
      base += ".";
      base += stream;
      entries.push_back({base + "_attn.norm.query_norm.scale", true, a.headWidth, 0});
      entries.push_back({base + "_attn.norm.key_norm.scale", true, a.headWidth, 0});
      entries.push_back({base + "_attn.qkv", false, a.qkvWidth(), h});
      entries.push_back({base + "_attn.proj", false, h, h});
      entries.push_back({base + "_mlp.0", false, a.mlpInputWidth(), h});
      entries.push_back({base + "_mlp.2", false, h, a.mlpWidth});
    }
  }
  for (int64_t s = 0; s < a.singleBlockCount; ++s) {
    const std::string base = "single_blocks." + std::to_string(s);
    entries.push_back({base + ".norm.query_norm.scale", true, a.headWidth, 0});
    entries.push_back({base + ".norm.key_norm.scale", true, a.headWidth, 0});
    entries.push_back({base + ".linear1", false, a.singleLinear1Width(), h});
    entries.push_back({base + ".linear2", false, h, a.singleLinear2Columns()});
  }
  return entries;
}

FluxKlein4BWeights::FluxKlein4BWeights(const std::filesystem::path& url)
    : FluxKlein4BWeights(url, LumoraDomain::FluxCheckpoint::shipped(), FluxKlein4BArchitecture::klein4B()) {}

FluxKlein4BWeights::FluxKlein4BWeights(const std::filesystem::path& url, const LumoraDomain::FluxCheckpoint& pin,
                                       const FluxKlein4BArchitecture& architecture)
    : archive_(url), architecture_(architecture) {
  if (archive_.fileSize() != pin.clearArchiveBytes) {
    fail("FLUX clear archive size mismatch: ", std::to_string(archive_.fileSize()));
  }
  std::set<std::string> expected;
  for (const auto& entry : contract(architecture)) {
    const std::string full = kPrefix + entry.name;
    if (entry.isNorm) {
      const auto norm = archive_.descriptor(full);
      if (norm.dtype != SafeTensorDType::bf16 || norm.shape != std::vector<int64_t>{entry.rows}) {
        fail("Invalid FLUX Q/K norm: ", full);
      }
      expected.insert(full);
      continue;
    }
    const auto weight = archive_.descriptor(full + ".weight");
    if (weight.shape != std::vector<int64_t>{entry.rows, entry.columns}) {
      std::string subject = full;
      subject += ": ";
      subject += shapeText(weight.shape);
      fail("Invalid FLUX linear shape: ", subject);
    }
    expected.insert(weight.name);
    if (weight.dtype == SafeTensorDType::bf16) {
      linears_[entry.name] = Linear{weight, std::nullopt, std::nullopt};
    } else if (weight.dtype == SafeTensorDType::i8) {
      const auto scale = archive_.descriptor(full + ".weight_scale");
      const auto descriptor = archive_.descriptor(full + ".comfy_quant");
      if (scale.dtype != SafeTensorDType::f32 || scale.shape != std::vector<int64_t>{entry.rows, 1} ||
          descriptor.dtype != SafeTensorDType::u8 || descriptor.shape != std::vector<int64_t>{90} ||
          entry.columns % architecture.rotationGroup != 0) {
        fail("Invalid FLUX ConvRot storage: ", full);
      }
      const auto bytes = archive_.data(descriptor);
      const auto json = Platform::Json::parse(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      const auto quantization = Platform::Json::decode<Quantization>(json);
      if (quantization.format != "int8_tensorwise" || !quantization.convrot ||
          quantization.convrotGroupsize != architecture.rotationGroup || !quantization.perRow) {
        fail("Unsupported FLUX ConvRot descriptor: ", full);
      }
      expected.insert(scale.name);
      expected.insert(descriptor.name);
      linears_[entry.name] = Linear{weight, scale, architecture.rotationGroup};
    } else {
      std::string subject = full;
      subject += ": ";
      subject += caseName(weight.dtype);
      fail("Unsupported FLUX linear dtype: ", subject);
    }
  }
  std::vector<std::string> missing, unexpected;
  for (const auto& name : expected) {
    if (!archive_.tensors().contains(name)) missing.push_back(name);
  }
  for (const auto& [name, descriptor] : archive_.tensors()) {
    if (!expected.contains(name)) unexpected.push_back(name);
  }
  if (!missing.empty() || !unexpected.empty()) {
    std::sort(unexpected.begin(), unexpected.end());
    std::string reason = "FLUX tensor inventory mismatch. Missing: ";
    reason += joined(missing);
    reason += "; unexpected: ";
    reason += joined(unexpected);
    throw FluxKlein4BWeightError(reason);
  }
  baseModelID_ = pin.baseModelID;
  baseModelRevision_ = pin.baseRevision;
  sourceModelID_ = pin.variantModelID;
  sourceRevision_ = pin.clearRevision;
}

}  // namespace LumoraInference
