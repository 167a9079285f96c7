#include "LumoraMetal/LumoraMetalCapabilities.h"

#include <exception>
#include <functional>

#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/CommandAllocator.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/CommandQueue.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/Heap.h"
#include "Platform/Metal/PipelineArchive.h"
#include "Platform/Metal/ResidencySet.h"
#include "Platform/Metal/SharedEvent.h"
#include "Platform/Metal/Tensor.h"
#include "Platform/Json/Json.h"

namespace LumoraMetal {

namespace {

using State = LumoraMetalCapability::State;

LumoraMetalCapability supported(std::string detail) { return {State::supported, std::move(detail)}; }
LumoraMetalCapability unavailable(std::string detail) { return {State::unavailable, std::move(detail)}; }

// Runs one probe; any error of the layer becomes that feature's unavailable state.
LumoraMetalCapability attempt(const std::function<LumoraMetalCapability()>& probe) {
  try {
    return probe();
  } catch (const mtl::Error& error) {
    return unavailable(LumoraMetalCapabilities::probeErrorDetail(error));
  } catch (const std::exception& error) {
    return unavailable(error.what());
  }
}

LumoraMetalCapability probeMetal4CommandSubmission(mtl::Device& device) {
  if (!device.supportsFamily(mtl::GPUFamily::metal4)) return unavailable("Device does not support mtl::GPUFamily::metal4");
  return attempt([&] {
    auto queue = device.makeCommandQueue();
    auto allocator = device.makeCommandAllocator();
    auto buffer = device.makeCommandBuffer();
    return supported("Metal 4 family and submission objects are available");
  });
}

LumoraMetalCapability probeTensor(mtl::Device& device, mtl::TensorDataType dataType, std::vector<int64_t> dimensions) {
  auto extents = mtl::TensorExtents::make(dimensions);
  if (!extents) return unavailable("mtl::TensorExtents rejected probe dimensions");
  return attempt([&] {
    mtl::TensorDescriptor descriptor;
    descriptor.dimensions = *extents;
    descriptor.dataType = dataType;
    descriptor.usage = mtl::TensorUsage::compute;
    device.makeTensor(descriptor);
    return supported("mtl::Tensor creation succeeded");
  });
}

LumoraMetalCapability probeMultiPlaneTensor(mtl::Device& device) {
  auto extents = mtl::TensorExtents::make(std::vector<int64_t>{32});
  auto factors = mtl::TensorExtents::make(std::vector<int64_t>{32});
  if (!extents || !factors) return unavailable("mtl::TensorExtents rejected multi-plane dimensions");
  return attempt([&] {
    mtl::TensorDescriptor descriptor;
    descriptor.dimensions = *extents;
    descriptor.dataType = mtl::TensorDataType::fp8E4M3;
    descriptor.usage = mtl::TensorUsage::compute;
    descriptor.auxiliaryPlanes[1] = {mtl::TensorDataType::ue8m0, *factors};
    auto tensor = device.makeTensor(descriptor);
    if (tensor->auxiliaryPlaneCount() >= 1) return supported("E4M3 data and UE8M0 scale planes were created");
    return unavailable("Tensor was created without its requested scale plane");
  });
}

LumoraMetalCapability probeArgumentTable(mtl::Device& device) {
  return attempt([&] {
    auto table = device.makeArgumentTable({1, true, ""});
    std::shared_ptr<mtl::Buffer> buffer;
    try {
      buffer = device.makeBuffer(16, mtl::ResourceOptions{});
    } catch (const mtl::Error& error) {
      return unavailable("Buffer creation for GPU-address probe failed: " + LumoraMetalCapabilities::probeErrorDetail(error));
    }
    table->setBuffer(buffer, 0, 0);
    return supported("Argument table accepted an mtl::BufferBinding");
  });
}

LumoraMetalCapability probeHeap(mtl::Device& device, mtl::HeapType type) {
  std::string name = mtl::toString(type);
  try {
    device.makeHeap({16384, mtl::StorageMode::private_, type});
    return supported("Heap creation succeeded for " + name);
  } catch (const std::exception&) {
    return unavailable("makeHeap returned nil for " + name);
  }
}

// A format the layer can store but no kernel of it reads says so.
LumoraMetalCapability storageOnly(LumoraMetalCapability capability) {
  if (capability.state == State::supported) capability.detail = "Storage only: " + capability.detail;
  return capability;
}

}  // namespace

std::string LumoraMetalCapabilities::probeErrorDetail(const mtl::Error& error) {
  return error.domain() + " " + std::to_string(error.code()) + ": " + error.description();
}

LumoraMetalCapabilities LumoraMetalCapabilities::probe(mtl::Device& device) {
  LumoraMetalCapabilities result;
  auto& f = result.features;
  f[LumoraMetalFeature::metal4CommandSubmission] = probeMetal4CommandSubmission(device);
  f[LumoraMetalFeature::tensors] = probeTensor(device, mtl::TensorDataType::float16, {1});
  f[LumoraMetalFeature::multiPlaneTensors] = probeMultiPlaneTensor(device);
  f[LumoraMetalFeature::argumentTablesAndGPUAddresses] = probeArgumentTable(device);
  f[LumoraMetalFeature::residencySets] = attempt([&] {
    device.makeResidencySet({});
    return supported("Residency set creation succeeded");
  });
  f[LumoraMetalFeature::heaps] = probeHeap(device, mtl::HeapType::automatic);
  f[LumoraMetalFeature::placementHeaps] = probeHeap(device, mtl::HeapType::placement);
  f[LumoraMetalFeature::sparseResources] = device.supportsPlacementSparse()
                                               ? supported("Device reports supportsPlacementSparse")
                                               : unavailable("Device reports supportsPlacementSparse == false");
  f[LumoraMetalFeature::metalIO] = unavailable("Metal I/O command queues are not offered by the mtl layer");
  f[LumoraMetalFeature::sharedEvents] = attempt([&] {
    device.makeSharedEvent();
    return supported("Shared event creation succeeded");
  });
  auto counterSets = device.counterSets();
  f[LumoraMetalFeature::counterSets] =
      counterSets.empty() ? unavailable("Device exposes no counter sets")
                          : supported("Device exposes " + std::to_string(counterSets.size()) + " counter set(s)");
  f[LumoraMetalFeature::metal4Compiler] = attempt([&] {
    device.makeCompiler({});
    return supported("mtl::Compiler creation succeeded");
  });
  f[LumoraMetalFeature::pipelineDataSetSerialization] = attempt([&] {
    device.makePipelineDataSetSerializer({static_cast<uint32_t>(mtl::PipelineDataSetSerializerConfiguration::captureDescriptors) |
                                          static_cast<uint32_t>(mtl::PipelineDataSetSerializerConfiguration::captureBinaries)});
    return supported("Pipeline data-set serializer creation succeeded");
  });

  auto& n = result.numericFormats;
  const std::pair<LumoraMetalNumericFormat, mtl::TensorDataType> formats[] = {
      {LumoraMetalNumericFormat::metalFP8E4M3, mtl::TensorDataType::fp8E4M3},
      {LumoraMetalNumericFormat::metalFP8E5M2, mtl::TensorDataType::fp8E5M2},
      {LumoraMetalNumericFormat::metalFP4E2M1, mtl::TensorDataType::fp4E2M1},
      {LumoraMetalNumericFormat::int4, mtl::TensorDataType::int4},
      {LumoraMetalNumericFormat::uint4, mtl::TensorDataType::uint4},
      {LumoraMetalNumericFormat::int2, mtl::TensorDataType::int2},
      {LumoraMetalNumericFormat::uint2, mtl::TensorDataType::uint2},
  };
  // No kernel or primitive of the layer computes on these formats yet: tensors of them can be
  // made and bound (engines unpack them in their own kernels), so "supported" means storage.
  for (const auto& [format, type] : formats) n[format] = storageOnly(probeTensor(device, type, {32}));
  const auto& planes = f[LumoraMetalFeature::multiPlaneTensors];
  n[LumoraMetalNumericFormat::auxiliaryE8M0ScalePlane] = storageOnly(
      {planes.state, "E8M0 block scale; the layer names it mtl::TensorDataType::ue8m0. " + planes.detail});
  n[LumoraMetalNumericFormat::auxiliaryUE8M0ScalePlane] = storageOnly({planes.state, "UE8M0 scale-plane API. " + planes.detail});

  result.deviceName = device.name();
  result.registryIdentifier = device.registryID();
  result.recommendedMaxWorkingSetSize = device.recommendedMaxWorkingSetSize();
  return result;
}

LumoraMetalCapabilities LumoraMetalCapabilities::withoutDevice() {
  LumoraMetalCapabilities result;
  for (auto feature : Platform::Json::allCases<LumoraMetalFeature>()) {
    result.features[feature] = unavailable("No system-default Metal device");
  }
  for (auto format : Platform::Json::allCases<LumoraMetalNumericFormat>()) {
    result.numericFormats[format] = unavailable("No system-default Metal device");
  }
  return result;
}

LumoraMetalCapabilities LumoraMetalCapabilities::probeSystemDefaultDevice() {
  auto device = mtl::Device::systemDefault();
  return device ? probe(*device) : withoutDevice();
}

LumoraMetalCapability LumoraMetalCapabilities::capability(LumoraMetalFeature feature) const {
  auto it = features.find(feature);
  return it == features.end() ? unavailable("Capability was not probed") : it->second;
}

LumoraMetalCapability LumoraMetalCapabilities::capability(LumoraMetalNumericFormat format) const {
  auto it = numericFormats.find(format);
  return it == numericFormats.end() ? unavailable("Numeric format was not probed") : it->second;
}

}  // namespace LumoraMetal
