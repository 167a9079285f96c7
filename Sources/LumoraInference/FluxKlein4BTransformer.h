#pragma once
// One denoising step of the FLUX Klein 4B transformer on the GPU: double-stream blocks (image
// and text streams meeting in a joint attention), then single-stream blocks over the joined
// rows, recorded as one list and committed as exactly one command buffer.
//
// The text context is projected only at step 0 of a request and reused by steps 1 to 3, so the
// four steps are a contract bound to one request id and one context tensor (the same object).
// One step at a time: a concurrent call is refused at once, and any failure inside a step is
// kept and thrown again by every later call; the owner replaces the transformer.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "LumoraInference/FluxKlein4BProjectionWeights.h"
#include "LumoraInference/FluxKlein4BTransformerWorkspace.h"
#include "LumoraMetal/FluxKlein4BModelOperators.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4DispatchOperation.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Foundation/UUID.h"

namespace LumoraInference {

class FluxKlein4BTransformer {
 public:
  using Tensor = std::shared_ptr<LumoraMetal::LumoraTensorBuffer>;

  struct TextRequest {
    Platform::UUID id;
    Tensor context;  // compared by identity
    int64_t nextStep = 1;
  };

  // Builds the runtime (3 allocators, device barriers forced), the workspace and the operators
  // on the device of the weights' kernel library. Throws their errors.
  FluxKlein4BTransformer(FluxKlein4BProjectionWeights weights, int64_t imageTokens, int64_t textTokens);
  FluxKlein4BTransformer(const FluxKlein4BTransformer&) = delete;
  FluxKlein4BTransformer& operator=(const FluxKlein4BTransformer&) = delete;

  // input [image tokens, latent channels] BF16, context [text tokens, context width] BF16,
  // positions [text + image tokens, 4] float32 (text rows first), timestep in 0...1. Returns a
  // new "flux.klein.prediction" tensor [image tokens, latent channels] BF16. Throws
  // FluxKlein4BWeightError, a component's error or LumoraCore::CancellationError.
  Tensor step(const Tensor& input, const Tensor& context, const Tensor& positions, const Platform::UUID& requestID,
              int64_t step, float timestep, std::stop_token stop = {});

  // The operation list of one step; the text projection only when `isFirstStep`. Throws
  // FluxKlein4BWeightError for a missing projection or norm, the operators' errors, or
  // CancellationError; nothing is submitted.
  static std::vector<LumoraMetal::Metal4DispatchOperation> stepOperations(
      const LumoraMetal::LumoraTensorBuffer& input, const LumoraMetal::LumoraTensorBuffer& context,
      const LumoraMetal::LumoraTensorBuffer& positions, const LumoraMetal::LumoraTensorBuffer& prediction,
      bool isFirstStep, const FluxKlein4BProjectionWeights& weights,
      const LumoraMetal::FluxKlein4BModelOperators& operators, const FluxKlein4BTransformerWorkspace& workspace,
      float timestep, std::stop_token stop = {});

  const FluxKlein4BProjectionWeights& weights() const { return weights_; }
  const FluxKlein4BTransformerWorkspace& workspace() const { return *scratch_; }
  LumoraMetal::Metal4Runtime& runtime() { return *runtime_; }
  // Bookkeeping, for inspection.
  std::optional<TextRequest> textRequest() const;
  std::optional<Platform::UUID> completedRequestID() const;
  bool hasFailed() const;

 private:
  Tensor runStep(const Tensor& input, const Tensor& context, const Tensor& positions, const Platform::UUID& requestID,
                 int64_t step, float timestep, const std::stop_token& stop);

  FluxKlein4BProjectionWeights weights_;
  std::unique_ptr<LumoraMetal::Metal4Runtime> runtime_;
  std::unique_ptr<FluxKlein4BTransformerWorkspace> scratch_;
  std::unique_ptr<LumoraMetal::FluxKlein4BModelOperators> operators_;

  mutable std::mutex lock_;
  bool inFlight_ = false;
  std::exception_ptr failure_;
  std::optional<TextRequest> textRequest_;
  std::optional<Platform::UUID> completedRequestID_;
};

}  // namespace LumoraInference
