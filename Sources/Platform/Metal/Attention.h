#pragma once
// The attention primitive: for every batch b, head h and query i,
//
//   O[b, i, h] = sum_j softmax_j(scale x Q[b, i, h] . K[b, j, h] + mask[b, j]) V[b, j, h]
//
// over the keys j that query i may see: all of them, or with a causal offset c those with
// j <= i + c. With fewer key-value heads than query heads (grouped-query attention, native path
// only) query head h reads key-value head h / (heads / keyValueHeads), and K and V rows hold
// keyValueHeads x head dimension values. Q, K, V and O are bf16 (as ushort), laid out tokens x heads x head dimension with
// row strides in elements (default heads x D): head h of token t starts at t x rowStride + h x D.
// The key mask is optional: f32 per batch and key, added to every score of that key (0 keeps a
// key, -infinity removes it). A query that sees no key at all gets zeros. Batches follow one
// another (batch stride = tokens x row stride of each tensor).
//
// The keys are processed in blocks with a running maximum and sum (the softmax is never formed
// over all keys at once). The native path splits the work into tasks of one head and 128
// queries, each holding O(128 x block) scores on its own core, and keeps K and V packed for the
// library's fast kernels (the size of K and V). Products sum in f32; the probabilities are
// rounded to bf16 before they weight V, as bf16 matrix units do.
//
// On a CPU device with native kernels it runs natively (oneDNN products per task and key
// block, in one parallel region); on other devices as an OpenCL kernel of the layer (head
// dimension up to 256).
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

struct AttentionDescriptor {
  bool hasKeyMask = false;
  PrimitiveImplementation implementation = PrimitiveImplementation::automatic;
  // Keys per block on the native path; 0 picks the default (512).
  uint64_t keyBlock = 0;
};

struct AttentionShape {
  uint64_t batch = 1;
  uint64_t queries = 0;
  uint64_t keys = 0;
  uint64_t heads = 0;
  uint64_t headDimension = 0;
  // 0: heads. Must divide heads.
  uint64_t keyValueHeads = 0;
  uint64_t queryRowStride = 0;   // 0: heads x headDimension
  uint64_t keyRowStride = 0;     // 0: keyValueHeads x headDimension (also for values)
  uint64_t valueRowStride = 0;
  uint64_t outputRowStride = 0;
  // 0: 1 / sqrt(headDimension).
  float scale = 0;
  // Query i sees keys j <= i + causalOffset; none: every key.
  std::optional<int64_t> causalOffset = std::nullopt;
  bool operator==(const AttentionShape&) const = default;
  bool operator<(const AttentionShape& other) const;
};

struct AttentionOperands {
  BufferBinding queries;
  BufferBinding keys;
  BufferBinding values;
  BufferBinding output;
  std::optional<BufferBinding> keyMask = std::nullopt;
};

class Attention : public std::enable_shared_from_this<Attention> {
 public:
  // Throws mtl::Error for an implementation the device cannot run.
  static std::shared_ptr<Attention> make(std::shared_ptr<Device> device, const AttentionDescriptor& descriptor);
  ~Attention();

  bool runsNatively() const { return native_; }
  // The plan for `shape` over `operands`, checked (sizes at least 1, strides at least a row,
  // buffers large enough, offsets multiples of the element size, the mask exactly when the
  // descriptor has one, a writable output). Throws mtl::Error.
  PrimitiveInvocation invocation(const AttentionShape& shape, AttentionOperands operands) const;
  void encode(ComputeCommandEncoder& encoder, const AttentionShape& shape, AttentionOperands operands) const;

  class Plan;

 private:
  Attention(std::shared_ptr<Device> device, const AttentionDescriptor& descriptor);

  std::shared_ptr<Device> device_;
  AttentionDescriptor descriptor_;
  bool native_ = false;
  std::shared_ptr<ComputePipelineState> pipeline_;
  mutable std::mutex plansLock_;
  mutable std::map<AttentionShape, std::shared_ptr<const Plan>> plans_;
};

}  // namespace mtl
