#include "LumoraInference/FluxKlein4BTransformer.h"

#include <cmath>
#include <string>

#include "LumoraCore/Error.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraInference/FluxPhaseClock.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

namespace {

using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorElement;
using LumoraMetal::Metal4DispatchOperation;

constexpr const char* kInFlight = "Native FLUX transformer already has an in-flight request.";
constexpr const char* kContract = "Native FLUX input, context, position or timestep contract mismatch.";
constexpr const char* kOrdered = "Native FLUX requires an ordered four-step transformer request.";
constexpr const char* kUnfinished = "Native FLUX text projection request is unfinished or already completed.";
constexpr const char* kStale =
    "Native FLUX initial text projection is uninitialized, out of order or bound to stale context.";
constexpr const char* kOneCommandBuffer = "Native FLUX graph did not finish its own command buffer.";

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

bool fits(const FluxKlein4BTransformer::Tensor& tensor, std::vector<int64_t> shape, LumoraTensorElement element,
          const std::shared_ptr<mtl::Device>& device) {
  return tensor && tensor->shape() == shape && tensor->element() == element && tensor->buffer() &&
         tensor->buffer()->device() == device;
}

// Appends the operations of one named step of the list.
struct Recorder {
  const FluxKlein4BProjectionWeights& weights;
  const LumoraMetal::FluxKlein4BModelOperators& ops;
  const FluxKlein4BTransformerWorkspace& ws;
  std::vector<Metal4DispatchOperation> list;

  void add(Metal4DispatchOperation operation) { list.push_back(std::move(operation)); }

  void project(const std::string& name, const LumoraTensorBuffer& from, const LumoraTensorBuffer& to) {
    auto found = weights.projections.find(name);
    if (found == weights.projections.end() || !found->second) {
      std::string reason = "Native FLUX projection is absent: ";
      reason += name;
      throw FluxKlein4BWeightError(reason);
    }
    for (auto& operation : found->second->encode(from, to, *ws.projection)) list.push_back(std::move(operation));
  }

  void qkNormRoPE(const std::string& prefix, const LumoraTensorBuffer& qkv, const LumoraTensorBuffer& positions,
                  int64_t rowOffset) {
    auto query = weights.norms.find(prefix + ".query_norm.scale");
    auto key = weights.norms.find(prefix + ".key_norm.scale");
    if (query == weights.norms.end() || key == weights.norms.end()) {
      std::string reason = "Native FLUX Q/K norm is absent: ";
      reason += prefix;
      throw FluxKlein4BWeightError(reason);
    }
    add(ops.qkNormRoPE(qkv, query->second, key->second, positions, ws.query, ws.key, ws.value, rowOffset));
  }
};

}  // namespace

FluxKlein4BTransformer::FluxKlein4BTransformer(FluxKlein4BProjectionWeights weights, int64_t imageTokens,
                                               int64_t textTokens)
    : weights_(std::move(weights)) {
  const auto& device = weights_.library->device();
  runtime_ = std::make_unique<LumoraMetal::Metal4Runtime>(device, 3, true);
  runtime_->setTelemetryLibrary(weights_.library);
  scratch_ = std::make_unique<FluxKlein4BTransformerWorkspace>(device, imageTokens, textTokens, weights_.architecture);
  operators_ = std::make_unique<LumoraMetal::FluxKlein4BModelOperators>(
      weights_.library, scratch_->projection,
      LumoraMetal::FluxKlein4BModelOperators::Geometry{weights_.architecture.hiddenSize, weights_.architecture.mlpWidth});
}

std::optional<FluxKlein4BTransformer::TextRequest> FluxKlein4BTransformer::textRequest() const {
  std::lock_guard guard(lock_);
  return textRequest_;
}

std::optional<Platform::UUID> FluxKlein4BTransformer::completedRequestID() const {
  std::lock_guard guard(lock_);
  return completedRequestID_;
}

bool FluxKlein4BTransformer::hasFailed() const {
  std::lock_guard guard(lock_);
  return failure_ != nullptr;
}

FluxKlein4BTransformer::Tensor FluxKlein4BTransformer::step(const Tensor& input, const Tensor& context,
                                                            const Tensor& positions, const Platform::UUID& requestID,
                                                            int64_t step, float timestep, std::stop_token stop) {
  {
    std::lock_guard guard(lock_);
    if (failure_) std::rethrow_exception(failure_);
    if (inFlight_) throw FluxKlein4BWeightError(kInFlight);
    inFlight_ = true;
  }
  try {
    Tensor prediction = runStep(input, context, positions, requestID, step, timestep, stop);
    std::lock_guard guard(lock_);
    inFlight_ = false;
    return prediction;
  } catch (...) {
    std::lock_guard guard(lock_);
    failure_ = std::current_exception();
    inFlight_ = false;
    throw;
  }
}

