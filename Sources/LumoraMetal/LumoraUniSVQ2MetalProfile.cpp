#include "LumoraMetal/LumoraUniSVQ2MetalProfile.h"

#include <utility>

#include "Platform/Metal/Device.h"
#include "Platform/Json/Json.h"

namespace LumoraMetal {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text;
}

bool supported(const LumoraMetalCapability& capability) {
  return capability.state == LumoraMetalCapability::State::supported;
}

}  // namespace

LumoraUniSVQ2MetalProfileError::LumoraUniSVQ2MetalProfileError(Kind kind, std::string text, std::vector<std::string> names)
    : LumoraCore::Error(std::move(text)), kind_(kind), names_(std::move(names)) {}

LumoraUniSVQ2MetalProfileError LumoraUniSVQ2MetalProfileError::unsupportedCapabilities(std::vector<std::string> names) {
  std::string text = "The device lacks what the UniSVQ2 profile needs: " + joined(names) + ".";
  return LumoraUniSVQ2MetalProfileError(Kind::unsupportedCapabilities, std::move(text), std::move(names));
}

LumoraUniSVQ2MetalProfileError LumoraUniSVQ2MetalProfileError::requiredOptimizationDisabled() {
  return LumoraUniSVQ2MetalProfileError(
      Kind::requiredOptimizationDisabled,
      "The UniSVQ2 profile needs command batches, static shapes and physical low-bit weights.", {});
}

void LumoraUniSVQ2MetalProfile::validate(mtl::Device& device) const {
  if (!useMetal4CommandBatches || !useStaticShapes || !usePhysicalLowBitWeights) {
    throw LumoraUniSVQ2MetalProfileError::requiredOptimizationDisabled();
  }
  validate(LumoraMetalCapabilities::probe(device));
}

void LumoraUniSVQ2MetalProfile::validate(const LumoraMetalCapabilities& capabilities) const {
  if (!useMetal4CommandBatches || !useStaticShapes || !usePhysicalLowBitWeights) {
    throw LumoraUniSVQ2MetalProfileError::requiredOptimizationDisabled();
  }
  const std::pair<LumoraMetalFeature, bool> required[] = {
      {LumoraMetalFeature::metal4CommandSubmission, true},
      {LumoraMetalFeature::tensors, useCooperativeTensorHandoff},
      {LumoraMetalFeature::argumentTablesAndGPUAddresses, useArgumentTables},
      {LumoraMetalFeature::residencySets, useResidencySets},
      {LumoraMetalFeature::heaps, usePrivateHeaps},
      {LumoraMetalFeature::pipelineDataSetSerialization, usePipelineDataSet},
  };
  std::vector<std::string> missing;
  for (const auto& [feature, needed] : required) {
    // An entry the probe lacks reads as unavailable.
    if (needed && !supported(capabilities.capability(feature))) missing.emplace_back(Platform::Json::rawValue(feature));
  }
  if (!missing.empty()) throw LumoraUniSVQ2MetalProfileError::unsupportedCapabilities(std::move(missing));
  if (!supported(capabilities.capability(LumoraMetalNumericFormat::int2))) {
    throw LumoraUniSVQ2MetalProfileError::unsupportedCapabilities({"int2"});
  }
}

std::map<std::string, std::string> LumoraUniSVQ2MetalProfile::capabilitySummary(mtl::Device& device) {
  return capabilitySummary(device.name(), LumoraMetalCapabilities::probe(device));
}

std::map<std::string, std::string> LumoraUniSVQ2MetalProfile::capabilitySummary(const std::string& deviceName,
                                                                              const LumoraMetalCapabilities& capabilities) {
  return {
      {"device", deviceName},
      {"metal4", capabilities.capability(LumoraMetalFeature::metal4CommandSubmission).detail},
      {"tensors", capabilities.capability(LumoraMetalFeature::tensors).detail},
      {"argument_tables", capabilities.capability(LumoraMetalFeature::argumentTablesAndGPUAddresses).detail},
      {"residency", capabilities.capability(LumoraMetalFeature::residencySets).detail},
      {"pipeline_data_set", capabilities.capability(LumoraMetalFeature::pipelineDataSetSerialization).detail},
      {"profile", kProfileName},
  };
}

LumoraUniSVQ2MetalProfile LumoraUniSVQ2MetalProfile::fromJson(const Platform::Json::Value& value,
                                                              const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  LumoraUniSVQ2MetalProfile profile;
  profile.useMetal4CommandBatches = reader.required<bool>("useMetal4CommandBatches");
  profile.usePipelineDataSet = reader.required<bool>("usePipelineDataSet");
  profile.useResidencySets = reader.required<bool>("useResidencySets");
  profile.useArgumentTables = reader.required<bool>("useArgumentTables");
  profile.usePrivateHeaps = reader.required<bool>("usePrivateHeaps");
  profile.useCooperativeTensorHandoff = reader.required<bool>("useCooperativeTensorHandoff");
  profile.useFusedAttention = reader.required<bool>("useFusedAttention");
  profile.useMortonDispatch = reader.required<bool>("useMortonDispatch");
  profile.useKVCache = reader.required<bool>("useKVCache");
  profile.useStaticShapes = reader.required<bool>("useStaticShapes");
  profile.usePhysicalLowBitWeights = reader.required<bool>("usePhysicalLowBitWeights");
  return profile;
}

Platform::Json::Value LumoraUniSVQ2MetalProfile::toJson() const {
  Platform::Json::KeyedWriter writer;
  writer.required("useMetal4CommandBatches", useMetal4CommandBatches)
      .required("usePipelineDataSet", usePipelineDataSet)
      .required("useResidencySets", useResidencySets)
      .required("useArgumentTables", useArgumentTables)
      .required("usePrivateHeaps", usePrivateHeaps)
      .required("useCooperativeTensorHandoff", useCooperativeTensorHandoff)
      .required("useFusedAttention", useFusedAttention)
      .required("useMortonDispatch", useMortonDispatch)
      .required("useKVCache", useKVCache)
      .required("useStaticShapes", useStaticShapes)
      .required("usePhysicalLowBitWeights", usePhysicalLowBitWeights);
  return writer.take();
}

}  // namespace LumoraMetal
