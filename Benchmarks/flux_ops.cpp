// Figures of the FLUX Klein operators on this machine, each next to a reference measured in the
// same run. Every figure of ours is an operation built by a projection or operator and run
// through the runtime's commit, as the engine runs it (on a CPU device: the native
// implementations bound to the kernel names):
//   - every projection shape of the model at T = 1536 and 4608 tokens: the BF16 projection and
//     the W8A8 product vs the same oneDNN product called directly (weights packed beforehand),
//     and the whole ConvRot projection (rotate-quantise, then the product) vs that same call;
//   - the joint attention (24 heads of 128) in effective TFLOP/s vs the BF16 product rate of the
//     run's 3072 x 3072 projection at the same T;
//   - every elementwise operator in GB/s of the bytes it must move, vs a plain C++ loop (OpenMP
//     over the machine's threads) doing the same arithmetic over the same bytes.
// The direct references run on the GPU layer's primitive thread, so that both sides use the one
// OpenMP pool. With "opencl" as the second argument the FLUX kernels run as their OpenCL C
// sources instead.
// Each line reads "name value unit reference ratio"; ratio is ours over the reference's (above
// 1: ours is faster). Each figure is the best of its runs, ours and the reference alternating.
// Run it from a Release build.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LumoraMetal/FluxKlein4BMetalProjection.h"
#include "LumoraMetal/FluxKlein4BModelOperators.h"
#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"

using namespace LumoraMetal;

namespace {

using Clock = std::chrono::steady_clock;
using dnnl::memory;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const std::string& name, double value, const char* unit, double reference, double ratio) {
  std::printf("%s %.3f %s %.3f %.3f\n", name.c_str(), value, unit, reference, ratio);
  std::fflush(stdout);
}

// Best times of `ours` and `reference`, alternating, after one warm-up call of each.
std::pair<double, double> race(int runs, const std::function<void()>& ours, const std::function<void()>& reference) {
  ours();
  reference();
  double a = 1e300, b = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    ours();
    a = std::min(a, seconds(start));
    start = Clock::now();
    reference();
    b = std::min(b, seconds(start));
  }
  return {a, b};
}

uint16_t bf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}
float fromBf16(uint16_t value) {
  uint32_t bits = static_cast<uint32_t>(value) << 16;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

void fill(void* data, size_t bytes, uint32_t seed, bool isBf16, float range = 1.0f) {
  uint32_t state = seed * 2654435761u + 1;
  if (isBf16) {
    auto* values = static_cast<uint16_t*>(data);
    for (size_t i = 0; i < bytes / 2; ++i) {
      state = state * 1664525u + 1013904223u;
      values[i] = bf16(((state >> 8) * (1.0f / 16777216.0f) * 2.0f - 1.0f) * range);
    }
  } else {
    auto* values = static_cast<int8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) {
      state = state * 1664525u + 1013904223u;
      values[i] = static_cast<int8_t>(static_cast<int>((state >> 24) % 255) - 127);
    }
  }
}

struct Context {
  std::shared_ptr<mtl::Device> device = mtl::Device::systemDefault();
  std::shared_ptr<Metal4KernelLibrary> library = makeFluxKleinKernelLibrary(device);
  Metal4Runtime runtime{device, 3, false};
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};

  // So LUMORA_PROBE_OP_TIMESTAMPS=1 can name every FLUX kernel of a commit.
  Context() { runtime.setTelemetryLibrary(library); }

  LumoraTensorBuffer tensor(int64_t rows, int64_t columns, uint32_t seed, float range = 1.0f) {
    LumoraTensorBuffer result(device, {rows, columns}, LumoraTensorElement::bfloat16, {}, std::string("flux.bench"));
    std::vector<uint16_t> values(static_cast<size_t>(rows * columns));
    fill(values.data(), values.size() * 2, seed, true, range);
    result.write(values);
    return result;
  }
  void commit(std::vector<Metal4DispatchOperation> operations) {
    runtime.commit(std::move(operations), std::string("flux.bench"));
  }
};

// The direct oneDNN product C[T x N] = A[T x K] W^T, weights packed once.
struct DirectProduct {
  dnnl::matmul product;
  memory a, w, c;
  DirectProduct(Context& context, int64_t tokens, int64_t rows, int64_t columns, memory::data_type source,
                memory::data_type result, void* input, void* weights, void* output) {
    memory::desc ad({tokens, columns}, source, memory::format_tag::ab);
    memory::desc wd({columns, rows}, source, memory::format_tag::any);
    memory::desc cd({tokens, rows}, result, memory::format_tag::ab);
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(ad, wd, cd), context.engine);
    memory plain({{columns, rows}, source, memory::format_tag::ba}, context.engine, weights);
    w = memory(pd.weights_desc(), context.engine);
    mtl::runOnPrimitiveThread([&] {
      dnnl::reorder(plain, w).execute(context.stream, plain, w);
      context.stream.wait();
    });
    a = memory(pd.src_desc(), context.engine, input);
    c = memory(pd.dst_desc(), context.engine, output);
    product = dnnl::matmul(pd);
  }
  void run(Context& context) {
    mtl::runOnPrimitiveThread([&] {
      product.execute(context.stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, c}});
      context.stream.wait();
    });
  }
};

double bf16RateAt3072[2] = {0, 0};

void projections(Context& context) {
  struct Shape {
    const char* name;
    int64_t rows, columns;
  } shapes[] = {
      {"qkv", 9216, 3072},     {"attn_out", 3072, 3072},  {"mlp_in", 18432, 3072},
      {"mlp_out", 3072, 9216}, {"single_in", 27648, 3072}, {"single_out", 3072, 12288},
  };
  const int64_t tokenCounts[] = {1536, 4608};
  auto workspace = std::make_shared<FluxKlein4BProjectionWorkspace>(context.device, 4608, 12288);
  for (int t = 0; t < 2; ++t) {
    const int64_t tokens = tokenCounts[t];
    for (const auto& shape : shapes) {
      const std::string label = std::string(shape.name) + "_T" + std::to_string(tokens);
      const double flops = 2.0 * tokens * shape.rows * shape.columns;
      auto input = context.tensor(tokens, shape.columns, 1);
      auto output = context.tensor(tokens, shape.rows, 2);
      std::vector<uint16_t> referenceOutput(static_cast<size_t>(tokens * shape.rows));
      {
        auto weights = context.device->makeBuffer(static_cast<uint64_t>(shape.rows * shape.columns * 2));
        fill(weights->contents(), weights->length(), 3, true, 0.05f);
        FluxKlein4BMetalProjection projection(context.library, weights, nullptr, shape.rows, shape.columns);
        auto operation = projection.encode(input, output, *workspace)[0];
        DirectProduct direct(context, tokens, shape.rows, shape.columns, memory::data_type::bf16,
                             memory::data_type::bf16, input.buffer()->contents(), weights->contents(),
                             referenceOutput.data());
        auto [ours, reference] = race(3, [&] { context.commit({operation}); }, [&] { direct.run(context); });
        report("bf16_" + label, flops / ours * 1e-12, "TFLOP/s", flops / reference * 1e-12, reference / ours);
        if (shape.rows == 3072 && shape.columns == 3072) bf16RateAt3072[t] = flops / reference;
      }
      {
        auto weights = context.device->makeBuffer(static_cast<uint64_t>(shape.rows * shape.columns));
        fill(weights->contents(), weights->length(), 4, false);
        std::vector<float> scaleValues(static_cast<size_t>(shape.rows), 1e-4f);
        auto scales = context.device->makeBuffer(scaleValues.data(), scaleValues.size() * 4);
        FluxKlein4BMetalProjection projection(context.library, weights, scales, shape.rows, shape.columns);
        auto operations = projection.encode(input, output, *workspace);
        context.commit({operations[0]});
        std::vector<int32_t> sums(static_cast<size_t>(tokens * shape.rows));
        DirectProduct direct(context, tokens, shape.rows, shape.columns, memory::data_type::s8,
                             memory::data_type::s32, workspace->quantized()->contents(), weights->contents(),
                             sums.data());
        auto [ours, reference] =
            race(3, [&] { context.commit({operations[1]}); }, [&] { direct.run(context); });
        report("w8a8_product_" + label, flops / ours * 1e-12, "TOP/s", flops / reference * 1e-12, reference / ours);
        auto [whole, again] = race(
            2,
            [&] { context.commit(operations); },
            [&] { direct.run(context); });
        report("convrot_projection_" + label, flops / whole * 1e-12, "TOP/s", flops / again * 1e-12, again / whole);
      }
    }
  }
}