FluxKlein4BTransformer::Tensor FluxKlein4BTransformer::runStep(const Tensor& input, const Tensor& context,
                                                               const Tensor& positions,
                                                               const Platform::UUID& requestID, int64_t step,
                                                               float timestep, const std::stop_token& stop) {
  const auto& a = weights_.architecture;
  const auto& device = weights_.library->device();
  const int64_t images = scratch_->imageTokens, texts = scratch_->textTokens;
  // The negated comparisons also refuse NaN; both zeros pass.
  const bool valid = fits(input, {images, a.latentChannels}, LumoraTensorElement::bfloat16, device) &&
                     fits(context, {texts, a.contextWidth}, LumoraTensorElement::bfloat16, device) &&
                     fits(positions, {images + texts, 4}, LumoraTensorElement::float32, device) &&
                     std::isfinite(timestep) && timestep >= 0.0f && timestep <= 1.0f;
  if (!valid) throw FluxKlein4BWeightError(kContract);
  checkCancellation(stop);
  scratch_->projection->requireFiniteNumerics();
  if (step < 0 || step > 3) throw FluxKlein4BWeightError(kOrdered);
  {
    std::lock_guard guard(lock_);
    if (step == 0) {
      if (textRequest_ || completedRequestID_ == requestID) throw FluxKlein4BWeightError(kUnfinished);
    } else if (!textRequest_ || !(textRequest_->id == requestID) || textRequest_->nextStep != step ||
               textRequest_->context.get() != context.get()) {
      throw FluxKlein4BWeightError(kStale);
    }
  }
  auto prediction = std::make_shared<LumoraTensorBuffer>(device, std::vector<int64_t>{images, a.latentChannels},
                                                         LumoraTensorElement::bfloat16, mtl::ResourceOptions{},
                                                         std::string("flux.klein.prediction"));
  auto operations = stepOperations(*input, *context, *positions, *prediction, step == 0, weights_, *operators_,
                                   *scratch_, timestep, stop);
  checkCancellation(stop);
  const std::string ordinal = std::to_string(step + 1);
  FluxPhaseClock::mark("step-" + ordinal + "-encoded", "ops=" + std::to_string(operations.size()));
  const auto report = runtime_->commit(std::move(operations), std::string("flux.klein.full-backbone"));
  const auto& timings = report.timings;
  std::string detail = "gpu_s=";
  detail += FluxPhaseClock::shortest(report.gpuEndTime - report.gpuStartTime);
  detail += " encode_us=";
  detail += FluxPhaseClock::shortest(timings ? timings->encoderRecordMicroseconds : -1.0);
  detail += " tables_us=";
  detail += FluxPhaseClock::shortest(timings ? timings->argumentTablesMicroseconds : -1.0);
  detail += " residency_us=";
  detail += FluxPhaseClock::shortest(timings ? timings->residencyMicroseconds : -1.0);
  FluxPhaseClock::mark("step-" + ordinal + "-gpu-joined", detail);
  if (report.commandBufferCount != 1) throw FluxKlein4BWeightError(kOneCommandBuffer);
  scratch_->projection->requireFiniteNumerics();
  checkCancellation(stop);
  std::lock_guard guard(lock_);
  if (step == 3) {
    textRequest_.reset();
    completedRequestID_ = requestID;
  } else {
    textRequest_ = TextRequest{requestID, context, step + 1};
  }
  return prediction;
}

