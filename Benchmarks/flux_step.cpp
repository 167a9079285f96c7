// One FLUX Klein 4B transformer step of the real architecture on synthetic weights (written once
// into the user's cache folder), BF16 and ConvRot, at 512x512 (1024 image + 512 text tokens) and
// 1024x1024 (4096 + 512): seconds per step, effective TFLOP/s, the ratio to the same-run oneDNN
// BF16 matrix product rate of the dominant projection shape (single-block linear1), and the peak
// resident memory.
//
//   flux_step [--storage bf16|convrot|both] [--size 512|1024|both] [--steps N]
//
// Step 1 (which also projects the text and packs weights on first use) is reported apart; the
// steady figure is the mean of the later steps of the request.
#include <oneapi/dnnl/dnnl.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FluxSyntheticCheckpoint.h"
#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BArchitecture.h"
#include "LumoraInference/FluxKlein4BProjectionWeights.h"
#include "LumoraInference/FluxKlein4BTransformer.h"
#include "LumoraInference/FluxKlein4BWeights.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "Platform/Metal/Device.h"

namespace {

using Clock = std::chrono::steady_clock;
using LumoraInference::FluxKlein4BArchitecture;
using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorElement;
using TestSupport::FluxProjectionStorage;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(const std::string& name, double value, const char* unit, double reference, double ratio) {
  std::printf("%s %.3f %s %.3f %.3f\n", name.c_str(), value, unit, reference, ratio);
  std::fflush(stdout);
}

double peakResidentGiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / (1024.0 * 1024.0);
  }
  return 0;
}

uint16_t bf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return static_cast<uint16_t>(bits >> 16);
}

// Multiply-adds of one step after the first: every projection at its token count (the text
// projection is step 1's only) plus the joint attention of every block (QK^T and PV).
double stepFlops(const FluxKlein4BArchitecture& a, int64_t images, int64_t text) {
  const double h = double(a.hiddenSize), I = double(images), T = double(text), J = I + T;
  double macs = I * h * double(a.latentChannels);                                  // img_in
  macs += h * double(a.timestepWidth) + h * h;                                     // time_in
  macs += h * double(2 * a.doubleModulationWidth() + a.singleModulationWidth() + a.finalModulationWidth());
  const double stream = double(a.qkvWidth()) * h + h * h + double(a.mlpInputWidth()) * h + h * double(a.mlpWidth);
  macs += double(a.doubleBlockCount) * (I + T) * stream;
  macs += double(a.singleBlockCount) * J * (double(a.singleLinear1Width()) * h + h * double(a.singleLinear2Columns()));
  macs += I * double(a.latentChannels) * h;                                        // final_layer.linear
  const double attention = double(a.doubleBlockCount + a.singleBlockCount) * 2.0 * J * J * h;
  return 2.0 * (macs + attention);
}

// The same-run reference: oneDNN's BF16 product of the dominant shape, weights packed once.
double matmulRate(int64_t tokens, int64_t rows, int64_t columns) {
  using dnnl::memory;
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  std::vector<uint16_t> a(size_t(tokens * columns)), w(size_t(rows * columns)), c(size_t(tokens * rows));
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto& v : a) v = bf16(uniform(random));
  for (auto& v : w) v = bf16(uniform(random) * 0.02f);
  memory::desc ad({tokens, columns}, memory::data_type::bf16, memory::format_tag::ab);
  memory::desc wd({columns, rows}, memory::data_type::bf16, memory::format_tag::any);
  memory::desc cd({tokens, rows}, memory::data_type::bf16, memory::format_tag::ab);
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(ad, wd, cd), engine);
  memory plain({{columns, rows}, memory::data_type::bf16, memory::format_tag::ba}, engine, w.data());
  memory packed(pd.weights_desc(), engine);
  dnnl::reorder(plain, packed).execute(stream, plain, packed);
  stream.wait();
  memory am(pd.src_desc(), engine, a.data()), cm(pd.dst_desc(), engine, c.data());
  dnnl::matmul product(pd);
  auto run = [&] {
    product.execute(stream, {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, packed}, {DNNL_ARG_DST, cm}});
    stream.wait();
  };
  run();
  const int runs = 3;
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) run();
  return 2.0 * double(tokens) * double(rows) * double(columns) * runs / seconds(start) / 1e12;
}

