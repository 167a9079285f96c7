#include <cstring>
#include <string>

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "FluxNativeNumerics/Status.h"

namespace {

constexpr std::uint32_t capacityOfPlan = 256;
constexpr std::size_t nameCapacity = sizeof(FluxVAEOperation::name);

// Thrown inside the builder with one of the fixed sentences; never crosses the C boundary.
struct PlanFailure {
  const char* sentence;
};

class PlanBuilder {
 public:
  explicit PlanBuilder(FluxVAEPlan& plan) : plan_(plan) {}

  std::uint32_t input(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
    return addTensor({width, height, channels});
  }

  const FluxVAETensor& tensor(std::uint32_t index) const { return plan_.tensors[index]; }

  std::uint32_t conv(std::uint32_t x, std::uint32_t channels, std::uint32_t kernel, const std::string& name,
                     std::uint32_t scale) {
    const FluxVAETensor& in = tensor(x);
    const std::uint32_t out = addTensor({scale * in.width, scale * in.height, channels});
    addOperation(FluxVAEOperationConvolution, x, 0, out, kernel, scale, name);
    return out;
  }

  std::uint32_t norm(std::uint32_t x, const std::string& name) {
    const std::uint32_t out = addTensor(tensor(x));
    addOperation(FluxVAEOperationGroupNorm, x, 0, out, 0, 1, name);
    return out;
  }

  std::uint32_t silu(std::uint32_t x) {
    const std::uint32_t out = addTensor(tensor(x));
    addOperation(FluxVAEOperationSiLU, x, 0, out, 0, 1, "");
    return out;
  }

  std::uint32_t add(std::uint32_t a, std::uint32_t b) {
    const FluxVAETensor& ta = tensor(a);
    const FluxVAETensor& tb = tensor(b);
    if (ta.width != tb.width || ta.height != tb.height || ta.channels != tb.channels) {
      throw PlanFailure{"FLUX VAE residual geometry"};
    }
    const std::uint32_t out = addTensor(ta);
    addOperation(FluxVAEOperationResidualAdd, a, b, out, 0, 1, "");
    return out;
  }

  std::uint32_t downsample(std::uint32_t x, const std::string& name) {
    const FluxVAETensor& in = tensor(x);
    const std::uint32_t out = addTensor({in.width / 2, in.height / 2, in.channels});
    addOperation(FluxVAEOperationConvolutionStride2, x, 0, out, 3, 1, name);
    return out;
  }

  std::uint32_t resnet(std::uint32_t x, std::uint32_t channels, const std::string& prefix) {
    std::uint32_t h = conv(silu(norm(x, prefix + ".norm1")), channels, 3, prefix + ".conv1", 1);
    h = conv(silu(norm(h, prefix + ".norm2")), channels, 3, prefix + ".conv2", 1);
    if (channels != tensor(x).channels) x = conv(x, channels, 1, prefix + ".conv_shortcut", 1);
    return add(h, x);
  }

  std::uint32_t mid(std::uint32_t x, const std::string& prefix) {
    const std::uint32_t r = resnet(x, 512, prefix + ".resnets.0");
    const std::string attention = prefix + ".attentions.0";
    const std::uint32_t g = norm(r, attention + ".group_norm");
    const std::uint32_t width = tensor(g).channels;
    const std::uint32_t q = conv(g, width, 1, attention + ".to_q", 1);
    const std::uint32_t k = conv(g, width, 1, attention + ".to_k", 1);
    const std::uint32_t v = conv(g, width, 1, attention + ".to_v", 1);
    const std::uint32_t a = addTensor(tensor(g));
    // The value projection's index travels in the `scale` slot.
    addOperation(FluxVAEOperationAttention, q, k, a, 0, v, "");
    const std::uint32_t o = conv(a, width, 1, attention + ".to_out.0", 1);
    return resnet(add(o, r), 512, prefix + ".resnets.1");
  }

 private:
  std::uint32_t addTensor(FluxVAETensor t) {
    if (plan_.tensorCount >= capacityOfPlan) throw PlanFailure{"FLUX VAE tensor plan overflow"};
    plan_.tensors[plan_.tensorCount] = t;
    return plan_.tensorCount++;
  }

