#include "Platform/Metal/Convolution.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Compiler.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"
#include "Platform/Metal/PackedWeights.h"
#include "Platform/Metal/PrimitiveSupport.h"

namespace mtl {

namespace {

using dt = dnnl::memory::data_type;
using Dim = dnnl::memory::dim;
using tag = dnnl::memory::format_tag;

}  // namespace

bool ConvolutionShape::operator<(const ConvolutionShape& o) const {
  return std::tie(batch, height, width, inputChannels, outputChannels) <
         std::tie(o.batch, o.height, o.width, o.inputChannels, o.outputChannels);
}

// One convolution shape. Bindings: input, weights, output, then the bias when present.
class Convolution::Plan final : public Primitive, public NativeRunner {
 public:
  Plan(const ConvolutionDescriptor& d, const ConvolutionShape& s, std::shared_ptr<ComputePipelineState> pipeline)
      : d_(d), shape_(s), pipeline_(std::move(pipeline)) {
    if (pipeline_) return;  // the kernel path needs nothing prepared
    // A 1x1 convolution of an enlarged input is the 1x1 convolution of the input, enlarged
    // afterwards (stride 1) or not at all (stride 2: it keeps exactly the original pixels).
    replicateOutput_ = d.upsampleInput && d.kernelSize == 1 && d.stride == 1;
    enlargeInput_ = d.upsampleInput && d.kernelSize == 3;
    Dim factor = enlargeInput_ ? 2 : 1;
    Dim N = static_cast<Dim>(s.batch), C = static_cast<Dim>(s.inputChannels), O = static_cast<Dim>(s.outputChannels);
    Dim H = static_cast<Dim>(s.height) * factor, W = static_cast<Dim>(s.width) * factor;
    Dim k = static_cast<Dim>(d.kernelSize), stride = d.upsampleInput && d.kernelSize == 1 ? 1 : static_cast<Dim>(d.stride);
    Dim pad = (k - 1) / 2;
    Dim outH = (H + 2 * pad - k) / stride + 1, outW = (W + 2 * pad - k) / stride + 1;
    source_ = dnnl::memory::desc({N, C, H, W}, dt::bf16, tag::nhwc);
    plainWeights_ = dnnl::memory::desc({O, C, k, k}, dt::bf16, d.weightsOIHW ? tag::oihw : tag::ohwi);
    bias_ = dnnl::memory::desc({O}, dt::f32, tag::a);
    destination_ = dnnl::memory::desc({N, O, outH, outW}, dt::bf16, tag::nhwc);
    auto anyWeights = dnnl::memory::desc({O, C, k, k}, dt::bf16, tag::any);
    try {
      auto descriptor =
          d.hasBias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                      source_, anyWeights, bias_, destination_, {stride, stride},
                                                      {pad, pad}, {pad, pad})
                    : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                      source_, anyWeights, destination_, {stride, stride}, {pad, pad},
                                                      {pad, pad});
      dnnl::convolution_forward::primitive_desc primitive(descriptor, cpuEngine());
      weights_ = primitive.weights_desc();
      convolution_ = dnnl::convolution_forward(primitive);
    } catch (const dnnl::error& error) {
      throw Error::layer(ErrorCode::unsupported, "Convolution::encode",
                         std::string("oneDNN refused the convolution ") + detail() + ": " + error.what());
    }
  }

  std::string name() const override { return "convolution_bf16"; }
  std::string runnerName() const override { return "Convolution"; }
  std::string detail() const override {
    return std::to_string(shape_.batch) + "x" + std::to_string(shape_.height) + "x" + std::to_string(shape_.width) +
           "x" + std::to_string(shape_.inputChannels) + "->" + std::to_string(shape_.outputChannels) + " k" +
           std::to_string(d_.kernelSize) + " s" + std::to_string(d_.stride) + (d_.upsampleInput ? " up2" : "");
  }

  void enqueue(cl_command_queue queue, std::span<const BufferBinding> bindings, ExecutionStatus& status,
               cl_event* event) const override {
    if (pipeline_) {
      enqueueKernel(queue, bindings, event);
      return;
    }
    const PackedWeights* packed = packedWeights(bindings[1].buffer, bindings[1].offset, plainWeights_, weights_).get();
    enqueueNative(queue, *this, bindings, status, packed, event);
  }

  void runNative(std::span<char* const> pointers, const void* context) const override {
    dnnl::engine& engine = cpuEngine();
    dnnl::stream stream(engine);
    auto* packed = const_cast<PackedWeights*>(static_cast<const PackedWeights*>(context));
    std::vector<uint16_t>& enlarged = enlarged_;
    std::vector<uint16_t>& small = small_;
    const ConvolutionShape& s = shape_;
    const uint64_t C = s.inputChannels, O = s.outputChannels;
    void* source = pointers[0];
    if (enlargeInput_) {
      enlarged.resize(std::max<size_t>(enlarged.size(), s.batch * s.height * s.width * 4 * C));
      const auto* input = reinterpret_cast<const uint16_t*>(pointers[0]);
      const int64_t rows = static_cast<int64_t>(s.batch * s.height * 2);
      // OpenMP's threads reach the plan's scratch through a plain pointer.
      uint16_t* const target = enlarged.data();
#pragma omp parallel for schedule(static)
      for (int64_t row = 0; row < rows; ++row) {
        uint64_t n = static_cast<uint64_t>(row) / (s.height * 2), y = static_cast<uint64_t>(row) % (s.height * 2);
        const uint16_t* from = input + ((n * s.height + y / 2) * s.width) * C;
        uint16_t* to = target + static_cast<uint64_t>(row) * s.width * 2 * C;
        for (uint64_t x = 0; x < s.width * 2; ++x) std::memcpy(to + x * C, from + (x / 2) * C, C * 2);
      }
      source = enlarged.data();
    }
    void* destination = pointers[2];
    if (replicateOutput_) {
      small.resize(std::max<size_t>(small.size(), s.batch * s.height * s.width * O));
      destination = small.data();
    }
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, dnnl::memory(source_, engine, source)},
                                               {DNNL_ARG_WEIGHTS, packed->prepare(pointers[1])},
                                               {DNNL_ARG_DST, dnnl::memory(destination_, engine, destination)}};
    if (d_.hasBias) args.emplace(DNNL_ARG_BIAS, dnnl::memory(bias_, engine, pointers[3]));
    convolution_.execute(stream, args);
    stream.wait();
    if (!replicateOutput_) return;
    auto* output = reinterpret_cast<uint16_t*>(pointers[2]);
    const int64_t rows = static_cast<int64_t>(s.batch * s.height * 2);
    const uint16_t* const computed = small.data();
