#pragma once
// The picture VAE's operations in their native forms, for a CPU device that runs native
// kernels: each builds one runtime operation that runs in queue order like the dispatch it
// replaces, over the same BF16 HWC buffers.
//
// - Convolutions run as the GPU layer's convolution (3 x 3, with or without the x2 nearest
//   upsampling) or matrix product (1 x 1, and the stride-2 product over gathered columns). The
//   weights are read as stored (out x in x k x k) and packed once per weight buffer by the
//   layer, so a weight buffer's contents must not change after its first use; each bias is
//   widened to f32 once per bias buffer (exactly: every BF16 value is an f32 value).
// - The 512-channel attention runs as the layer's attention (one head), on the keys as they
//   are: no transposed copy is made.
// - Group normalisation (optionally followed by SiLU), SiLU and addition run as native loops
//   computing what their OpenCL kernels compute, in single precision, rounded to nearest even.
//
// Thread-safe; the objects made here live as long as this value.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "LumoraMetal/Metal4DispatchOperation.h"

namespace mtl {
class Attention;
class Buffer;
class Convolution;
class Device;
class MatrixMultiplication;
}  // namespace mtl

namespace LumoraInference {

class FluxVAEPrimitives {
 public:
  using Buffer = std::shared_ptr<mtl::Buffer>;
  using Operation = LumoraMetal::Metal4DispatchOperation;

  // Throws mtl::Error when `device` cannot run native primitives.
  explicit FluxVAEPrimitives(std::shared_ptr<mtl::Device> device);
  ~FluxVAEPrimitives();
  FluxVAEPrimitives(const FluxVAEPrimitives&) = delete;
  FluxVAEPrimitives& operator=(const FluxVAEPrimitives&) = delete;

  // Whether convolution() takes this kernel size and factor (1 or 3; 1 or 2).
  static bool convolves(int64_t kernel, int64_t factor);
  // A w x h output of `outputs` channels from a (w / factor) x (h / factor) input of `inputs`,
  // zero padding k / 2, `weight` out x in x k x k BF16 and `bias` out BF16. Throws mtl::Error
  // for buffers too small.
  Operation convolution(const Buffer& input, const Buffer& weight, const Buffer& bias, const Buffer& output,
                        int64_t w, int64_t h, int64_t inputs, int64_t outputs, int64_t kernel, int64_t factor);
  // output[p, o] = bias[o] + sum_k columns[p, k] x weight[o, k] over `pixels` rows of `inner`.
  Operation columnsProduct(const Buffer& columns, const Buffer& weight, const Buffer& bias, const Buffer& output,
                           int64_t pixels, int64_t inner, int64_t outputs);
  // Single-head attention over 512 channels of `tokens` tokens, scale 1 / sqrt(512).
  Operation attention(const Buffer& query, const Buffer& keys, const Buffer& values, const Buffer& output,
                      int64_t tokens);
  // 32 groups of C / 32 channels over `pixels` pixels, epsilon 0.000001, then SiLU when `silu`.
  Operation groupNorm(const Buffer& input, const Buffer& weight, const Buffer& bias, const Buffer& output,
                      int64_t pixels, int64_t channels, bool silu);
  Operation silu(const Buffer& input, const Buffer& output, int64_t count);
  Operation add(const Buffer& input, const Buffer& extra, const Buffer& output, int64_t count);

 private:
  Buffer floatBias(const Buffer& bias, int64_t count);

  std::shared_ptr<mtl::Device> device_;
  std::shared_ptr<mtl::Convolution> convolution3_;
  std::shared_ptr<mtl::Convolution> convolution3Up_;
  std::shared_ptr<mtl::Convolution> convolution1Up_;
  std::shared_ptr<mtl::MatrixMultiplication> product_;
  std::shared_ptr<mtl::Attention> attention_;
  std::mutex lock_;
  // By the BF16 bias buffer, which the entry keeps alive so its address is never reused.
  std::map<const mtl::Buffer*, std::pair<Buffer, Buffer>> biases_;
};

}  // namespace LumoraInference