void attention(Context& context) {
  const int64_t tokenCounts[] = {1536, 4608};
  for (int t = 0; t < 2; ++t) {
    const int64_t rows = tokenCounts[t];
    auto workspace = std::make_shared<FluxKlein4BProjectionWorkspace>(context.device, 1, 1024);
    FluxKlein4BModelOperators operators(context.library, workspace);
    auto q = context.tensor(rows, 3072, 5, 2.0f), k = context.tensor(rows, 3072, 6, 2.0f),
         v = context.tensor(rows, 3072, 7), o = context.tensor(rows, 3072, 8);
    auto operation = operators.jointAttention(q, k, v, o, 512, 0);
    const double flops = 4.0 * rows * rows * 3072;
    if (bf16RateAt3072[t] == 0) {
      // Run alone: the reference rate is the direct BF16 3072 x 3072 product at the same T.
      auto weights = context.device->makeBuffer(3072u * 3072u * 2u);
      fill(weights->contents(), weights->length(), 9, true, 0.05f);
      std::vector<uint16_t> result(static_cast<size_t>(rows * 3072));
      DirectProduct direct(context, rows, 3072, 3072, memory::data_type::bf16, memory::data_type::bf16,
                           q.buffer()->contents(), weights->contents(), result.data());
      direct.run(context);
      double fastest = 1e300;
      for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        direct.run(context);
        fastest = std::min(fastest, seconds(start));
      }
      bf16RateAt3072[t] = 2.0 * rows * 3072 * 3072 / fastest;
    }
    context.commit({operation});
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      auto start = Clock::now();
      context.commit({operation});
      best = std::min(best, seconds(start));
    }
    const double rate = flops / best;
    report("joint_attention_T" + std::to_string(rows), rate * 1e-12, "TFLOP/s", bf16RateAt3072[t] * 1e-12,
           rate / bf16RateAt3072[t]);
  }
}

inline float silu(float x) { return x / (1.0f + std::exp(-x)); }

void elementwise(Context& context) {
  const int64_t rows = 4608;
  const int64_t width = 3072;
  auto workspace = std::make_shared<FluxKlein4BProjectionWorkspace>(context.device, 1, 1024);
  FluxKlein4BModelOperators operators(context.library, workspace);
  auto x = context.tensor(rows, width, 10), y = context.tensor(rows, width, 11);
  auto modulation = context.tensor(1, 18432, 12, 0.3f);
  auto wide = context.tensor(rows, 27648, 13), mlp = context.tensor(rows, 12288, 14);
  auto qkv = context.tensor(rows, 9216, 15);
  auto q = context.tensor(rows, width, 16), k = context.tensor(rows, width, 17), v = context.tensor(rows, width, 18);
  auto positions = LumoraTensorBuffer(context.device, {rows, 4}, LumoraTensorElement::float32, {}, std::nullopt);
  positions.write(std::vector<float>(static_cast<size_t>(rows * 4), 3.0f));
  std::vector<uint16_t> weights(128, bf16(1.0f));
  auto queryScale = context.device->makeBuffer(weights.data(), 256), keyScale = context.device->makeBuffer(weights.data(), 256);
  auto embedding = LumoraTensorBuffer(context.device, {1, 256}, LumoraTensorElement::bfloat16, {}, std::nullopt);

  auto* xs = static_cast<uint16_t*>(x.buffer()->contents());
  auto* ys = static_cast<uint16_t*>(y.buffer()->contents());
  const auto* ms = static_cast<const uint16_t*>(modulation.buffer()->contents());
  const auto* ws = static_cast<const uint16_t*>(wide.buffer()->contents());
  auto* mo = static_cast<uint16_t*>(mlp.buffer()->contents());
  const auto* qs = static_cast<const uint16_t*>(qkv.buffer()->contents());
  auto* qo = static_cast<uint16_t*>(q.buffer()->contents());
  auto* ko = static_cast<uint16_t*>(k.buffer()->contents());
  auto* vo = static_cast<uint16_t*>(v.buffer()->contents());
  const auto* ps = static_cast<const float*>(positions.buffer()->contents());
  auto* eo = static_cast<uint16_t*>(embedding.buffer()->contents());

  struct Case {
    const char* name;
    double bytes;
    Metal4DispatchOperation operation;
    std::function<void()> loop;
  };
  std::vector<Case> cases;
  cases.push_back({"modulated_norm", 2.0 * rows * width * 2, operators.modulatedNorm(x, modulation, 9216, y), [&] {
#pragma omp parallel for
                     for (int64_t r = 0; r < rows; ++r) {
                       const uint16_t* in = xs + r * width;
                       float sum = 0, squares = 0;
                       for (int64_t c = 0; c < width; ++c) sum += fromBf16(in[c]);
                       const float mean = sum / width;
                       for (int64_t c = 0; c < width; ++c) {
                         float d = fromBf16(in[c]) - mean;
                         squares += d * d;
                       }
                       const float inverse = 1.0f / std::sqrt(squares / width + 1e-6f);
                       for (int64_t c = 0; c < width; ++c) {
                         float value = (fromBf16(in[c]) - mean) * inverse * (1.0f + fromBf16(ms[9216 + width + c])) +
                                       fromBf16(ms[9216 + c]);
                         ys[r * width + c] = bf16(value);
                       }
                     }
                   }});
  cases.push_back({"silu", 2.0 * rows * width * 2, operators.silu(x, y), [&] {
#pragma omp parallel for
                     for (int64_t i = 0; i < rows * width; ++i) ys[i] = bf16(silu(fromBf16(xs[i])));
                   }});
  cases.push_back({"swiglu", 3.0 * rows * 9216 * 2, operators.swiglu(wide, 9216, mlp, 3072), [&] {
#pragma omp parallel for
                     for (int64_t r = 0; r < rows; ++r) {
                       for (int64_t c = 0; c < 9216; ++c) {
                         float gate = fromBf16(ws[r * 27648 + 9216 + c]), up = fromBf16(ws[r * 27648 + 18432 + c]);
                         mo[r * 12288 + 3072 + c] = bf16(silu(gate) * up);
                       }
                     }
                   }});
  cases.push_back({"gated_residual", 3.0 * rows * width * 2, operators.gatedResidual(y, x, modulation, 6144), [&] {
#pragma omp parallel for
                     for (int64_t i = 0; i < rows * width; ++i) {
                       ys[i] = bf16(fromBf16(ys[i]) + fromBf16(ms[6144 + i % width]) * fromBf16(xs[i]));
                     }
                   }});
  cases.push_back({"copy_rows", 2.0 * rows * width * 2, operators.copyRows(wide, 0, y, 0, rows, width), [&] {
#pragma omp parallel for
                     for (int64_t r = 0; r < rows; ++r) std::memcpy(ys + r * width, ws + r * 27648, width * 2);
                   }});
  cases.push_back({"qk_norm_rope", 2.0 * rows * 9216 * 2,
                   operators.qkNormRoPE(qkv, queryScale, keyScale, positions, q, k, v, 0), [&] {
#pragma omp parallel for
                     for (int64_t r = 0; r < rows; ++r) {
                       for (int64_t h = 0; h < 24; ++h) {
                         for (int part = 0; part < 2; ++part) {
                           const uint16_t* in = qs + r * 9216 + part * 3072 + h * 128;
                           float n[128], squares = 0;
                           for (int d = 0; d < 128; ++d) squares += fromBf16(in[d]) * fromBf16(in[d]);
                           const float inverse = 1.0f / std::sqrt(squares / 128 + 1e-6f);
                           for (int d = 0; d < 128; ++d) n[d] = fromBf16(in[d]) * inverse * fromBf16(weights[d]);
                           uint16_t* out = (part == 0 ? qo : ko) + r * 3072 + h * 128;
                           for (int p = 0; p < 64; ++p) {
                             const float angle = ps[r * 4 + p / 16] * std::exp2(-(p % 16) / 16.0f * std::log2(2000.0f));
                             const float c = std::cos(angle), s = std::sin(angle);
                             out[2 * p] = bf16(n[2 * p] * c - n[2 * p + 1] * s);
                             out[2 * p + 1] = bf16(n[2 * p] * s + n[2 * p + 1] * c);
                           }
                         }
                         std::memcpy(vo + r * 3072 + h * 128, qs + r * 9216 + 6144 + h * 128, 256);
                       }
                     }
                   }});
  // The ConvRot activations: rotation in groups of 1024, then int8 per row; the loop reads and
  // writes the same bytes with the per-row absmax quantisation alone.
  auto rotationSpace = std::make_shared<FluxKlein4BProjectionWorkspace>(context.device, rows, width);
  auto int8Weights = context.device->makeBuffer(static_cast<uint64_t>(8 * width));
  std::vector<float> unitScales(8, 1.0f);
  FluxKlein4BMetalProjection rotation(context.library, int8Weights,
                                      context.device->makeBuffer(unitScales.data(), unitScales.size() * 4), 8, width);
  auto rotationOut = context.tensor(rows, 8, 19);
  std::vector<int8_t> loopQuantized(static_cast<size_t>(rows * width));
  std::vector<float> loopScales(static_cast<size_t>(rows));
  int8_t* lq = loopQuantized.data();
  float* ls = loopScales.data();
  cases.push_back({"rotate_quantize", 3.0 * rows * width, rotation.encode(x, rotationOut, *rotationSpace)[0], [&] {
#pragma omp parallel for
                     for (int64_t r = 0; r < rows; ++r) {
                       const uint16_t* in = xs + r * width;
                       float largest = 0;
                       for (int64_t c = 0; c < width; ++c) largest = std::max(largest, std::fabs(fromBf16(in[c])));
                       const float multiplier = largest > 0 ? 127.0f / largest : 0.0f;
                       for (int64_t c = 0; c < width; ++c) {
                         lq[r * width + c] = static_cast<int8_t>(std::nearbyint(fromBf16(in[c]) * multiplier));
                       }
                       ls[r] = largest / 127.0f;
                     }
                   }});
  cases.push_back({"timestep_embedding", 512, operators.timestepEmbedding(embedding, 0.5f), [&] {
                     for (int i = 0; i < 128; ++i) {
                       const float argument = 500.0f * std::exp(-std::log(10000.0f) * i / 128.0f);
                       eo[i] = bf16(std::cos(argument));
                       eo[128 + i] = bf16(std::sin(argument));
                     }
                   }});
  for (auto& c : cases) {
    auto [ours, reference] = race(5, [&] { context.commit({c.operation}); }, [&] { mtl::runOnPrimitiveThread(c.loop); });
    report(c.name, c.bytes / ours * 1e-9, "GB/s", c.bytes / reference * 1e-9, reference / ours);
  }
}

}  // namespace

// An optional argument names the one section to run: projections, attention, elementwise or
// all; a second one, "opencl", runs the FLUX kernels as their OpenCL C sources, or a number
// sets the native attention's keys per block.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only == "all") only.clear();
  Context context;
  if (!context.device) {
    std::fprintf(stderr, "no OpenCL device\n");
    return 1;
  }
  if (argc > 2 && std::string(argv[2]) == "opencl") {
    setFluxKernelImplementation(context.device, FluxKernelImplementation::openCL);
  } else if (argc > 2) {
    // A number: the native attention's keys per block.
    setFluxKernelImplementation(context.device, FluxKernelImplementation::native, {std::stoll(argv[2])});
  }
  if (only.empty() || only == "projections") projections(context);
  if (only.empty() || only == "attention") attention(context);
  if (only.empty() || only == "elementwise") elementwise(context);
  return 0;
}