#pragma omp parallel for schedule(static)
    for (int64_t row = 0; row < rows; ++row) {
      uint64_t n = static_cast<uint64_t>(row) / (s.height * 2), y = static_cast<uint64_t>(row) % (s.height * 2);
      const uint16_t* from = computed + ((n * s.height + y / 2) * s.width) * O;
      uint16_t* to = output + static_cast<uint64_t>(row) * s.width * 2 * O;
      for (uint64_t x = 0; x < s.width * 2; ++x) std::memcpy(to + x * O, from + (x / 2) * O, O * 2);
    }
  }

 private:
  void enqueueKernel(cl_command_queue queue, std::span<const BufferBinding> bindings, cl_event* event) const {
    const ConvolutionShape& s = shape_;
    uint64_t factor = d_.upsampleInput ? 2 : 1;
    uint64_t outH = (s.height * factor + d_.stride - 1) / d_.stride, outW = (s.width * factor + d_.stride - 1) / d_.stride;
    cl_kernel kernel = pipeline_->kernel();
    std::lock_guard lock(pipeline_->enqueueLock());
    cl_uint argument = 0;
    argument = setBindingArguments(kernel, argument, bindings[0]);
    argument = setBindingArguments(kernel, argument, bindings[1]);
    argument = setBindingArguments(kernel, argument, bindings.size() > 3 ? bindings[3] : bindings[0]);
    argument = setBindingArguments(kernel, argument, bindings[2]);
    cl_uint values[11] = {static_cast<cl_uint>(s.batch), static_cast<cl_uint>(s.height), static_cast<cl_uint>(s.width),
                          static_cast<cl_uint>(s.inputChannels), static_cast<cl_uint>(s.outputChannels),
                          static_cast<cl_uint>(outH), static_cast<cl_uint>(outW), static_cast<cl_uint>(d_.kernelSize),
                          static_cast<cl_uint>(d_.stride), d_.upsampleInput ? 1u : 0u, d_.hasBias ? 1u : 0u};
    for (cl_uint value : values) opencl::check(clSetKernelArg(kernel, argument++, sizeof value, &value), "clSetKernelArg");
    size_t global[3] = {(s.outputChannels + 7) / 8 * 8, outW, s.batch * outH};
    size_t local[3] = {8, 1, 1};
    opencl::check(clEnqueueNDRangeKernel(queue, kernel, 3, nullptr, global, local, 0, nullptr, event),
                  "clEnqueueNDRangeKernel");
  }

  ConvolutionDescriptor d_;
  ConvolutionShape shape_;
  std::shared_ptr<ComputePipelineState> pipeline_;
  bool replicateOutput_ = false;
  bool enlargeInput_ = false;
  dnnl::memory::desc source_, plainWeights_, weights_, bias_, destination_;
  dnnl::convolution_forward convolution_;
  // Scratch of the primitive thread, the one thread that runs this plan; kept with the plan
  // so a thread-local cache never outlives it.
  mutable std::vector<uint16_t> enlarged_, small_;
};

