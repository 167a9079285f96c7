#pragma once
// The one GPU execution profile of the UniSVQ2 low-bit text track
// ("UniSVQ2/Metal4.1/lazy-mmap/static-shapes"): which optimisations a run asks for, and their
// validation against what the device capability probe reports. Command batches, static shapes
// and physical low-bit weights are mandatory; the others need their device feature when on.
#include <map>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraMetal/LumoraMetalCapabilities.h"
#include "Platform/Json/JsonFwd.h"

namespace mtl {
class Device;
}

namespace LumoraMetal {

// No sentence of its own; what() is a short technical text.
class LumoraUniSVQ2MetalProfileError : public LumoraCore::Error {
 public:
  enum class Kind { unsupportedCapabilities, requiredOptimizationDisabled };

  // The missing device features or numeric formats, by name, in checking order.
  static LumoraUniSVQ2MetalProfileError unsupportedCapabilities(std::vector<std::string> names);
  static LumoraUniSVQ2MetalProfileError requiredOptimizationDisabled();

  Kind kind() const { return kind_; }
  const std::vector<std::string>& names() const { return names_; }
  bool operator==(const LumoraUniSVQ2MetalProfileError& other) const {
    return kind_ == other.kind_ && names_ == other.names_;
  }

 private:
  LumoraUniSVQ2MetalProfileError(Kind kind, std::string text, std::vector<std::string> names);
  Kind kind_;
  std::vector<std::string> names_;
};

// JSON: an object with the eleven fields as required Boolean keys.
struct LumoraUniSVQ2MetalProfile {
  static constexpr const char* kProfileName = "UniSVQ2/Metal4.1/lazy-mmap/static-shapes";

  bool useMetal4CommandBatches = true;
  bool usePipelineDataSet = true;
  bool useResidencySets = true;
  bool useArgumentTables = true;
  bool usePrivateHeaps = true;
  bool useCooperativeTensorHandoff = true;
  bool useFusedAttention = true;
  bool useMortonDispatch = true;
  bool useKVCache = true;
  bool useStaticShapes = true;
  bool usePhysicalLowBitWeights = true;

  bool operator==(const LumoraUniSVQ2MetalProfile&) const = default;

  // Every optimisation on.
  static LumoraUniSVQ2MetalProfile defaultProfile() { return {}; }

  // Probes `device` and checks the profile against it. Throws LumoraUniSVQ2MetalProfileError:
  // requiredOptimizationDisabled (before probing) when a mandatory field is false;
  // unsupportedCapabilities with every missing feature; then with "int2" alone when the int2
  // format is missing.
  void validate(mtl::Device& device) const;
  // The same checks against a probe result.
  void validate(const LumoraMetalCapabilities& capabilities) const;

  // Diagnostics: "device", "metal4", "tensors", "argument_tables", "residency",
  // "pipeline_data_set" (the probe's details) and "profile".
  static std::map<std::string, std::string> capabilitySummary(mtl::Device& device);
  static std::map<std::string, std::string> capabilitySummary(const std::string& deviceName,
                                                              const LumoraMetalCapabilities& capabilities);

  static LumoraUniSVQ2MetalProfile fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraMetal
