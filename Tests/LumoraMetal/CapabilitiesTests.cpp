// The device capability probe on the real device, and the values it builds without one.
#include <gtest/gtest.h>

#include "LumoraMetal/LumoraMetalCapabilities.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Support/GpuTesting.h"
#include "Platform/Json/Json.h"

namespace {

using LumoraMetal::LumoraMetalCapabilities;
using LumoraMetal::LumoraMetalCapability;
using LumoraMetal::LumoraMetalFeature;
using LumoraMetal::LumoraMetalNumericFormat;
using State = LumoraMetalCapability::State;
using Platform::Json::allCases;

TEST(LumoraMetalCapabilities, ProbeReportsWhatTheLayerOffers) {
  auto device = TestSupport::gpuDevice();
  auto capabilities = LumoraMetalCapabilities::probe(*device);
  EXPECT_EQ(capabilities.features.size(), 13u);
  EXPECT_EQ(capabilities.numericFormats.size(), 9u);
  EXPECT_EQ(capabilities.deviceName, device->name());
  EXPECT_EQ(capabilities.registryIdentifier, device->registryID());
  EXPECT_EQ(capabilities.recommendedMaxWorkingSetSize, device->recommendedMaxWorkingSetSize());

  std::map<LumoraMetalFeature, LumoraMetalCapability> expected = {
      {LumoraMetalFeature::metal4CommandSubmission, {State::supported, "Metal 4 family and submission objects are available"}},
      {LumoraMetalFeature::tensors, {State::supported, "mtl::Tensor creation succeeded"}},
      {LumoraMetalFeature::multiPlaneTensors, {State::supported, "E4M3 data and UE8M0 scale planes were created"}},
      {LumoraMetalFeature::argumentTablesAndGPUAddresses, {State::supported, "Argument table accepted an mtl::BufferBinding"}},
      {LumoraMetalFeature::residencySets, {State::supported, "Residency set creation succeeded"}},
      {LumoraMetalFeature::heaps, {State::supported, "Heap creation succeeded for automatic"}},
      {LumoraMetalFeature::placementHeaps, {State::supported, "Heap creation succeeded for placement"}},
      {LumoraMetalFeature::sparseResources, {State::unavailable, "Device reports supportsPlacementSparse == false"}},
      {LumoraMetalFeature::metalIO, {State::unavailable, "Metal I/O command queues are not offered by the mtl layer"}},
      {LumoraMetalFeature::sharedEvents, {State::supported, "Shared event creation succeeded"}},
      {LumoraMetalFeature::counterSets, {State::supported, "Device exposes 1 counter set(s)"}},
      {LumoraMetalFeature::metal4Compiler, {State::supported, "mtl::Compiler creation succeeded"}},
      {LumoraMetalFeature::pipelineDataSetSerialization, {State::supported, "Pipeline data-set serializer creation succeeded"}},
  };
  EXPECT_EQ(capabilities.features, expected);
  for (auto format : {LumoraMetalNumericFormat::metalFP8E4M3, LumoraMetalNumericFormat::metalFP8E5M2,
                      LumoraMetalNumericFormat::metalFP4E2M1, LumoraMetalNumericFormat::int4,
                      LumoraMetalNumericFormat::uint4, LumoraMetalNumericFormat::int2, LumoraMetalNumericFormat::uint2}) {
    EXPECT_EQ(capabilities.capability(format),
              (LumoraMetalCapability{State::supported, "Storage only: mtl::Tensor creation succeeded"}));
  }
  EXPECT_EQ(capabilities.capability(LumoraMetalNumericFormat::auxiliaryE8M0ScalePlane).detail,
            "Storage only: E8M0 block scale; the layer names it mtl::TensorDataType::ue8m0. E4M3 data and UE8M0 scale "
            "planes were created");
  EXPECT_EQ(capabilities.capability(LumoraMetalNumericFormat::auxiliaryUE8M0ScalePlane),
            (LumoraMetalCapability{State::supported,
                                   "Storage only: UE8M0 scale-plane API. E4M3 data and UE8M0 scale planes were created"}));
  // The probe creates and releases its objects the same way each time.
  EXPECT_EQ(LumoraMetalCapabilities::probe(*device), capabilities);
  EXPECT_EQ(LumoraMetalCapabilities::probeSystemDefaultDevice(), capabilities);
}

TEST(LumoraMetalCapabilities, WithoutADeviceEveryEntryIsUnavailable) {
  auto capabilities = LumoraMetalCapabilities::withoutDevice();
  EXPECT_FALSE(capabilities.deviceName.has_value());
  EXPECT_FALSE(capabilities.registryIdentifier.has_value());
  EXPECT_FALSE(capabilities.recommendedMaxWorkingSetSize.has_value());
  size_t entries = 0;
  for (const auto& [feature, capability] : capabilities.features) {
    EXPECT_EQ(capability, (LumoraMetalCapability{State::unavailable, "No system-default Metal device"}));
    ++entries;
  }
  for (const auto& [format, capability] : capabilities.numericFormats) {
    EXPECT_EQ(capability, (LumoraMetalCapability{State::unavailable, "No system-default Metal device"}));
    ++entries;
  }
  EXPECT_EQ(entries, 22u);
}

TEST(LumoraMetalCapabilities, LookupsOfUnprobedEntriesAndNames) {
  LumoraMetalCapabilities empty;
  EXPECT_EQ(empty.capability(LumoraMetalFeature::heaps), (LumoraMetalCapability{State::unavailable, "Capability was not probed"}));
  EXPECT_EQ(empty.capability(LumoraMetalNumericFormat::int2),
            (LumoraMetalCapability{State::unavailable, "Numeric format was not probed"}));
  EXPECT_EQ(allCases<LumoraMetalFeature>().front(), LumoraMetalFeature::metal4CommandSubmission);
  EXPECT_EQ(allCases<LumoraMetalFeature>().back(), LumoraMetalFeature::pipelineDataSetSerialization);
  EXPECT_EQ(Platform::Json::fromRawValue<LumoraMetalFeature>("argumentTablesAndGPUAddresses"),
            LumoraMetalFeature::argumentTablesAndGPUAddresses);
  EXPECT_FALSE(Platform::Json::fromRawValue<LumoraMetalFeature>("Tensors").has_value());
  EXPECT_EQ(Platform::Json::fromRawValue<LumoraMetalNumericFormat>("auxiliaryUE8M0ScalePlane"),
            LumoraMetalNumericFormat::auxiliaryUE8M0ScalePlane);
  EXPECT_EQ(Platform::Json::rawValue(State::unavailable), "unavailable");
  auto error = mtl::Error::layer(mtl::ErrorCode::unsupported, "makeTensor", "no such type");
  EXPECT_EQ(LumoraMetalCapabilities::probeErrorDetail(error), "mtl 2: no such type");
}

}  // namespace
