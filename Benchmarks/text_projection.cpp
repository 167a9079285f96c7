// Figures of the text encoder's projections on this machine, each next to its reference,
// measured in one run:
//   - the BF16 decode GEMV (1 x 2560 x 2560) and prefill linear (128 x 1024 x 1024) through the
//     encoder's dispatch builder and the runtime, as the device runs them (the layer's product
//     where it runs native kernels) and as the encoder's OpenCL kernels ("_kernel"), vs the same
//     products as direct oneDNN bf16 matmul calls over weights packed once (run on the layer's
//     primitive thread, so both share one OpenMP pool);
//   - the int8 and int4 group-32 GEMV and prefill kernels vs a plain C++ loop over the same
//     codes and scales (one thread).
// Each line reads "name value unit reference ratio": milliseconds per product, the reference's
// milliseconds, and the kernel's speed over the reference's (above 1: the kernel is faster).
// Each figure is the best of its runs. Run it from a Release build.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextKernelLibrary.h"
#include "LumoraMetal/LumoraMetalWeightArchive.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraQuantization/BFloat16.h"
#include "LumoraQuantization/HalfPrecision.h"
#include "LumoraQuantization/Int4G32Quantizer.h"
#include "LumoraQuantization/Int8G32Quantizer.h"
#include "LumoraWeights/LumoraWeightArchiveWriter.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"

namespace {

using Clock = std::chrono::steady_clock;
using LumoraQuantization::BFloat16;
using namespace LumoraInference;
using LumoraWeights::LumoraWeightStorageEncoding;
using SafeTensorsKit::SafeTensorDType;

constexpr int kRuns = 5;

double bestMilliseconds(const std::function<void()>& body) {
  body();  // warm: pipelines, packed weights, caches
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

void report(const char* name, double value, double reference) {
  std::printf("%s %.3f ms %.3f %.3f\n", name, value, reference, reference / value);
  std::fflush(stdout);
}

std::vector<BFloat16> randomBF16(std::size_t count, std::mt19937& random) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<BFloat16> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) values.emplace_back(uniform(random));
  return values;
}

LumoraWeights::LumoraWeightByteProducer producerOf(std::vector<std::uint8_t> bytes) {
  auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  auto position = std::make_shared<std::size_t>(0);
  return {[shared, position](std::int64_t budget) -> std::optional<std::vector<std::uint8_t>> {
    if (*position >= shared->size()) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(budget), shared->size() - *position);
    std::vector<std::uint8_t> chunk(shared->begin() + static_cast<std::ptrdiff_t>(*position),
                                    shared->begin() + static_cast<std::ptrdiff_t>(*position + count));
    *position += count;
    return chunk;
  }};
}

struct Weights {
  std::int64_t columns, inner;
  std::vector<BFloat16> dense;
  LumoraQuantization::Int8G32PackedMatrix int8;
  LumoraQuantization::Int4G32PackedMatrix int4;
};

void addInputs(std::vector<LumoraWeights::LumoraWeightArchiveTensorInput>& inputs, const std::string& prefix,
               const Weights& w) {
  std::vector<std::uint8_t> dense(w.dense.size() * 2);
  std::memcpy(dense.data(), w.dense.data(), dense.size());
  inputs.push_back({LumoraWeights::LumoraWeightTensorDescriptor(prefix + ".bf16", SafeTensorDType::bf16,
                                                                {w.columns, w.inner}, dense.size(),
                                                                LumoraWeightStorageEncoding::raw),
                    producerOf(dense)});
  auto quantised = [&](const std::string& name, LumoraWeightStorageEncoding encoding, std::vector<std::uint8_t> bytes,
                       const std::vector<std::uint16_t>& scales, std::int64_t padded) {
    for (auto scale : scales) {
      bytes.push_back(static_cast<std::uint8_t>(scale));
      bytes.push_back(static_cast<std::uint8_t>(scale >> 8));
    }
    const auto length = bytes.size();
    inputs.push_back({LumoraWeights::LumoraWeightTensorDescriptor(
                          name, SafeTensorDType::bf16, {w.columns, padded}, length, encoding,
                          std::vector<std::int64_t>{w.columns, w.inner}, std::nullopt,
                          LumoraWeights::LumoraWeightQuantization{32, SafeTensorDType::f16,
                                                                  static_cast<std::uint64_t>(padded)}),
                      producerOf(std::move(bytes))});
  };
  quantised(prefix + ".int8", LumoraWeightStorageEncoding::groupwiseInt8, w.int8.quantizedBytes(),
            w.int8.scaleBitPatterns, w.int8.paddedColumns);
  quantised(prefix + ".int4", LumoraWeightStorageEncoding::groupwiseInt4, w.int4.packedValues,
            w.int4.scaleBitPatterns, w.inner);
}

