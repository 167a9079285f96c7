#include "LumoraInference/FluxKlein4BProjectionWeights.h"

#include <string_view>

#include "LumoraInference/FluxKlein4BWeights.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

namespace {

std::shared_ptr<mtl::Buffer> copyOf(const SafeTensorsKit::SafeTensorsFile& archive,
                                    const SafeTensorsKit::SafeTensorDescriptor& descriptor, mtl::Device& device) {
  const auto bytes = archive.data(descriptor);
  return device.makeBuffer(bytes.data(), bytes.size());
}

}  // namespace

FluxKlein4BProjectionWeights FluxKlein4BProjectionWeights::upload(
    const FluxKlein4BWeights& weights, std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library) {
  FluxKlein4BProjectionWeights result;
  result.library = library;
  result.architecture = weights.architecture();
  auto& device = *library->device();
  for (const auto& [name, linear] : weights.linears()) {
    auto matrix = copyOf(weights.archive(), linear.weight, device);
    std::shared_ptr<mtl::Buffer> scales;
    if (linear.rowScale) scales = copyOf(weights.archive(), *linear.rowScale, device);
    result.projections[name] = std::make_shared<LumoraMetal::FluxKlein4BMetalProjection>(
        library, std::move(matrix), std::move(scales), linear.weight.shape[0], linear.weight.shape[1]);
  }
  const std::string_view prefix = FluxKlein4BWeights::kPrefix;
  for (const auto& entry : FluxKlein4BWeights::contract(weights.architecture())) {
    if (!entry.isNorm) continue;
    result.norms[entry.name] =
        copyOf(weights.archive(), weights.archive().descriptor(std::string(prefix) + entry.name), device);
  }
  return result;
}

}  // namespace LumoraInference
