#pragma once
// The picture autoencoder of the Fast lane's FLUX Klein 4B model, run on the GPU.
//
// decode turns the final "packed128" latent of a generation into an RGBA8 picture; encode turns
// a source picture (RGBA8) into a packed latent the transformer takes as conditioning. Each
// request plans its buffers from the size alone (FluxKlein4BVAEAllocationPlan), unpacks or packs
// on the CPU over shared buffers and runs the network as one planned list of dispatches.
//
// One request at a time: a second call while one runs is refused at once, never queued. Any
// error after admission is stored and rethrown by every later call: the owner must replace a
// failed VAE. State is guarded by one mutex, never held across GPU work. Cancellation comes
// through the stop token and is thrown as LumoraCore::CancellationError.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BVAEAllocationPlan.h"
#include "LumoraInference/FluxKlein4BVAEWeights.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4DispatchOperation.h"
#include "Platform/Metal/MatrixMultiplication.h"

namespace mtl {
class Buffer;
class Device;
}  // namespace mtl

namespace LumoraMetal {
class Metal4Runtime;
}

namespace LumoraInference {

class FluxVAEPrimitives;

class FluxKlein4BVAE {
 public:
  // One commit the last request made: its label and how many operations it held.
  struct CommitRecord {
    std::string label;
    int64_t operations = 0;
    bool operator==(const CommitRecord&) const = default;
  };

  // Builds the operators from the validated source (whose mapping is no longer needed after),
  // and a runtime with 3 allocators and device barriers forced on.
  FluxKlein4BVAE(const FluxKlein4BVAESource& source, std::shared_ptr<mtl::Device> device);
  // Over operators already built (several VAEs may share one set of weights).
  explicit FluxKlein4BVAE(std::shared_ptr<const FluxKlein4BVAEOperators> operators);
  ~FluxKlein4BVAE();
  FluxKlein4BVAE(const FluxKlein4BVAE&) = delete;
  FluxKlein4BVAE& operator=(const FluxKlein4BVAE&) = delete;

  // W x H x 4 bytes of row-major RGBA8 from a [N, 128] BF16 latent on the operators' device.
  std::vector<uint8_t> decode(const LumoraMetal::LumoraTensorBuffer& latent, int64_t width, int64_t height,
                              std::stop_token stop = {});
  // A [N, 128] BF16 tensor labelled "flux.vae.reference-packed" from W x H x 4 bytes of RGBA8.
  LumoraMetal::LumoraTensorBuffer encode(std::span<const uint8_t> rgba, int64_t width, int64_t height,
                                         std::stop_token stop = {});

  // Runs the planned network over `input` (slot 0) and returns the output slot's buffer. Used by
  // decode and encode while they hold the in-flight flag, and by tests of the executor.
  std::shared_ptr<mtl::Buffer> execute(const FluxKlein4BVAEAllocationPlan& plan, std::shared_ptr<mtl::Buffer> input,
                                       std::stop_token stop = {});
  // Where the convolutions, the attention and the element-wise steps run (FluxVAEKernelBinding.h):
  // automatic (native on a CPU device that runs native kernels) unless set; `kernel` keeps the
  // OpenCL C kernels everywhere. Takes effect from the next request.
  void setHotPathImplementation(mtl::PrimitiveImplementation implementation);

  // The key transpose and the attention dispatch of one attention step over N = tokens, or the
  // one native attention that replaces both.
  std::vector<LumoraMetal::Metal4DispatchOperation> attentionOperations(const std::shared_ptr<mtl::Buffer>& query,
                                                                        const std::shared_ptr<mtl::Buffer>& keys,
                                                                        const std::shared_ptr<mtl::Buffer>& values,
                                                                        const std::shared_ptr<mtl::Buffer>& output,
                                                                        int64_t tokens) const;

  // A shared buffer of `length` bytes on the operators' device; throws "FLUX VAE allocation
  // failed: <label>, bytes=<length>" for a length below 1 or a refused allocation.
  std::shared_ptr<mtl::Buffer> makeBuffer(int64_t length, const std::string& label) const;
  // Throws "FLUX VAE logical output exceeds storage" or "FLUX VAE nonfinite result at element=<i>".
  static void requireFinite(const mtl::Buffer& buffer, int64_t byteCount);

  bool isInFlight() const;
  // The stored failure, or null.
  std::exception_ptr failure() const;
  std::vector<CommitRecord> lastRequestCommits() const;
  const FluxKlein4BVAEOperators& operators() const { return *operators_; }
  LumoraMetal::Metal4Runtime& runtime() const { return *runtime_; }

 private:
  // Admission steps 1 to 4 and the plan; returns the plan.
  FluxKlein4BVAEAllocationPlan admit(int64_t width, int64_t height, bool encode, const std::stop_token& stop);
  void fail(std::exception_ptr error);
  void finish();
  void commit(std::vector<LumoraMetal::Metal4DispatchOperation>& pending, const std::string& label,
              bool markPhases);

  mtl::PrimitiveImplementation hotPathImplementation() const;
  bool runsNatively(const std::string& kernel) const;
  // The native forms, made on first use (they need a device that runs native kernels).
  FluxVAEPrimitives& primitives() const;

  std::shared_ptr<const FluxKlein4BVAEOperators> operators_;
  std::unique_ptr<LumoraMetal::Metal4Runtime> runtime_;
  mutable std::mutex lock_;
  bool inFlight_ = false;
  std::exception_ptr failure_;
  std::vector<CommitRecord> commits_;
  mtl::PrimitiveImplementation implementation_ = mtl::PrimitiveImplementation::automatic;
  mutable std::mutex primitivesLock_;
  mutable std::unique_ptr<FluxVAEPrimitives> primitives_;
};

}  // namespace LumoraInference