// oneDNN bf16 matmul of rows x inner by the columns x inner weight (read transposed).
double oneDNNMilliseconds(std::int64_t rows, const Weights& w, const std::vector<BFloat16>& input) {
  using namespace dnnl;
  engine cpu(engine::kind::cpu, 0);
  stream queue(cpu);
  memory::desc source({rows, w.inner}, memory::data_type::bf16, memory::format_tag::ab);
  memory::desc stored({w.inner, w.columns}, memory::data_type::bf16, memory::format_tag::ba);
  memory::desc packedLayout({w.inner, w.columns}, memory::data_type::bf16, memory::format_tag::any);
  memory::desc destination({rows, w.columns}, memory::data_type::bf16, memory::format_tag::ab);
  matmul::primitive_desc description(matmul::desc(source, packedLayout, destination), cpu);
  matmul product(description);
  std::vector<BFloat16> output(static_cast<std::size_t>(rows * w.columns));
  memory a(source, cpu, const_cast<BFloat16*>(input.data()));
  // The weights are packed once into the layout the product prefers, outside the timing.
  memory original(stored, cpu, const_cast<BFloat16*>(w.dense.data()));
  memory b(description.weights_desc(), cpu);
  reorder(original, b).execute(queue, original, b);
  queue.wait();
  memory c(destination, cpu, output.data());
  return bestMilliseconds([&] {
    product.execute(queue, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
    queue.wait();
  });
}

// A plain loop over the stored codes and scales.
double plainLoopMilliseconds(std::int64_t rows, const Weights& w, const std::vector<BFloat16>& input, bool int8) {
  const auto scales8 = w.int8.scales();
  std::vector<float> scales4;
  for (auto bits : w.int4.scaleBitPatterns) scales4.push_back(LumoraQuantization::floatFromHalfBits(bits));
  std::vector<float> output(static_cast<std::size_t>(rows * w.columns));
  const std::int64_t padded = int8 ? w.int8.paddedColumns : w.inner;
  return bestMilliseconds([&] {
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < w.columns; ++c) {
        float sum = 0;
        for (std::int64_t k = 0; k < w.inner; ++k) {
          const std::int64_t index = c * padded + k;
          float code;
          if (int8) {
            code = static_cast<float>(w.int8.quantizedValues[static_cast<std::size_t>(index)]);
          } else {
            const std::uint8_t byte = w.int4.packedValues[static_cast<std::size_t>(index / 2)];
            int nibble = index % 2 == 0 ? (byte & 0xF) : (byte >> 4);
            code = static_cast<float>(nibble >= 8 ? nibble - 16 : nibble);
          }
          const float scale = int8 ? scales8[static_cast<std::size_t>(c * (padded / 32) + k / 32)]
                                   : scales4[static_cast<std::size_t>(c * (padded / 32) + k / 32)];
          sum += input[static_cast<std::size_t>(r * w.inner + k)].floatValue() * code * scale;
        }
        output[static_cast<std::size_t>(r * w.columns + c)] = sum;
      }
    }
  });
}

}  // namespace

