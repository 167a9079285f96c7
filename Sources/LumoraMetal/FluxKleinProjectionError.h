#pragma once
// The one error of the FLUX projections, their workspace and the FLUX model operators: a
// complete sentence saying what was refused.
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraMetal {

class FluxKleinProjectionError : public LumoraCore::Error {
 public:
  explicit FluxKleinProjectionError(std::string reason) : LumoraCore::Error(reason), reason_(std::move(reason)) {}

  const std::string& reason() const { return reason_; }
  bool operator==(const FluxKleinProjectionError& other) const { return reason_ == other.reason_; }

  // The sentences, written once.
  static constexpr const char* kWorkspaceDimensions = "Invalid FLUX projection workspace dimensions.";
  static constexpr const char* kInvalidNumerics = "Native FLUX projection produced invalid numerics.";
  static constexpr const char* kStorageOrDevice = "Invalid native FLUX projection storage or device.";
  static constexpr const char* kWeightByteCount = "Native FLUX projection weight byte count mismatch.";
  static constexpr const char* kRowScaleStorage = "Invalid FLUX group-1024 row-scale storage.";
  static constexpr const char* kProjectionSimdWidth = "FLUX requires 32-lane Metal SIMD groups.";
  static constexpr const char* kProjectionContract = "Native FLUX projection input/output contract mismatch.";
  static constexpr const char* kProjectionParameters = "FLUX projection parameter allocation failed.";
  static constexpr const char* kConvRotPipelines = "FLUX ConvRot pipelines are absent.";
  static constexpr const char* kGraphDevice = "FLUX graph workspace device mismatch.";
  static constexpr const char* kGraphSimdWidth = "FLUX graph requires 32-lane SIMD groups.";
  static constexpr const char* kGraphContract = "Native FLUX graph tensor, scale or slice contract mismatch.";
  static constexpr const char* kGraphParameters = "Native FLUX graph parameter allocation failed.";

  // "FLUX <name> allocation failed: <length> bytes."
  static FluxKleinProjectionError allocationFailed(const std::string& name, int64_t length) {
    return FluxKleinProjectionError("FLUX " + name + " allocation failed: " + std::to_string(length) + " bytes.");
  }
  // "Invalid FLUX weight scale at row <row>."
  static FluxKleinProjectionError weightScale(int64_t row) {
    return FluxKleinProjectionError("Invalid FLUX weight scale at row " + std::to_string(row) + ".");
  }
  // "Native FLUX graph pipeline is absent: <name>"
  static FluxKleinProjectionError pipelineAbsent(const std::string& name) {
    return FluxKleinProjectionError("Native FLUX graph pipeline is absent: " + name);
  }

 private:
  std::string reason_;
};

}  // namespace LumoraMetal