std::shared_ptr<LumoraTensorBuffer> randomTensor(const std::shared_ptr<mtl::Device>& device, int64_t rows,
                                                 int64_t columns, uint32_t seed) {
  auto tensor = std::make_shared<LumoraTensorBuffer>(device, std::vector<int64_t>{rows, columns},
                                                     LumoraTensorElement::bfloat16, mtl::ResourceOptions{},
                                                     std::string("flux.bench"));
  std::vector<uint16_t> values(size_t(rows * columns));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (auto& v : values) v = bf16(uniform(random));
  tensor->write(values);
  return tensor;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<FluxProjectionStorage> storages{FluxProjectionStorage::bf16, FluxProjectionStorage::convRot};
  std::vector<int64_t> sizes{512, 1024};
  int steps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--storage" && value != "both") {
      storages = {value == "bf16" ? FluxProjectionStorage::bf16 : FluxProjectionStorage::convRot};
    } else if (option == "--size" && value != "both") {
      sizes = {std::stoll(value)};
    } else if (option == "--steps") {
      steps = std::max(2, std::min(4, std::stoi(value)));
    }
  }
  const auto& architecture = FluxKlein4BArchitecture::klein4B();
  const int64_t text = 512;
  try {
    auto device = mtl::Device::systemDefault();
    if (!device) throw std::runtime_error("no OpenCL device");
    auto library = LumoraMetal::makeFluxKleinKernelLibrary(device);
    for (auto storage : storages) {
      const std::string form = FluxBench::storageName(storage);
      auto start = Clock::now();
      const auto checkpoint = FluxBench::ensureSyntheticCheckpoint(storage);
      const auto pin = std::get<LumoraDomain::FluxCheckpoint>(LumoraDomain::FluxCheckpoint::loadFrom(checkpoint.pin));
      std::printf("# %s checkpoint ready in %.1f s: %s\n", form.c_str(), seconds(start), checkpoint.archive.c_str());
      start = Clock::now();
      auto weights = LumoraInference::FluxKlein4BProjectionWeights::upload(
          LumoraInference::FluxKlein4BWeights(checkpoint.archive, pin, architecture), library);
      std::printf("# %s weights uploaded in %.1f s\n", form.c_str(), seconds(start));
      for (int64_t size : sizes) {
        const int64_t images = (size / 16) * (size / 16);
        const std::string name = "flux_step." + form + "." + std::to_string(size);
        LumoraInference::FluxKlein4BTransformer transformer(weights, images, text);
        auto input = randomTensor(device, images, 128, 1);
        auto context = randomTensor(device, text, architecture.contextWidth, 2);
        auto positions = std::make_shared<LumoraTensorBuffer>(device, std::vector<int64_t>{images + text, 4},
                                                              LumoraTensorElement::float32, mtl::ResourceOptions{},
                                                              std::string("flux.bench.positions"));
        std::vector<float> coordinates;
        for (int64_t t = 0; t < text; ++t) coordinates.insert(coordinates.end(), {0, 0, 0, float(t)});
        const int64_t side = size / 16;
        for (int64_t i = 0; i < images; ++i) coordinates.insert(coordinates.end(), {0, float(i / side), float(i % side), 0});
        positions->write(coordinates);
        const auto id = Platform::UUID::random();
        start = Clock::now();
        transformer.step(input, context, positions, id, 0, 1.0f);
        const double first = seconds(start);
        start = Clock::now();
        for (int s = 1; s < steps; ++s) transformer.step(input, context, positions, id, s, 1.0f - 0.25f * float(s));
        const double steady = seconds(start) / double(steps - 1);
        const double rate = matmulRate(images + text, architecture.singleLinear1Width(), architecture.hiddenSize);
        const double flops = stepFlops(architecture, images, text);
        const double tflops = flops / steady / 1e12;
        const double ideal = flops / (rate * 1e12);
        report(name + ".first_step_seconds", first, "s", ideal, ideal / first);
        report(name + ".step_seconds", steady, "s", ideal, ideal / steady);
        report(name + ".effective_tflops", tflops, "TFLOP/s", rate, tflops / rate);
        report(name + ".peak_resident", peakResidentGiB(), "GiB", 10.0, peakResidentGiB() / 10.0);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "flux_step: %s\n", error.what());
    return 1;
  }
  return 0;
}
