#pragma once
// The scratch shared by every projection and model operator of one FLUX Klein transformer: the
// rotated int8 activations, one float32 scale per token row, and the numerics flag (one uint32,
// 0 = clean) that kernels raise on a non-finite value. The flag is cleared only when the
// workspace is made; the engine reads it after each committed step has completed.
#include <cstdint>
#include <memory>

namespace mtl {
class Buffer;
class Device;
}  // namespace mtl

namespace LumoraMetal {

class FluxKlein4BProjectionWorkspace {
 public:
  struct AllocationPlan {
    int64_t maximumTokens = 0;
    int64_t maximumColumns = 0;
    int64_t quantizedBytes = 0;
    int64_t scalesBytes = 0;
    int64_t invalidBytes = 0;

    // maximumTokens in 1...2^31-1, maximumColumns one of 1024, 2048, ..., 12288, and
    // tokens x columns within a signed 32-bit integer. Throws FluxKleinProjectionError.
    AllocationPlan(int64_t maximumTokens, int64_t maximumColumns);
    int64_t totalBytes() const { return quantizedBytes + scalesBytes + invalidBytes; }
    int64_t largestBytes() const;
    bool operator==(const AllocationPlan&) const = default;
  };

  static constexpr int64_t kRotationGroup = 1024;
  static constexpr int64_t kMaximumColumns = 12288;

  // Builds the plan, then the three shared buffers ("flux.klein.activation-int8",
  // "flux.klein.activation-scales", "flux.klein.invalid-values"), and clears the flag. Throws
  // FluxKleinProjectionError (the plan's sentence, or "FLUX <name> allocation failed: ...").
  FluxKlein4BProjectionWorkspace(std::shared_ptr<mtl::Device> device, int64_t maximumTokens, int64_t maximumColumns);
  FluxKlein4BProjectionWorkspace(const FluxKlein4BProjectionWorkspace&) = delete;
  FluxKlein4BProjectionWorkspace& operator=(const FluxKlein4BProjectionWorkspace&) = delete;

  int64_t maximumTokens() const { return maximumTokens_; }
  int64_t maximumColumns() const { return maximumColumns_; }
  const std::shared_ptr<mtl::Device>& device() const { return device_; }
  const std::shared_ptr<mtl::Buffer>& quantized() const { return quantized_; }
  const std::shared_ptr<mtl::Buffer>& scales() const { return scales_; }
  const std::shared_ptr<mtl::Buffer>& invalid() const { return invalid_; }

  // True when a kernel has raised the flag (read through the shared contents).
  bool numericsFlagRaised() const;
  // Throws "Native FLUX projection produced invalid numerics." when the flag is raised. Call
  // only after the commit that ran the kernels has completed.
  void requireFiniteNumerics() const;

 private:
  int64_t maximumTokens_;
  int64_t maximumColumns_;
  std::shared_ptr<mtl::Device> device_;
  std::shared_ptr<mtl::Buffer> quantized_;
  std::shared_ptr<mtl::Buffer> scales_;
  std::shared_ptr<mtl::Buffer> invalid_;
};

}  // namespace LumoraMetal
