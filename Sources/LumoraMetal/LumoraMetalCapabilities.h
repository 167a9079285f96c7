#pragma once
// The device capability probe: which Metal 4 features and low-bit tensor formats one device of
// the GPU layer really offers, each with a sentence saying how that was established. Most
// features are tried by making a small object of their kind; every object is released before
// the probe returns. Features the layer provides itself over OpenCL (queues, argument tables,
// residency sets, heaps, shared events, low-bit tensors, program archives) count as supported
// when the layer makes them; Metal I/O queues and sparse resources do not exist in the layer.
//
// Numeric formats are storage: the layer makes and binds tensors of them, but none of its
// kernels or primitives computes on them, so a supported format's detail begins "Storage only: ".
//
// Sentences that name a Metal API symbol name the layer's counterpart (mtl::Tensor,
// mtl::GPUFamily::metal4, ...); where a Metal call would return nil, the layer's call throws
// and the detail is that error's domain, code and description.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Platform/Json/RawEnum.h"

namespace mtl {
class Device;
class Error;
}  // namespace mtl

namespace LumoraMetal {

struct LumoraMetalCapability {
  enum class State { supported, unavailable };
  State state = State::unavailable;
  std::string detail;
  bool operator==(const LumoraMetalCapability&) const = default;
};
LUMORA_RAW_ENUM(LumoraMetalCapability::State, {LumoraMetalCapability::State::supported, "supported"},
                {LumoraMetalCapability::State::unavailable, "unavailable"})

enum class LumoraMetalFeature {
  metal4CommandSubmission,
  tensors,
  multiPlaneTensors,
  argumentTablesAndGPUAddresses,
  residencySets,
  heaps,
  placementHeaps,
  sparseResources,
  metalIO,
  sharedEvents,
  counterSets,
  metal4Compiler,
  pipelineDataSetSerialization,
};
LUMORA_RAW_ENUM(LumoraMetalFeature, {LumoraMetalFeature::metal4CommandSubmission, "metal4CommandSubmission"},
                {LumoraMetalFeature::tensors, "tensors"}, {LumoraMetalFeature::multiPlaneTensors, "multiPlaneTensors"},
                {LumoraMetalFeature::argumentTablesAndGPUAddresses, "argumentTablesAndGPUAddresses"},
                {LumoraMetalFeature::residencySets, "residencySets"}, {LumoraMetalFeature::heaps, "heaps"},
                {LumoraMetalFeature::placementHeaps, "placementHeaps"},
                {LumoraMetalFeature::sparseResources, "sparseResources"}, {LumoraMetalFeature::metalIO, "metalIO"},
                {LumoraMetalFeature::sharedEvents, "sharedEvents"}, {LumoraMetalFeature::counterSets, "counterSets"},
                {LumoraMetalFeature::metal4Compiler, "metal4Compiler"},
                {LumoraMetalFeature::pipelineDataSetSerialization, "pipelineDataSetSerialization"})

enum class LumoraMetalNumericFormat {
  metalFP8E4M3,
  metalFP8E5M2,
  metalFP4E2M1,
  int4,
  uint4,
  int2,
  uint2,
  auxiliaryE8M0ScalePlane,
  auxiliaryUE8M0ScalePlane,
};
LUMORA_RAW_ENUM(LumoraMetalNumericFormat, {LumoraMetalNumericFormat::metalFP8E4M3, "metalFP8E4M3"},
                {LumoraMetalNumericFormat::metalFP8E5M2, "metalFP8E5M2"},
                {LumoraMetalNumericFormat::metalFP4E2M1, "metalFP4E2M1"}, {LumoraMetalNumericFormat::int4, "int4"},
                {LumoraMetalNumericFormat::uint4, "uint4"}, {LumoraMetalNumericFormat::int2, "int2"},
                {LumoraMetalNumericFormat::uint2, "uint2"},
                {LumoraMetalNumericFormat::auxiliaryE8M0ScalePlane, "auxiliaryE8M0ScalePlane"},
                {LumoraMetalNumericFormat::auxiliaryUE8M0ScalePlane, "auxiliaryUE8M0ScalePlane"})

struct LumoraMetalCapabilities {
  std::optional<std::string> deviceName;
  std::optional<uint64_t> registryIdentifier;
  std::optional<uint64_t> recommendedMaxWorkingSetSize;
  std::map<LumoraMetalFeature, LumoraMetalCapability> features;
  std::map<LumoraMetalNumericFormat, LumoraMetalCapability> numericFormats;

  bool operator==(const LumoraMetalCapabilities&) const = default;

  // Probes `device`: every feature and format filled in, the device fields present. Never throws.
  static LumoraMetalCapabilities probe(mtl::Device& device);
  // Probes the system default device; without one, every entry is unavailable with
  // "No system-default Metal device" and the device fields are absent.
  static LumoraMetalCapabilities probeSystemDefaultDevice();
  // The value for a process without a device.
  static LumoraMetalCapabilities withoutDevice();
  // The detail of a failed creation: domain, a blank, the code, ": ", the description.
  static std::string probeErrorDetail(const mtl::Error& error);

  // The entry, or unavailable with "Capability was not probed" / "Numeric format was not probed".
  LumoraMetalCapability capability(LumoraMetalFeature feature) const;
  LumoraMetalCapability capability(LumoraMetalNumericFormat format) const;
};

}  // namespace LumoraMetal