Convolution::Convolution(std::shared_ptr<Device> device, const ConvolutionDescriptor& descriptor)
    : device_(std::move(device)), descriptor_(descriptor) {}

Convolution::~Convolution() = default;

std::shared_ptr<Convolution> Convolution::make(std::shared_ptr<Device> device, const ConvolutionDescriptor& d) {
  const char* call = "Convolution::make";
  if (!device) throw Error::layer(ErrorCode::invalidArgument, call, "no device");
  if (d.kernelSize != 1 && d.kernelSize != 3) throw Error::layer(ErrorCode::invalidArgument, call, "the kernel size must be 1 or 3");
  if (d.stride != 1 && d.stride != 2) throw Error::layer(ErrorCode::invalidArgument, call, "the stride must be 1 or 2");
  bool nativeCapable = device->isCPU() && device->supportsNativeKernels();
  bool native = d.implementation == PrimitiveImplementation::native ||
                (d.implementation == PrimitiveImplementation::automatic && nativeCapable);
  if (native && !nativeCapable) {
    throw Error::layer(ErrorCode::unsupported, call, "native primitives need a CPU device that runs native kernels");
  }
  if (!native && d.weightsOIHW) throw Error::layer(ErrorCode::unsupported, call, "OIHW weights need the native path");
  std::shared_ptr<Convolution> convolution(new Convolution(device, d));
  if (!native) {
    ComputePipelineDescriptor pipeline;
    pipeline.label = "mtl.lumora_convolution_bf16";
    pipeline.function = {"lumora_convolution_bf16", primitiveLibrary(device)};
    pipeline.requiredThreadsPerThreadgroup = {8, 1, 1};
    convolution->pipeline_ = device->makeCompiler({"mtl.primitives", nullptr})->makeComputePipelineState(pipeline);
  }
  return convolution;
}

std::pair<uint64_t, uint64_t> Convolution::outputSize(const ConvolutionShape& s) const {
  uint64_t factor = descriptor_.upsampleInput ? 2 : 1;
  uint64_t h = s.height * factor, w = s.width * factor;
  return {(h + descriptor_.stride - 1) / descriptor_.stride, (w + descriptor_.stride - 1) / descriptor_.stride};
}

PrimitiveInvocation Convolution::invocation(const ConvolutionShape& s, ConvolutionOperands operands) const {
  const char* call = "Convolution::encode";
  auto refuse = [&](const std::string& reason) { throw Error::layer(ErrorCode::invalidArgument, call, reason); };
  if (s.batch == 0 || s.height == 0 || s.width == 0 || s.inputChannels == 0 || s.outputChannels == 0) {
    refuse("batch, height, width and channels must be at least 1");
  }
  if (descriptor_.hasBias != operands.bias.has_value()) {
    refuse(descriptor_.hasBias ? "the convolution needs a bias" : "the convolution takes no bias");
  }
  auto [outH, outW] = outputSize(s);
  uint64_t k = descriptor_.kernelSize;
  if (pipeline_) {
    for (uint64_t value : {s.batch * outH, outW, s.height, s.width, s.inputChannels, s.outputChannels}) {
      if (value > UINT32_MAX) throw Error::layer(ErrorCode::unsupported, call, "the kernel takes sizes below 2^32");
    }
  }
  checkOperand(*device_, call, operands.input, "input", s.batch * s.height * s.width * s.inputChannels, 2);
  checkOperand(*device_, call, operands.weights, "weights", s.outputChannels * k * k * s.inputChannels, 2);
  checkOperand(*device_, call, operands.output, "output", s.batch * outH * outW * s.outputChannels, 2);
  if (operands.output.buffer->isReadOnly()) refuse("the output is a read-only buffer");
  std::vector<BufferBinding> bindings{operands.input, operands.weights, operands.output};
  if (operands.bias) {
    checkOperand(*device_, call, *operands.bias, "bias", s.outputChannels, 4);
    bindings.push_back(*operands.bias);
  }
  std::shared_ptr<const Plan> plan;
  {
    std::lock_guard lock(plansLock_);
    auto& entry = plans_[s];
    if (!entry) entry = std::make_shared<Plan>(descriptor_, s, pipeline_);
    plan = entry;
  }
  return PrimitiveInvocation{std::move(plan), std::move(bindings)};
}

void Convolution::encode(ComputeCommandEncoder& encoder, const ConvolutionShape& shape, ConvolutionOperands operands) const {
  encoder.encodePrimitive(invocation(shape, std::move(operands)));
}

}  // namespace mtl
