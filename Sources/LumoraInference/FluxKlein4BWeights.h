#pragma once
// Proof that a file is exactly the pinned FLUX Klein 4B transformer checkpoint (the "clear"
// archive): its size equals the pin's, and its tensor inventory is exactly the expected set,
// each projection stored as BF16 or as ConvRot int8 with per-row scales and a descriptor.
// Only the header and the ConvRot descriptors are read; the weights stay mapped and untouched.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "Platform/Json/JsonFwd.h"
#include "SafeTensorsKit/SafeTensorDescriptor.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

namespace LumoraInference {

class FluxKlein4BWeights {
 public:
  struct Linear {
    SafeTensorsKit::SafeTensorDescriptor weight;                  // [rows, columns]
    std::optional<SafeTensorsKit::SafeTensorDescriptor> rowScale;  // ConvRot only: [rows, 1] float32
    std::optional<int64_t> rotationGroupSize;                      // ConvRot only
    bool operator==(const Linear&) const = default;
  };

  // The ConvRot descriptor stored as the bytes of B + ".comfy_quant".
  struct Quantization {
    std::string format;
    bool convrot = false;
    int64_t convrotGroupsize = 0;
    bool perRow = false;
    // All four keys are required; others are ignored. Throws Platform::Json::DecodingError.
    static Quantization fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Quantization&) const = default;
  };

  static constexpr const char* kPrefix = "model.diffusion_model.";
  static constexpr int64_t hiddenSize = 3072;
  static constexpr int64_t contextWidth = 7680;
  static constexpr int64_t doubleBlockCount = 5;
  static constexpr int64_t singleBlockCount = 20;

  // One entry of the checkpoint contract, in checking order; names without the prefix.
  struct ContractEntry {
    std::string name;  // projection base name, or a Q/K norm's full name
    bool isNorm = false;
    int64_t rows = 0;
    int64_t columns = 0;
  };
  static std::vector<ContractEntry> contract(const FluxKlein4BArchitecture& architecture);

  // Loads against the shipped pin. Throws FluxKlein4BWeightError, the pin's error, a
  // SafeTensorsError or a Platform::Json::DecodingError.
  explicit FluxKlein4BWeights(const std::filesystem::path& url);
  // The same against a given pin and architecture.
  FluxKlein4BWeights(const std::filesystem::path& url, const LumoraDomain::FluxCheckpoint& pin,
                     const FluxKlein4BArchitecture& architecture);

  const SafeTensorsKit::SafeTensorsFile& archive() const { return archive_; }
  const std::map<std::string, Linear>& linears() const { return linears_; }
  const FluxKlein4BArchitecture& architecture() const { return architecture_; }
  const std::string& baseModelID() const { return baseModelID_; }
  const std::string& baseModelRevision() const { return baseModelRevision_; }
  const std::string& sourceModelID() const { return sourceModelID_; }
  const std::string& sourceRevision() const { return sourceRevision_; }

 private:
  SafeTensorsKit::SafeTensorsFile archive_;
  std::map<std::string, Linear> linears_;
  FluxKlein4BArchitecture architecture_;
  std::string baseModelID_;
  std::string baseModelRevision_;
  std::string sourceModelID_;
  std::string sourceRevision_;
};

}  // namespace LumoraInference