  void addOperation(std::uint32_t kind, std::uint32_t input, std::uint32_t auxiliary, std::uint32_t output,
                    std::uint32_t kernel, std::uint32_t scale, const std::string& name) {
    if (plan_.operationCount >= capacityOfPlan || name.size() >= nameCapacity) {
      throw PlanFailure{"FLUX VAE operation overflow"};
    }
    FluxVAEOperation& op = plan_.operations[plan_.operationCount++];
    op.kind = kind;
    op.input = input;
    op.output = output;
    op.auxiliary = auxiliary;
    op.outputWidth = plan_.tensors[output].width;
    op.outputHeight = plan_.tensors[output].height;
    op.inputChannels = plan_.tensors[input].channels;
    op.outputChannels = plan_.tensors[output].channels;
    op.kernel = kernel;
    op.scale = scale;
    std::memset(op.name, 0, nameCapacity);
    std::memcpy(op.name, name.data(), name.size());
  }

  FluxVAEPlan& plan_;
};

void buildEncoder(PlanBuilder& b, FluxVAEPlan& plan, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t input = b.input(width, height, 3);
  std::uint32_t h = b.conv(input, 128, 3, "encoder.conv_in", 1);
  const std::uint32_t channels[4] = {128, 256, 512, 512};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::string block = "encoder.down_blocks." + std::to_string(i);
    for (int j = 0; j < 2; ++j) h = b.resnet(h, channels[i], block + ".resnets." + std::to_string(j));
    if (i < 3) h = b.downsample(h, block + ".downsamplers.0.conv");
  }
  h = b.mid(h, "encoder.mid_block");
  h = b.silu(b.norm(h, "encoder.conv_norm_out"));
  h = b.conv(h, 64, 3, "encoder.conv_out", 1);
  plan.inputTensor = input;
  plan.outputTensor = b.conv(h, 64, 1, "quant_conv", 1);
}

void buildDecoder(PlanBuilder& b, FluxVAEPlan& plan, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t input = b.input(width / 8, height / 8, 32);
  std::uint32_t h = b.conv(input, 32, 1, "post_quant_conv", 1);
  h = b.conv(h, 512, 3, "decoder.conv_in", 1);
  h = b.mid(h, "decoder.mid_block");
  const std::uint32_t channels[4] = {512, 512, 256, 128};
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::string block = "decoder.up_blocks." + std::to_string(i);
    for (int j = 0; j < 3; ++j) h = b.resnet(h, channels[i], block + ".resnets." + std::to_string(j));
    if (i < 3) h = b.conv(h, channels[i], 3, block + ".upsamplers.0.conv", 2);
  }
  h = b.silu(b.norm(h, "decoder.conv_norm_out"));
  plan.inputTensor = input;
  plan.outputTensor = b.conv(h, 3, 3, "decoder.conv_out", 1);
}

}  // namespace

extern "C" int32_t fluxVAEBuildPlan(uint32_t width, uint32_t height, uint32_t encoder, FluxVAEPlan* plan,
                                    char* message, size_t capacity) {
  auto valid = [](uint32_t d) { return d % 16 == 0 && d >= 64 && d <= 4096; };
  if (encoder > 1 || !valid(width) || !valid(height) || plan == nullptr) {
    return FluxNativeNumerics::fail("FLUX VAE requires actual image dimensions64...4096 divisible16", message, capacity);
  }
  std::memset(plan, 0, sizeof(FluxVAEPlan));
  PlanBuilder builder(*plan);
  try {
    if (encoder == 1) {
      buildEncoder(builder, *plan, width, height);
    } else {
      buildDecoder(builder, *plan, width, height);
    }
  } catch (const PlanFailure& failure) {
    return FluxNativeNumerics::fail(failure.sentence, message, capacity);
  } catch (...) {
    // Only the name strings allocate; running out of memory is reported like any other failure.
    return FluxNativeNumerics::fail("FLUX VAE operation overflow", message, capacity);
  }
  return FluxNativeNumerics::success;
}