std::vector<Metal4DispatchOperation> FluxKlein4BTransformer::stepOperations(
    const LumoraTensorBuffer& input, const LumoraTensorBuffer& context, const LumoraTensorBuffer& positions,
    const LumoraTensorBuffer& prediction, bool isFirstStep, const FluxKlein4BProjectionWeights& weights,
    const LumoraMetal::FluxKlein4BModelOperators& operators, const FluxKlein4BTransformerWorkspace& ws, float timestep,
    std::stop_token stop) {
  const auto& a = weights.architecture;
  const int64_t texts = ws.textTokens, images = ws.imageTokens, h = a.hiddenSize;
  const int64_t attentionGate = 2 * h, mlpShift = 3 * h, mlpGate = 5 * h;
  Recorder r{weights, operators, ws, {}};
  const auto& ops = operators;

  // Timestep and modulation.
  r.add(ops.timestepEmbedding(ws.embedding, timestep));
  r.project("time_in.in_layer", ws.embedding, ws.timeHidden);
  r.add(ops.silu(ws.timeHidden, ws.activatedVector));
  r.project("time_in.out_layer", ws.activatedVector, ws.vector);
  r.add(ops.silu(ws.vector, ws.activatedVector));
  r.project("double_stream_modulation_img.lin", ws.activatedVector, ws.imageModulation);
  r.project("double_stream_modulation_txt.lin", ws.activatedVector, ws.textModulation);
  r.project("single_stream_modulation.lin", ws.activatedVector, ws.singleModulation);
  r.project("final_layer.adaLN_modulation.1", ws.activatedVector, ws.finalModulation);

  // Streams; the text stream restarts from the step-0 projection at every step.
  r.project("img_in", input, ws.image);
  if (isFirstStep) r.project("txt_in", context, ws.initialText);
  r.add(ops.copyRows(ws.initialText, 0, ws.text, 0, texts, h));

  for (int64_t d = 0; d < a.doubleBlockCount; ++d) {
    checkCancellation(stop);
    const std::string prefix = "double_blocks." + std::to_string(d);
    r.add(ops.modulatedNorm(ws.image, ws.imageModulation, 0, ws.imageNormalized));
    r.add(ops.modulatedNorm(ws.text, ws.textModulation, 0, ws.textNormalized));
    r.project(prefix + ".img_attn.qkv", ws.imageNormalized, ws.imageQKV);
    r.project(prefix + ".txt_attn.qkv", ws.textNormalized, ws.textQKV);
    r.qkNormRoPE(prefix + ".img_attn.norm", ws.imageQKV, positions, texts);
    r.qkNormRoPE(prefix + ".txt_attn.norm", ws.textQKV, positions, 0);
    r.add(ops.jointAttention(ws.query, ws.key, ws.value, ws.attention, texts, 0));
    r.add(ops.copyRows(ws.attention, texts, ws.imageAttention, 0, images, h));
    r.add(ops.copyRows(ws.attention, 0, ws.textAttention, 0, texts, h));
    r.project(prefix + ".img_attn.proj", ws.imageAttention, ws.imageUpdate);
    r.project(prefix + ".txt_attn.proj", ws.textAttention, ws.textUpdate);
    r.add(ops.gatedResidual(ws.image, ws.imageUpdate, ws.imageModulation, attentionGate));
    r.add(ops.gatedResidual(ws.text, ws.textUpdate, ws.textModulation, attentionGate));
    r.add(ops.modulatedNorm(ws.image, ws.imageModulation, mlpShift, ws.imageNormalized));
    r.add(ops.modulatedNorm(ws.text, ws.textModulation, mlpShift, ws.textNormalized));
    r.project(prefix + ".img_mlp.0", ws.imageNormalized, ws.imageWide);
    r.project(prefix + ".txt_mlp.0", ws.textNormalized, ws.textWide);
    r.add(ops.swiglu(ws.imageWide, 0, ws.imageMLP, 0));
    r.add(ops.swiglu(ws.textWide, 0, ws.textMLP, 0));
    r.project(prefix + ".img_mlp.2", ws.imageMLP, ws.imageUpdate);
    r.project(prefix + ".txt_mlp.2", ws.textMLP, ws.textUpdate);
    r.add(ops.gatedResidual(ws.image, ws.imageUpdate, ws.imageModulation, mlpGate));
    r.add(ops.gatedResidual(ws.text, ws.textUpdate, ws.textModulation, mlpGate));
  }

  r.add(ops.copyRows(ws.text, 0, ws.joint, 0, texts, h));
  r.add(ops.copyRows(ws.image, 0, ws.joint, texts, images, h));

  for (int64_t s = 0; s < a.singleBlockCount; ++s) {
    checkCancellation(stop);
    const std::string prefix = "single_blocks." + std::to_string(s);
    r.add(ops.modulatedNorm(ws.joint, ws.singleModulation, 0, ws.jointNormalized));
    r.project(prefix + ".linear1", ws.jointNormalized, ws.jointWide);
    r.qkNormRoPE(prefix + ".norm", ws.jointWide, positions, 0);
    r.add(ops.jointAttention(ws.query, ws.key, ws.value, ws.attention, texts, 0));
    r.add(ops.copyRows(ws.attention, 0, ws.jointLinear2Input, 0, texts + images, h));
    r.add(ops.swiglu(ws.jointWide, a.qkvWidth(), ws.jointLinear2Input, h));
    r.project(prefix + ".linear2", ws.jointLinear2Input, ws.jointUpdate);
    r.add(ops.gatedResidual(ws.joint, ws.jointUpdate, ws.singleModulation, attentionGate));
  }

  r.add(ops.copyRows(ws.joint, texts, ws.image, 0, images, h));
  r.add(ops.modulatedNorm(ws.image, ws.finalModulation, 0, ws.imageNormalized));
  r.project("final_layer.linear", ws.imageNormalized, prediction);
  return std::move(r.list);
}

}  // namespace LumoraInference
