#pragma once
// The convolution primitive over NHWC bf16 images (as ushort):
//
//   output[n, y, x, o] = bias[o] + sum over (dy, dx, i) of
//       input'[n, y x stride + dy - pad, x x stride + dx - pad, i] x weights[o, dy, dx, i]
//
// with kernel size 1 or 3, pad (size - 1) / 2 (zeros outside the image), stride 1 or 2, and
// input' the input itself or, with `upsampleInput`, the input enlarged x2 by nearest neighbour
// (input'[y, x] = input[y / 2, x / 2]). Output size: ceil(H' / stride) x ceil(W' / stride),
// where H' and W' are the (enlarged) input's. Weights are O x size x size x I bf16 ("OHWI"),
// bias O f32. Products sum in f32; the output is rounded to bf16.
//
// The upsample is fused where that is exact: a 1x1 convolution commutes with nearest
// upsampling, so it runs at the input's resolution and each result is written to its 2x2
// block (with stride 2 it is the plain 1x1 convolution). A 3x3 convolution reads an enlarged
// copy of the input.
//
// On a CPU device with native kernels it runs natively (oneDNN; weights are packed once per
// weight buffer, see MatrixMultiplication.h, so the buffer's contents must not change
// afterwards); on other devices as an OpenCL kernel of the layer.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Metal/MatrixMultiplication.h"
#include "Platform/Metal/Primitive.h"

namespace mtl {

class ComputeCommandEncoder;
class ComputePipelineState;
class Device;

struct ConvolutionDescriptor {
  uint64_t kernelSize = 3;  // 1 or 3
  uint64_t stride = 1;      // 1 or 2
  bool hasBias = false;
  bool upsampleInput = false;
  PrimitiveImplementation implementation = PrimitiveImplementation::automatic;
  // Weights stored O x I x size x size ("OIHW", as most checkpoints keep them) instead of OHWI;
  // the native path packs from either layout, the kernel path reads OHWI only.
  bool weightsOIHW = false;
};

struct ConvolutionShape {
  uint64_t batch = 1;
  uint64_t height = 0;  // of the input as stored (before any upsampling)
  uint64_t width = 0;
  uint64_t inputChannels = 0;
  uint64_t outputChannels = 0;
  bool operator==(const ConvolutionShape&) const = default;
  bool operator<(const ConvolutionShape& other) const;
};

struct ConvolutionOperands {
  BufferBinding input;
  BufferBinding weights;
  BufferBinding output;
  std::optional<BufferBinding> bias = std::nullopt;
};

class Convolution : public std::enable_shared_from_this<Convolution> {
 public:
  // Throws mtl::Error for a kernel size or stride outside {1, 3} / {1, 2}, or an
  // implementation the device cannot run.
  static std::shared_ptr<Convolution> make(std::shared_ptr<Device> device, const ConvolutionDescriptor& descriptor);
  ~Convolution();

  // The output's height and width for `shape`.
  std::pair<uint64_t, uint64_t> outputSize(const ConvolutionShape& shape) const;
  // The plan for `shape` over `operands`, checked like the other primitives. Throws mtl::Error.
  PrimitiveInvocation invocation(const ConvolutionShape& shape, ConvolutionOperands operands) const;
  void encode(ComputeCommandEncoder& encoder, const ConvolutionShape& shape, ConvolutionOperands operands) const;

  class Plan;

 private:
  Convolution(std::shared_ptr<Device> device, const ConvolutionDescriptor& descriptor);

  std::shared_ptr<Device> device_;
  ConvolutionDescriptor descriptor_;
  std::shared_ptr<ComputePipelineState> pipeline_;  // the kernel path
  mutable std::mutex plansLock_;
  mutable std::map<ConvolutionShape, std::shared_ptr<const Plan>> plans_;
};

}  // namespace mtl
