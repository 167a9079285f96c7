#include "LumoraInference/FluxKlein4BVAE.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "LumoraCore/Error.h"
#include "LumoraInference/FluxKlein4BImageGeometry.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraInference/FluxPhaseClock.h"
#include "LumoraInference/FluxVAEKernelBinding.h"
#include "LumoraInference/FluxVAEPrimitives.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

namespace {

constexpr size_t kMessageCapacity = 1024;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

uint32_t floatBits(float value) { return std::bit_cast<uint32_t>(value); }

uint16_t* words(const std::shared_ptr<mtl::Buffer>& buffer) { return static_cast<uint16_t*>(buffer->contents()); }

}  // namespace

FluxKlein4BVAE::FluxKlein4BVAE(const FluxKlein4BVAESource& source, std::shared_ptr<mtl::Device> device)
    : FluxKlein4BVAE(std::make_shared<const FluxKlein4BVAEOperators>(source, std::move(device))) {}

FluxKlein4BVAE::FluxKlein4BVAE(std::shared_ptr<const FluxKlein4BVAEOperators> operators)
    : operators_(std::move(operators)) {
  runtime_ = std::make_unique<LumoraMetal::Metal4Runtime>(operators_->library()->device(), 3, true);
  runtime_->setTelemetryLibrary(operators_->library());
}

FluxKlein4BVAE::~FluxKlein4BVAE() = default;

void FluxKlein4BVAE::setHotPathImplementation(mtl::PrimitiveImplementation implementation) {
  std::lock_guard guard(lock_);
  implementation_ = implementation;
}

mtl::PrimitiveImplementation FluxKlein4BVAE::hotPathImplementation() const {
  std::lock_guard guard(lock_);
  return implementation_;
}

bool FluxKlein4BVAE::runsNatively(const std::string& kernel) const {
  return fluxVAEKernelImplementation(kernel, *operators_->library()->device(), hotPathImplementation()) ==
         FluxVAEKernelImplementation::nativePrimitive;
}

FluxVAEPrimitives& FluxKlein4BVAE::primitives() const {
  std::lock_guard guard(primitivesLock_);
  if (!primitives_) primitives_ = std::make_unique<FluxVAEPrimitives>(operators_->library()->device());
  return *primitives_;
}

bool FluxKlein4BVAE::isInFlight() const {
  std::lock_guard guard(lock_);
  return inFlight_;
}

std::exception_ptr FluxKlein4BVAE::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

std::vector<FluxKlein4BVAE::CommitRecord> FluxKlein4BVAE::lastRequestCommits() const {
  std::lock_guard guard(lock_);
  return commits_;
}

