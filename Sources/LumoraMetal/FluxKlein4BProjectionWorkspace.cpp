#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "LumoraMetal/FluxKleinProjectionError.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// A shared buffer labelled "flux.klein." + name, or the allocation sentence.
std::shared_ptr<mtl::Buffer> makeScratch(mtl::Device& device, const std::string& name, int64_t length) {
  std::shared_ptr<mtl::Buffer> buffer;
  if (length >= 1 && static_cast<uint64_t>(length) <= device.maxBufferLength()) {
    try {
      buffer = device.makeBuffer(static_cast<uint64_t>(length), mtl::ResourceOptions{});
    } catch (const mtl::Error&) {
      buffer = nullptr;
    }
  }
  if (!buffer) throw FluxKleinProjectionError::allocationFailed(name, length);
  buffer->setLabel("flux.klein." + name);
  return buffer;
}

}  // namespace

FluxKlein4BProjectionWorkspace::AllocationPlan::AllocationPlan(int64_t tokens, int64_t columns) {
  bool valid = tokens >= 1 && tokens <= kInt32Max && columns >= 1 && columns <= kMaximumColumns &&
               columns % kRotationGroup == 0 && tokens <= kInt32Max / columns;
  if (!valid) throw FluxKleinProjectionError(FluxKleinProjectionError::kWorkspaceDimensions);
  maximumTokens = tokens;
  maximumColumns = columns;
  quantizedBytes = tokens * columns;
  scalesBytes = tokens * 4;
  invalidBytes = 4;
}

int64_t FluxKlein4BProjectionWorkspace::AllocationPlan::largestBytes() const {
  return std::max({quantizedBytes, scalesBytes, invalidBytes});
}

FluxKlein4BProjectionWorkspace::FluxKlein4BProjectionWorkspace(std::shared_ptr<mtl::Device> device,
                                                               int64_t maximumTokens, int64_t maximumColumns) {
  AllocationPlan plan(maximumTokens, maximumColumns);
  if (!device) throw FluxKleinProjectionError::allocationFailed("activation-int8", plan.quantizedBytes);
  // Locals first: a failure releases whatever was made before it.
  auto quantized = makeScratch(*device, "activation-int8", plan.quantizedBytes);
  auto scales = makeScratch(*device, "activation-scales", plan.scalesBytes);
  auto invalid = makeScratch(*device, "invalid-values", plan.invalidBytes);
  uint32_t clean = 0;
  std::memcpy(invalid->contents(), &clean, sizeof clean);
  maximumTokens_ = plan.maximumTokens;
  maximumColumns_ = plan.maximumColumns;
  device_ = std::move(device);
  quantized_ = std::move(quantized);
  scales_ = std::move(scales);
  invalid_ = std::move(invalid);
}

bool FluxKlein4BProjectionWorkspace::numericsFlagRaised() const {
  uint32_t flag = 0;
  std::memcpy(&flag, invalid_->contents(), sizeof flag);
  return flag != 0;
}

void FluxKlein4BProjectionWorkspace::requireFiniteNumerics() const {
  if (numericsFlagRaised()) throw FluxKleinProjectionError(FluxKleinProjectionError::kInvalidNumerics);
}

}  // namespace LumoraMetal
