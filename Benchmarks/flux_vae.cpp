// The FLUX picture VAE on the synthetic weight file of the real architecture: decode and encode
// times, their effective rate over the network's arithmetic, and, as reference, the same-run
// oneDNN BF16 rate of the network's dominant 3 x 3 convolution shape. Lines:
// "name value unit reference ratio". Arguments: a weight file path (written when missing) and
// optional sizes as WxH for decoding and eWxH for encoding (default 512x512 1024x1024 e512x512);
// "kernel" or "native" picks where the hot operations run (default: the device's automatic choice).
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "LumoraInference/FluxKlein4BVAE.h"
#include "LumoraInference/FluxKlein4BVAEAllocationPlan.h"
#include "LumoraInference/FluxKlein4BVAEWeights.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Device.h"
#include "Support/FluxVAESynthetic.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void line(const std::string& name, double value, const char* unit, double reference, double ratio) {
  std::printf("%s %.4f %s %.4f %.4f\n", name.c_str(), value, unit, reference, ratio);
  std::fflush(stdout);
}

// Multiply-adds times two of every convolution and attention of a plan.
double planFlops(const LumoraInference::FluxKlein4BVAEAllocationPlan& plan) {
  double flops = 0;
  for (const auto& s : plan.steps) {
    const double pixels = double(s.width) * double(s.height);
    if (s.kind == 1) flops += 2 * pixels * double(s.inputs * s.outputs * s.kernel * s.kernel);
    if (s.kind == 6) flops += 2 * pixels * double(s.inputs * 9 * s.outputs);
    if (s.kind == 5) flops += 4 * pixels * pixels * 512;
  }
  return flops;
}

// The 3 x 3 shape (w, h, inputs, outputs) holding the most arithmetic in a plan.
std::tuple<int64_t, int64_t, int64_t, int64_t> dominantShape(const LumoraInference::FluxKlein4BVAEAllocationPlan& plan) {
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, double> totals;
  for (const auto& s : plan.steps) {
    if (s.kind == 1 && s.kernel == 3) {
      totals[{s.width, s.height, s.inputs, s.outputs}] += double(s.width * s.height) * double(s.inputs * s.outputs);
    }
  }
  auto best = totals.begin();
  for (auto it = totals.begin(); it != totals.end(); ++it)
    if (it->second > best->second) best = it;
  return best->first;
}

// oneDNN BF16 NHWC 3 x 3 convolution rate, FLOP/s, best of three after a warm-up.
double onednnRate(int64_t w, int64_t h, int64_t inputs, int64_t outputs) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::memory::desc src({1, inputs, h, w}, dt::bf16, tag::nhwc);
  dnnl::memory::desc dst({1, outputs, h, w}, dt::bf16, tag::nhwc);
  dnnl::memory::desc weightsAny({outputs, inputs, 3, 3}, dt::bf16, tag::any);
  dnnl::memory::desc bias({outputs}, dt::bf16, tag::a);
  dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                      weightsAny, bias, dst, {1, 1}, {1, 1}, {1, 1}),
      engine);
  dnnl::memory s(src, engine), d(dst, engine), wt(pd.weights_desc(), engine), b(bias, engine);
  std::memset(s.get_data_handle(), 0, src.get_size());
  std::memset(wt.get_data_handle(), 0, pd.weights_desc().get_size());
  std::memset(b.get_data_handle(), 0, bias.get_size());
  dnnl::convolution_forward conv(pd);
  std::unordered_map<int, dnnl::memory> args{
      {DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, wt}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, d}};
  conv.execute(stream, args);
  stream.wait();
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    auto start = Clock::now();
    conv.execute(stream, args);
    stream.wait();
    best = std::min(best, seconds(start));
  }
  return 2.0 * double(w * h) * double(inputs * outputs * 9) / best;
}