FluxKlein4BVAEAllocationPlan FluxKlein4BVAE::admit(int64_t width, int64_t height, bool encode,
                                                   const std::stop_token& stop) {
  {
    std::lock_guard guard(lock_);
    if (failure_) std::rethrow_exception(failure_);
    if (inFlight_) throw FluxKlein4BWeightError("FLUX VAE already has an in-flight request");
    checkCancellation(stop);
    inFlight_ = true;
    commits_.clear();
  }
  try {
    FluxKlein4BImageGeometry geometry(width, height);
    return FluxKlein4BVAEAllocationPlan(geometry.width, geometry.height, encode);
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

void FluxKlein4BVAE::fail(std::exception_ptr error) {
  std::lock_guard guard(lock_);
  failure_ = std::move(error);
  inFlight_ = false;
}

void FluxKlein4BVAE::finish() {
  std::lock_guard guard(lock_);
  inFlight_ = false;
}

std::shared_ptr<mtl::Buffer> FluxKlein4BVAE::makeBuffer(int64_t length, const std::string& label) const {
  std::shared_ptr<mtl::Buffer> buffer;
  const auto& device = operators_->library()->device();
  if (length > 0 && static_cast<uint64_t>(length) <= device->maxBufferLength()) {
    try {
      buffer = device->makeBuffer(static_cast<uint64_t>(length));
    } catch (const std::exception&) {
      buffer = nullptr;
    }
  }
  if (!buffer) {
    throw FluxKlein4BWeightError("FLUX VAE allocation failed: " + label + ", bytes=" + std::to_string(length));
  }
  buffer->setLabel(label);
  return buffer;
}

void FluxKlein4BVAE::requireFinite(const mtl::Buffer& buffer, int64_t byteCount) {
  if (byteCount < 0 || static_cast<uint64_t>(byteCount) > buffer.length()) {
    throw FluxKlein4BWeightError("FLUX VAE logical output exceeds storage");
  }
  if (byteCount <= 1) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer.contents());
  const int64_t count = byteCount / 2;
  for (int64_t i = 0; i < count; ++i) {
    uint16_t value;
    std::memcpy(&value, bytes + 2 * i, 2);
    if ((value & 0x7F80) == 0x7F80) {
      throw FluxKlein4BWeightError("FLUX VAE nonfinite result at element=" + std::to_string(i));
    }
  }
}

std::vector<uint8_t> FluxKlein4BVAE::decode(const LumoraMetal::LumoraTensorBuffer& latent, int64_t width,
                                            int64_t height, std::stop_token stop) {
  FluxKlein4BVAEAllocationPlan plan = admit(width, height, false, stop);
  try {
    const int64_t gridWidth = width / 16;
    const int64_t gridHeight = height / 16;
    const int64_t tokens = gridWidth * gridHeight;
    if (latent.shape() != std::vector<int64_t>{tokens, 128} ||
        latent.element() != LumoraMetal::LumoraTensorElement::bfloat16 || !latent.buffer() ||
        latent.buffer()->device() != operators_->library()->device()) {
      throw FluxKlein4BWeightError("FLUX VAE input is not the actual packed128 BF16 latent");
    }
    auto raw = makeBuffer(plan.rawInputBytes, "flux.vae.raw-latent");
    auto mean = operators_->tensor("bn.running_mean");
    auto variance = operators_->tensor("bn.running_var");
    char message[kMessageCapacity] = {0};
    if (fluxLatentUnpack(words(latent.buffer()), words(raw), words(mean), words(variance),
                         static_cast<uint32_t>(gridWidth), static_cast<uint32_t>(gridHeight), message,
                         sizeof message) != 0) {
      throw FluxKlein4BWeightError(message);
    }
    FluxPhaseClock::mark("vae-unpacked", "");
    auto picture = execute(plan, raw, stop);
    FluxPhaseClock::mark("vae-graph-joined", "");
    requireFinite(*picture, width * height * 6);
    FluxPhaseClock::mark("vae-finite-checked", "");
    checkCancellation(stop);

    auto rgba = makeBuffer(plan.outputConversionBytes, "flux.vae.rgba8");
    auto parameters = makeBuffer(4, "flux.vae.parameters");
    const uint32_t pixels = static_cast<uint32_t>(width * height);
    std::memcpy(parameters->contents(), &pixels, 4);
    std::vector<LumoraMetal::Metal4DispatchOperation> pending{operators_->operation(
        "lumora_rgb_bf16_to_rgba8", {picture, rgba, parameters}, mtl::Size{ceilDiv(width * height, 256), 1, 1}, 256)};
    commit(pending, "flux.vae.actual-rgba", false);
    FluxPhaseClock::mark("vae-rgba-joined", "");
    checkCancellation(stop);

    const auto* bytes = static_cast<const uint8_t*>(rgba->contents());
    std::vector<uint8_t> result(bytes, bytes + width * height * 4);
    finish();
    return result;
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

LumoraMetal::LumoraTensorBuffer FluxKlein4BVAE::encode(std::span<const uint8_t> rgba, int64_t width, int64_t height,
                                                       std::stop_token stop) {
  FluxKlein4BVAEAllocationPlan plan = admit(width, height, true, stop);
  try {
    if (static_cast<int64_t>(rgba.size()) != width * height * 4) {
      throw FluxKlein4BWeightError("FLUX reference raster byte count differs");
    }
    auto source = makeBuffer(plan.rawInputBytes, "flux.vae.source-rgb");
    char message[kMessageCapacity] = {0};
    if (fluxReferenceRaster(rgba.data(), words(source), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                            message, sizeof message) != 0) {
      throw FluxKlein4BWeightError(message);
    }
    auto moments = execute(plan, source, stop);
    const int64_t gridWidth = width / 16;
    const int64_t gridHeight = height / 16;
    requireFinite(*moments, (width / 8) * (height / 8) * 128);
    checkCancellation(stop);

    LumoraMetal::LumoraTensorBuffer packed(operators_->library()->device(), {gridWidth * gridHeight, 128},
                                           LumoraMetal::LumoraTensorElement::bfloat16, mtl::ResourceOptions{},
                                           std::string("flux.vae.reference-packed"));
    auto mean = operators_->tensor("bn.running_mean");
    auto variance = operators_->tensor("bn.running_var");
    if (fluxPosteriorMeanPack(words(moments), words(packed.buffer()), words(mean), words(variance),
                              static_cast<uint32_t>(gridWidth), static_cast<uint32_t>(gridHeight), message,
                              sizeof message) != 0) {
      throw FluxKlein4BWeightError(message);
    }
    checkCancellation(stop);
    finish();
    return packed;
  } catch (...) {
    fail(std::current_exception());
    throw;
  }
}

void FluxKlein4BVAE::commit(std::vector<LumoraMetal::Metal4DispatchOperation>& pending, const std::string& label,
                            bool markPhases) {
  const int64_t count = static_cast<int64_t>(pending.size());
  if (markPhases) FluxPhaseClock::mark("vae-graph-encoded", "ops=" + std::to_string(count));
  LumoraMetal::Metal4CommitReport report = runtime_->commit(std::move(pending), label);
  pending.clear();
  {
    std::lock_guard guard(lock_);
    commits_.push_back({label, count});
  }
  if (markPhases) {
    double encodeMicroseconds = report.timings ? report.timings->encoderRecordMicroseconds : -1.0;
    FluxPhaseClock::mark("vae-graph-gpu", "gpu_s=" + FluxPhaseClock::shortest(report.gpuEndTime - report.gpuStartTime) +
                                              " encode_us=" + FluxPhaseClock::shortest(encodeMicroseconds));
  }
}

std::vector<LumoraMetal::Metal4DispatchOperation> FluxKlein4BVAE::attentionOperations(
    const std::shared_ptr<mtl::Buffer>& query, const std::shared_ptr<mtl::Buffer>& keys,
    const std::shared_ptr<mtl::Buffer>& values, const std::shared_ptr<mtl::Buffer>& output, int64_t tokens) const {
  std::vector<LumoraMetal::Metal4DispatchOperation> operations;
  if (runsNatively("flux_vae_attention512_bf16")) {
    // The native attention reads the keys as they are: no transposed copy.
    operations.push_back(primitives().attention(query, keys, values, output, tokens));
    return operations;
  }
  const int64_t blocks = ceilDiv(tokens, 32);
  const int64_t padded = blocks * 32;
  auto transposed = makeBuffer(blocks * 32768, "flux.vae.attention-keys-transposed");
  auto transposeParameters = makeBuffer(8, "flux.vae.parameters");
  const uint32_t transposeWords[2] = {static_cast<uint32_t>(tokens), static_cast<uint32_t>(padded)};
  std::memcpy(transposeParameters->contents(), transposeWords, sizeof transposeWords);
  auto attentionParameters = makeBuffer(32, "flux.vae.parameters");
  const uint32_t attentionWords[8] = {static_cast<uint32_t>(tokens), 1, 1, 512, floatBits(1.0f / std::sqrt(512.0f)),
                                      0, 1, static_cast<uint32_t>(padded)};
  std::memcpy(attentionParameters->contents(), attentionWords, sizeof attentionWords);
  operations.push_back(operators_->operation("flux_vae_transpose512_bf16", {keys, transposed, transposeParameters},
                                             mtl::Size{blocks, 16, 1}, 256));
  operations.push_back(operators_->operation("flux_vae_attention512_bf16",
                                             {query, transposed, values, output, attentionParameters},
                                             mtl::Size{ceilDiv(tokens, 16), 1, 1}, 128));
  return operations;
}

std::shared_ptr<mtl::Buffer> FluxKlein4BVAE::execute(const FluxKlein4BVAEAllocationPlan& plan,
                                                     std::shared_ptr<mtl::Buffer> input, std::stop_token stop) {
  if (!input || static_cast<int64_t>(input->length()) < plan.rawInputBytes) {
    throw FluxKlein4BWeightError("FLUX VAE actual input is shorter than its planned storage");
  }
  std::vector<std::shared_ptr<mtl::Buffer>> slots(plan.slotBytes.size());
  slots[0] = std::move(input);
  for (size_t s = 1; s < plan.slotBytes.size(); ++s) slots[s] = makeBuffer(plan.slotBytes[s], "flux.vae.live-tensor");
  auto partials = makeBuffer(2048, "flux.vae.group-norm-partials");
  auto statistics = makeBuffer(256, "flux.vae.group-norm-statistics");

  auto parameters = [&](std::initializer_list<uint32_t> values) {
    auto buffer = makeBuffer(static_cast<int64_t>(values.size() * 4), "flux.vae.parameters");
    std::memcpy(buffer->contents(), values.begin(), values.size() * 4);
    return buffer;
  };
  auto u32 = [](int64_t value) { return static_cast<uint32_t>(value); };
  auto convolutionWeights = [&](const FluxKlein4BVAEAllocationPlan::Step& step, int64_t taps) {
    auto weight = operators_->tensor(step.weight + ".weight");
    auto bias = operators_->tensor(step.weight + ".bias");
    if (static_cast<int64_t>(weight->length()) != step.outputs * step.inputs * taps * 2 ||
        static_cast<int64_t>(bias->length()) != step.outputs * 2) {
      throw FluxKlein4BWeightError("FLUX VAE convolution geometry differs: " + step.weight);
    }
    return std::make_pair(weight, bias);
  };

  std::vector<LumoraMetal::Metal4DispatchOperation> pending;
  size_t skip = SIZE_MAX;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    checkCancellation(stop);
    if (i == skip) continue;
    const auto& step = plan.steps[i];
    const auto& in = slots.at(step.inputSlot);
    const auto& out = slots.at(step.outputSlot);
    const int64_t w = step.width;
    const int64_t h = step.height;
    switch (step.kind) {
      case 1: {
        auto [weight, bias] = convolutionWeights(step, step.kernel * step.kernel);
        const bool patchable = step.kernel == 3 && step.inputs % 32 == 0;
        std::string kernel = "lumora_conv2d_bf16";
        mtl::Size groups{ceilDiv(step.outputs, 32), ceilDiv(w * h, 256), 1};
        if ((step.inputs * step.kernel * step.kernel) % 8 != 0) {
        } else if (patchable && (step.factor == 1 || step.factor == 2)) {
          kernel = step.factor == 1 ? "flux_vae_conv2d_k3_patch_bf16" : "flux_vae_conv2d_k3_patch_up2_bf16";
          groups = {ceilDiv(w, 32), ceilDiv(h, 8), ceilDiv(step.outputs, 64)};
        } else if (patchable) {
        } else if (step.kernel == 1 && step.factor == 1) {
          kernel = "flux_vae_conv2d_k1_bf16";
          groups = {ceilDiv(step.outputs, 64), ceilDiv(w * h, 256), 1};
        } else if (step.kernel == 3 && (step.factor == 1 || step.factor == 2)) {
          kernel = step.factor == 1 ? "flux_vae_conv2d_k3_bf16" : "flux_vae_conv2d_k3_up2_bf16";
          groups = {ceilDiv(step.outputs, 64), ceilDiv(w * h, 256), 1};
        }
        if (runsNatively(kernel) && FluxVAEPrimitives::convolves(step.kernel, step.factor)) {
          pending.push_back(primitives().convolution(in, weight, bias, out, w, h, step.inputs, step.outputs,
                                                     step.kernel, step.factor));
          break;
        }
        auto record = parameters({u32(w), u32(h), u32(step.inputs), u32(step.outputs), u32(step.kernel),
                                 u32(step.kernel / 2), u32(step.factor), 0});
        pending.push_back(operators_->operation(kernel, {in, weight, bias, out, record}, groups, 256));
        break;
      }
      case 2: {
        auto weight = operators_->tensor(step.weight + ".weight");
        auto bias = operators_->tensor(step.weight + ".bias");
        const int64_t channels = step.outputs;
        const int64_t perGroup = channels / 32;
        bool fused = false;
        auto target = out;
        if (i + 1 < plan.steps.size()) {
          const auto& next = plan.steps[i + 1];
          if (next.kind == 3 && next.inputSlot == step.outputSlot &&
              !plan.isSlotRead(step.outputSlot, static_cast<int64_t>(i + 1))) {
            fused = true;
            target = slots.at(next.outputSlot);
            skip = i + 1;
          }
        }
        if (runsNatively("flux_vae_group_norm_apply_bf16") && channels >= 32 && channels % 32 == 0) {
          pending.push_back(primitives().groupNorm(in, weight, bias, target, w * h, channels, fused));
          break;
        }
        const bool fast = channels >= 32 && channels % 32 == 0 && perGroup <= 256 && std::has_single_bit(
            static_cast<uint64_t>(perGroup)) && partials->length() >= 2048 && statistics->length() >= 256;
        if (fast) {
          auto record = parameters({u32(w), u32(h), u32(channels), 32, floatBits(0.000001f),
                                   u32(std::countr_zero(static_cast<uint64_t>(perGroup))), 0, 0});
          pending.push_back(operators_->operation("flux_vae_group_norm_stats_g8", {in, partials, record},
                                                  mtl::Size{32, 1, 1}, 256));
          pending.push_back(operators_->operation("flux_vae_group_norm_finalize", {partials, statistics, record},
                                                  mtl::Size{1, 1, 1}, 32));
          pending.push_back(operators_->operation(
              fused ? "flux_vae_group_norm_apply_silu_bf16" : "flux_vae_group_norm_apply_bf16",
              {in, weight, bias, target, statistics, record}, mtl::Size{ceilDiv(w * h * channels / 4, 256), 1, 1}, 256));
        } else {
          auto record = parameters({u32(w), u32(h), u32(channels), 32, floatBits(0.000001f), 0, fused ? 1u : 0u, 0});
          pending.push_back(operators_->operation("lumora_group_norm_bf16", {in, weight, bias, target, record},
                                                  mtl::Size{32, 1, 1}, 256));
        }
        break;
      }
      case 3: {
        const int64_t n = w * h * step.outputs;
        if (runsNatively("lumora_silu_bf16")) {
          pending.push_back(primitives().silu(in, out, n));
          break;
        }
        pending.push_back(operators_->operation("lumora_silu_bf16", {in, out, parameters({u32(n)})},
                                                mtl::Size{ceilDiv(n, 256), 1, 1}, 256));
        break;
      }
      case 4: {
        const int64_t n = w * h * step.outputs;
        if (runsNatively("lumora_add_bf16")) {
          pending.push_back(primitives().add(in, slots.at(step.extraSlot), out, n));
          break;
        }
        pending.push_back(operators_->operation("lumora_add_bf16",
                                                {in, slots.at(step.extraSlot), out, parameters({u32(n)})},
                                                mtl::Size{ceilDiv(n, 256), 1, 1}, 256));
        break;
      }
      case 5: {
        for (auto& operation :
             attentionOperations(in, slots.at(step.extraSlot), slots.at(step.valueSlot), out, w * h)) {
          pending.push_back(std::move(operation));
        }
        break;
      }
      case 6: {
        if (!pending.empty()) commit(pending, "flux.vae.encoder-prefix", false);
        auto columns = makeBuffer(step.columnsBytes, "flux.vae.stride2-columns");
        char message[kMessageCapacity] = {0};
        if (im2colAsymmetricStride2(words(in), words(columns), u32(2 * w), u32(2 * h), u32(step.inputs), message,
                                    sizeof message) != 0) {
          throw FluxKlein4BWeightError(message);
        }
        auto [weight, bias] = convolutionWeights(step, 9);
        const bool k1 = (step.inputs * 9) % 8 == 0;
        if (runsNatively(k1 ? "flux_vae_conv2d_k1_bf16" : "lumora_conv2d_bf16")) {
          pending.push_back(primitives().columnsProduct(columns, weight, bias, out, w * h, step.inputs * 9, step.outputs));
          break;
        }
        auto record = parameters({u32(w), u32(h), u32(step.inputs * 9), u32(step.outputs), 1, 0, 1, 0});
        pending.push_back(operators_->operation(
            k1 ? "flux_vae_conv2d_k1_bf16" : "lumora_conv2d_bf16", {columns, weight, bias, out, record},
            k1 ? mtl::Size{ceilDiv(step.outputs, 64), ceilDiv(w * h, 256), 1}
               : mtl::Size{ceilDiv(step.outputs, 32), ceilDiv(w * h, 256), 1},
            256));
        break;
      }
      default: throw FluxKlein4BWeightError("Unknown actual FLUX VAE operation=" + std::to_string(step.kind));
    }
  }
  if (!pending.empty()) commit(pending, "flux.vae.actual-graph", true);
  return slots.at(plan.outputSlot);
}

}  // namespace LumoraInference
