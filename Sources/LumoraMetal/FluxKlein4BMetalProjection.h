#pragma once
// One linear layer of the FLUX Klein transformer: BF16 weights, or the W8A8 "ConvRot" form
// (int8 weights rotated in groups of 1024 input columns, one float32 scale per output row).
// A projection only validates and builds dispatch operations; the engine commits them.
#include <cstdint>
#include <memory>
#include <vector>

#include "LumoraMetal/Metal4DispatchOperation.h"

namespace mtl {
class Buffer;
class ComputePipelineState;
}  // namespace mtl

namespace LumoraMetal {

class FluxKlein4BProjectionWorkspace;
class LumoraTensorBuffer;
class Metal4KernelLibrary;

class FluxKlein4BMetalProjection {
 public:
  static constexpr int64_t kMaximumRows = 27648;
  static constexpr int64_t kMaximumColumns = 12288;
  static constexpr int64_t kThreadgroupWidth = 128;
  static constexpr int64_t kRotateQuantizeWidth = 256;

  // `weights`: rows x columns, BF16 without `weightScales`, int8 with them (rows float32 scales,
  // each finite and above 0). The weights are never copied and must not change while the
  // projection lives. Throws FluxKleinProjectionError, or the library's pipeline error.
  FluxKlein4BMetalProjection(std::shared_ptr<Metal4KernelLibrary> library, std::shared_ptr<mtl::Buffer> weights,
                             std::shared_ptr<mtl::Buffer> weightScales, int64_t rows, int64_t columns);

  // input [T, columns] BF16 -> output [T, rows] BF16 = input x weights^T. One operation for BF16;
  // two for ConvRot (rotate-quantise into the workspace, then project), in execution order.
  // Throws FluxKleinProjectionError; nothing is encoded then.
  std::vector<Metal4DispatchOperation> encode(const LumoraTensorBuffer& input, const LumoraTensorBuffer& output,
                                              const FluxKlein4BProjectionWorkspace& workspace) const;

  int64_t rows() const { return rows_; }
  int64_t columns() const { return columns_; }
  bool isConvRot() const { return isConvRot_; }
  const std::shared_ptr<Metal4KernelLibrary>& library() const { return library_; }
  const std::shared_ptr<mtl::Buffer>& weights() const { return weights_; }
  const std::shared_ptr<mtl::Buffer>& weightScales() const { return weightScales_; }
  const std::shared_ptr<mtl::ComputePipelineState>& rotateQuantize() const { return rotateQuantize_; }
  const std::shared_ptr<mtl::ComputePipelineState>& project() const { return project_; }
  const std::shared_ptr<mtl::ComputePipelineState>& projectWide() const { return projectWide_; }

 private:
  int64_t rows_;
  int64_t columns_;
  bool isConvRot_;
  std::shared_ptr<Metal4KernelLibrary> library_;
  std::shared_ptr<mtl::Buffer> weights_;
  std::shared_ptr<mtl::Buffer> weightScales_;
  std::shared_ptr<mtl::ComputePipelineState> rotateQuantize_;
  std::shared_ptr<mtl::ComputePipelineState> project_;
  std::shared_ptr<mtl::ComputePipelineState> projectWide_;
};

}  // namespace LumoraMetal