int main() {
  std::mt19937 random(7);
  auto makeWeights = [&](std::int64_t columns, std::int64_t inner) {
    Weights w{columns, inner, randomBF16(static_cast<std::size_t>(columns * inner), random), {}, {}};
    w.int8 = LumoraQuantization::Int8G32Quantizer::quantize(w.dense, columns, inner);
    w.int4 = LumoraQuantization::Int4G32Quantizer::quantize(w.dense, columns, inner);
    return w;
  };
  const Weights decode = makeWeights(2560, 2560);
  const Weights prefill = makeWeights(1024, 1024);

  const auto folder = std::filesystem::temp_directory_path() / "lumora-text-projection-benchmark";
  std::filesystem::create_directories(folder);
  const auto path = folder / "weights.bin";
  std::vector<LumoraWeights::LumoraWeightArchiveTensorInput> inputs;
  addInputs(inputs, "decode", decode);
  addInputs(inputs, "prefill", prefill);
  LumoraWeights::LumoraWeightArchiveWriter("benchmark", 4096, 1 << 20).write(inputs, path);

  auto device = mtl::Device::systemDefault();
  if (!device) {
    std::fprintf(stderr, "no OpenCL device\n");
    return 1;
  }
  auto runtime = std::make_shared<LumoraMetal::Metal4Runtime>(device, 3, false, LumoraMetal::Metal4Runtime::Environment{});
  auto archive = std::make_shared<LumoraMetal::LumoraMetalWeightArchive>(path, device, false);
  LumoraTextEncoder encoder(runtime, LumoraTextKernelLibrary::make(device), archive,
                            LumoraTextExecutionProfile(1, 64, 64, 1, 1, 64, 16, {1}, true), "model", "embed", "norm",
                            1e6f, 2048, LumoraTextExecutionFlags(), false, false);

  struct Form {
    const char* name;
    const char* weight;
    const Weights* weights;
    std::int64_t rows;
    int reference;  // 0: oneDNN bf16, 1: plain int8 loop, 2: plain int4 loop
    mtl::PrimitiveImplementation dense = mtl::PrimitiveImplementation::automatic;
  };
  const Form forms[] = {
      {"text_bf16_decode_gemv_1x2560x2560", "decode.bf16", &decode, 1, 0},
      {"text_bf16_linear_128x1024x1024", "prefill.bf16", &prefill, 128, 0},
      {"text_bf16_decode_gemv_1x2560x2560_kernel", "decode.bf16", &decode, 1, 0, mtl::PrimitiveImplementation::kernel},
      {"text_bf16_linear_128x1024x1024_kernel", "prefill.bf16", &prefill, 128, 0, mtl::PrimitiveImplementation::kernel},
      {"text_int8_g32_gemv_1x2560x2560", "decode.int8", &decode, 1, 1},
      {"text_int8_g32_linear_128x1024x1024", "prefill.int8", &prefill, 128, 1},
      {"text_int4_g32_gemv_1x2560x2560", "decode.int4", &decode, 1, 2},
      {"text_int4_g32_linear_128x1024x1024", "prefill.int4", &prefill, 128, 2},
  };
  for (const auto& form : forms) {
    const auto& w = *form.weights;
    auto input = randomBF16(static_cast<std::size_t>(form.rows * w.inner), random);
    auto inputBuffer = device->makeBuffer(input.data(), input.size() * 2);
    auto output = device->makeBuffer(static_cast<std::uint64_t>(form.rows * w.columns * 2));
    encoder.setDenseProjectionImplementation(form.dense);
    auto operations = encoder.projectionOperations(inputBuffer, encoder.resolvedWeight(form.weight), output, form.rows,
                                                   w.columns, w.inner, false);
    const double kernel = bestMilliseconds([&] { runtime->commit(operations, std::string("benchmark.projection")); });
    double reference = 0;
    if (form.reference == 0) {
      mtl::runOnPrimitiveThread([&] { reference = oneDNNMilliseconds(form.rows, w, input); });
    } else {
      reference = plainLoopMilliseconds(form.rows, w, input, form.reference == 1);
    }
    report(form.name, kernel, reference);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