double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "flux-vae-synthetic-v1.safetensors";
  std::vector<std::pair<bool, std::pair<int64_t, int64_t>>> runs;
  auto implementation = mtl::PrimitiveImplementation::automatic;
  for (int a = 2; a < argc; ++a) {
    std::string text = argv[a];
    if (text == "kernel") implementation = mtl::PrimitiveImplementation::kernel;
    if (text == "native") implementation = mtl::PrimitiveImplementation::native;
    bool encode = !text.empty() && text[0] == 'e';
    if (encode) text = text.substr(1);
    long long w = 0, h = 0;
    if (std::sscanf(text.c_str(), "%lldx%lld", &w, &h) == 2) runs.push_back({encode, {w, h}});
  }
  if (runs.empty()) runs = {{false, {512, 512}}, {false, {1024, 1024}}, {true, {512, 512}}};

  std::ifstream existing(path, std::ios::binary | std::ios::ate);
  if (!existing || int64_t(existing.tellg()) != LumoraInference::kFluxVAEFileBytes) {
    std::vector<TestSupport::SyntheticTensor> tensors;
    for (const auto& spec : LumoraInference::fluxVAETensorInventory()) {
      TestSupport::SyntheticTensor tensor{spec.name, std::string(SafeTensorsKit::rawValue(spec.dtype)), spec.shape,
                                          nullptr};
      if (spec.dtype == SafeTensorsKit::SafeTensorDType::bf16) {
        tensor.fill = [name = spec.name, shape = spec.shape](uint8_t* bytes, size_t count) {
          std::vector<uint16_t> values(count / 2);
          TestSupport::fillSyntheticVAETensor(name, shape, values.data(), values.size());
          std::memcpy(bytes, values.data(), count);
        };
      }
      tensors.push_back(std::move(tensor));
    }
    TestSupport::writeSyntheticSafeTensors(path, tensors, LumoraInference::kFluxVAEFileBytes);
  }

  auto load = Clock::now();
  LumoraInference::FluxKlein4BVAESource source(path);
  LumoraInference::FluxKlein4BVAE vae(source, mtl::Device::systemDefault());
  vae.setHotPathImplementation(implementation);
  line("flux_vae_load", seconds(load), "s", 0, 0);

  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& [encode, size] : runs) {
    const auto [w, h] = size;
    LumoraInference::FluxKlein4BVAEAllocationPlan plan(w, h, encode);
    auto [cw, ch, ci, co] = dominantShape(plan);
    const double reference = onednnRate(cw, ch, ci, co) / 1e12;
    const double flops = planFlops(plan);
    const std::string name = std::string(encode ? "flux_vae_encode_" : "flux_vae_decode_") + std::to_string(w) + "x" +
                             std::to_string(h);
    // The first request of a size also makes its primitive plans, packs weights and grows
    // scratch; the second shows the steady rate of repeated requests. Both are printed.
    std::vector<uint8_t> rgba(size_t(w * h * 4));
    for (auto& byte : rgba) byte = uint8_t(random() & 0xFF);
    LumoraMetal::LumoraTensorBuffer latent(vae.operators().library()->device(), {(w / 16) * (h / 16), 128},
                                           LumoraMetal::LumoraTensorElement::bfloat16, mtl::ResourceOptions{},
                                           std::string("bench.latent"));
    std::vector<uint16_t> values(size_t(latent.byteCount() / 2));
    for (auto& v : values) v = TestSupport::bf16FromFloat(normal(random));
    latent.write(values);
    auto request = [&] {
      auto start = Clock::now();
      if (encode) {
        vae.encode(rgba, w, h);
      } else {
        vae.decode(latent, w, h);
      }
      return seconds(start);
    };
    const double first = request();
    line(name + "_first_seconds", first, "s", 0, 0);
    const double elapsed = request();
    const double rate = flops / elapsed / 1e12;
    line(name + "_seconds", elapsed, "s", 0, 0);
    line(name + "_rate", rate, "TFLOP/s", reference, rate / reference);
  }
  line("flux_vae_peak_memory", peakMemoryMiB(), "MiB", 0, 0);
  return 0;
}
