#pragma once
// Every step of a FLUX Klein transformer that is not a projection: modulated normalisation,
// SiLU, SwiGLU, gated residuals, row copies, query/key normalisation with rotary positions,
// joint attention and the timestep embedding. Each call validates its tensors (two-entry shape,
// row-major) and returns one dispatch operation with a fresh parameter buffer; nothing is
// submitted here. Model width 3072 (24 heads of 128), MLP width 9216.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4DispatchOperation.h"

namespace mtl {
class Buffer;
class ComputePipelineState;
}  // namespace mtl

namespace LumoraMetal {

class FluxKlein4BProjectionWorkspace;
class Metal4KernelLibrary;

class FluxKlein4BModelOperators {
 public:
  static constexpr int64_t kModelWidth = 3072;
  static constexpr int64_t kMLPWidth = 9216;
  static constexpr int64_t kHeads = 24;
  static constexpr int64_t kHeadWidth = 128;
  static constexpr int64_t kTimestepWidth = 256;
  // 1 / sqrt(128) as the Float32 with bits 0x3db504f3.
  static constexpr uint32_t kAttentionScaleBits = 0x3db504f3u;

  struct KernelEntry {
    const char* function;
    int64_t threadgroupWidth;
  };
  // The fixed kernel table, in order.
  static const std::vector<KernelEntry>& kernelTable();

  // The widths the operators are built for. The model's own are the defaults; a smaller model
  // of the same shape (a multiple of 256 wide, heads of 128, MLP a multiple of 256, neither
  // wider than the model's) runs through the same kernels, which is how the engine's tests run
  // a whole step on a model small enough to check against a host reference.
  struct Geometry {
    int64_t modelWidth = kModelWidth;
    int64_t mlpWidth = kMLPWidth;
    int64_t heads() const { return modelWidth / kHeadWidth; }
    bool operator==(const Geometry&) const = default;
  };

  // Throws FluxKleinProjectionError (device mismatch, SIMD width) or the library's pipeline
  // error; no object is made then. `workspace` must outlive the operators.
  FluxKlein4BModelOperators(std::shared_ptr<Metal4KernelLibrary> library,
                            std::shared_ptr<FluxKlein4BProjectionWorkspace> workspace);
  // The same for other widths; a geometry outside the rule above throws the graph contract sentence.
  FluxKlein4BModelOperators(std::shared_ptr<Metal4KernelLibrary> library,
                            std::shared_ptr<FluxKlein4BProjectionWorkspace> workspace, Geometry geometry);

  Metal4DispatchOperation modulatedNorm(const LumoraTensorBuffer& input, const LumoraTensorBuffer& modulation,
                                        int64_t offset, const LumoraTensorBuffer& output) const;
  Metal4DispatchOperation silu(const LumoraTensorBuffer& input, const LumoraTensorBuffer& output) const;
  Metal4DispatchOperation swiglu(const LumoraTensorBuffer& input, int64_t inputOffset, const LumoraTensorBuffer& output,
                                 int64_t outputOffset) const;
  Metal4DispatchOperation gatedResidual(const LumoraTensorBuffer& residual, const LumoraTensorBuffer& update,
                                        const LumoraTensorBuffer& modulation, int64_t offset) const;
  Metal4DispatchOperation copyRows(const LumoraTensorBuffer& source, int64_t sourceRow,
                                   const LumoraTensorBuffer& destination, int64_t destinationRow, int64_t rows,
                                   int64_t columns) const;
  // `queryScale` and `keyScale`: 128 BF16 weights each (exactly 256 bytes). `positions`: float32
  // [query rows, 4].
  Metal4DispatchOperation qkNormRoPE(const LumoraTensorBuffer& qkv, const std::shared_ptr<mtl::Buffer>& queryScale,
                                     const std::shared_ptr<mtl::Buffer>& keyScale, const LumoraTensorBuffer& positions,
                                     const LumoraTensorBuffer& query, const LumoraTensorBuffer& key,
                                     const LumoraTensorBuffer& value, int64_t rowOffset) const;
  Metal4DispatchOperation jointAttention(const LumoraTensorBuffer& query, const LumoraTensorBuffer& key,
                                         const LumoraTensorBuffer& value, const LumoraTensorBuffer& output,
                                         int64_t segmentRows, int64_t segmentStart) const;
  // `timestep` in [0, 1] (-0 accepted); output [1, 256].
  Metal4DispatchOperation timestepEmbedding(const LumoraTensorBuffer& output, float timestep) const;

  // The tensor contract every operator applies first. Throws the graph contract sentence.
  void requireTensor(const LumoraTensorBuffer& tensor, LumoraTensorElement element) const;
  // One operation of `kernel` over whole buffers at offsets 0, 1, 2, ...; throws
  // "Native FLUX graph pipeline is absent: <kernel>" when the kernel is not in the table.
  Metal4DispatchOperation operation(const std::string& kernel, const std::vector<std::shared_ptr<mtl::Buffer>>& buffers,
                                    mtl::Size threadgroups, int64_t threadsPerThreadgroup) const;

  const std::shared_ptr<Metal4KernelLibrary>& library() const { return library_; }
  const std::shared_ptr<FluxKlein4BProjectionWorkspace>& workspace() const { return workspace_; }
  const std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>>& pipelines() const { return pipelines_; }
  const Geometry& geometry() const { return geometry_; }

 protected:
  // For tests of a missing pipeline: the dictionary without `kernel`.
  void forgetPipeline(const std::string& kernel) { pipelines_.erase(kernel); }

 private:
  std::shared_ptr<mtl::Buffer> parameterBuffer(const void* bytes, size_t length) const;
  std::shared_ptr<mtl::Buffer> graphParameters(const uint32_t (&words)[8]) const;

  std::shared_ptr<Metal4KernelLibrary> library_;
  std::shared_ptr<FluxKlein4BProjectionWorkspace> workspace_;
  std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> pipelines_;
  Geometry geometry_;
};

}  // namespace LumoraMetal
