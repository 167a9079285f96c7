// Figures of the FLUX teacher text encoder (36 layers, 2560 wide, 32 / 8 heads of 128, BF16)
// on this machine, next to the same-run oneDNN reference:
//   - the conditioner's prompt pass: 512 prompt rows up to the last tap (layer 27), through
//     FluxKlein4BTextConditioner::condition, in seconds and in effective TFLOP/s (the useful
//     products: seven projections a layer and causal attention counted over the keys each row
//     sees) against the rate of direct oneDNN bf16 matmul calls over one layer's seven
//     projection shapes at 512 rows (weights packed once, run on the layer's primitive thread,
//     so both share one OpenMP pool);
//   - 64 one-token decode steps after a 448-token prefill into a cache (every layer, the final
//     norm and the output head; 512 rows in all, the conditioner encoder's ceiling), in seconds per step and effective TFLOP/s against the same
//     oneDNN calls at one row.
// The prompt pass's seconds are also printed against 10.6 s, the time a widely used open-source
// C++ runtime takes for this encoder's prompt pass on this machine (quoted, not measured here).
//
// The weights are synthetic, in the real archive format and tensor inventory, written once into
// "$XDG_CACHE_HOME/lumora-benchmarks" (or ~/.cache/lumora-benchmarks) and memory-mapped from
// there by every later run. The prompt pass keeps the 27 tapped layers' weights packed for the
// product (about 5.4 GB besides the mapped file) and the decode part all 36 (about 7.3 GB): run
// it with that much memory free. LUMORA_PROBE_OP_TIMESTAMPS=1 adds the per-function summary. Each line reads "name value unit reference ratio"; for rates the
// ratio is value / reference, for seconds reference / value. Run it from a Release build.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "LumoraInference/FluxKlein4BTextConditioner.h"
#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextKVCache.h"
#include "LumoraMetal/Metal4OpTelemetry.h"
#include "LumoraMetal/Metal4OpTimeline.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "LumoraWeights/LumoraWeightArchiveWriter.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/NativePrimitive.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace LumoraInference;

constexpr std::int64_t kRows = 512, kDecodeSteps = 64;
constexpr double kQuotedPromptSeconds = 10.6;

double seconds(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, double value, const char* unit, double reference, double ratio) {
  std::printf("%s %.4f %s %.4f %.3f\n", name, value, unit, reference, ratio);
  std::fflush(stdout);
}

std::filesystem::path cacheFolder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base = xdg && *xdg ? std::filesystem::path(xdg) : std::filesystem::path(std::getenv("HOME")) / ".cache";
  return base / "lumora-benchmarks";
}

// A payload of `count` BF16 values uniform in [-scale, scale) (or 1 + that for norms), made
// chunk by chunk as the writer asks, so the archive never sits in memory whole.
LumoraWeights::LumoraWeightByteProducer randomPayload(std::int64_t count, float scale, float offset,
                                                      std::uint64_t seed) {
  auto remaining = std::make_shared<std::int64_t>(count * 2);
  auto state = std::make_shared<std::uint64_t>(seed * 0x9E3779B97F4A7C15ull + 1);
  return {[remaining, state, scale, offset](std::int64_t budget) -> std::optional<std::vector<std::uint8_t>> {
    if (*remaining <= 0) return std::nullopt;
    const std::int64_t bytes = std::min<std::int64_t>({budget, *remaining, 64 << 20}) & ~std::int64_t{1};
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(bytes));
    auto* out = reinterpret_cast<std::uint16_t*>(chunk.data());
    std::uint64_t x = *state;
    for (std::int64_t i = 0; i < bytes / 2; i += 4) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int lane = 0; lane < 4 && i + lane < bytes / 2; ++lane) {
        const auto bits16 = static_cast<std::uint16_t>(x >> (16 * lane));
        const float value = offset + scale * (static_cast<float>(bits16) / 32768.0f - 1.0f);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        out[i + lane] = static_cast<std::uint16_t>(bits >> 16);
      }
    }
    *state = x;
    *remaining -= bytes;
    return chunk;
  }};
}

// Writes the archive unless a valid one is there already.
std::filesystem::path syntheticArchive() {
  const auto folder = cacheFolder();
  std::filesystem::create_directories(folder);
  const auto path = folder / "flux-text-encoder-36x2560-bf16.bin";
  const auto revision = FluxKlein4BTextConditioner::sourceIdentifier();
  if (std::filesystem::exists(path)) {
    try {
      LumoraWeights::LumoraWeightArchiveReader reader(path);
      FluxKlein4BTextSchema::validate(reader);
      return path;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "rewriting %s: %s\n", path.c_str(), error.what());
    }
  }
  std::fprintf(stderr, "writing the synthetic weights to %s (once)\n", path.c_str());
  std::vector<LumoraWeights::LumoraWeightArchiveTensorInput> inputs;
  std::uint64_t seed = 1;
  for (const auto& [name, shape] : FluxKlein4BTextSchema::tensorContract()) {
    std::int64_t count = 1;
    for (auto dimension : shape) count *= dimension;
    const bool norm = shape.size() == 1;
    // Products keep unit scale: values uniform with variance 1 / inner.
    const float scale = norm ? 0.1f : std::sqrt(3.0f / static_cast<float>(shape.back()));
    inputs.push_back({LumoraWeights::LumoraWeightTensorDescriptor(name, SafeTensorsKit::SafeTensorDType::bf16, shape,
                                                                  static_cast<std::uint64_t>(count * 2),
                                                                  LumoraWeights::LumoraWeightStorageEncoding::raw),
                      randomPayload(count, scale, norm ? 1.0f : 0.0f, seed++)});
  }
  const double written =
      seconds([&] { LumoraWeights::LumoraWeightArchiveWriter(revision, 4096, 64 << 20).write(inputs, path); });
  std::fprintf(stderr, "wrote %.1f GB in %.1f s\n", static_cast<double>(std::filesystem::file_size(path)) / 1e9,
               written);
  return path;
}

struct Shape {
  std::int64_t columns, inner;
};
// One layer's seven projections: q, k, v, o, gate, up, down.
const Shape kLayerShapes[] = {{4096, 2560}, {1024, 2560}, {1024, 2560}, {2560, 4096},
                              {9728, 2560}, {9728, 2560}, {2560, 9728}};

double layerProjectionFlops(std::int64_t rows) {
  double flops = 0;
  for (const auto& shape : kLayerShapes) flops += 2.0 * static_cast<double>(rows * shape.columns * shape.inner);
  return flops;
}

// Causal attention of `rows` new rows after `past` cached ones: scores and weighted values
// over the keys each row sees, 32 query heads of 128.
double attentionFlops(std::int64_t rows, std::int64_t past) {
  double keys = 0;
  for (std::int64_t r = 0; r < rows; ++r) keys += static_cast<double>(past + r + 1);
  return 2.0 * 2.0 * keys * 128.0 * 32.0;
}

// The best time of one layer's seven projections as direct oneDNN bf16 matmul calls.
double oneDNNLayerSeconds(std::int64_t rows) {
  using namespace dnnl;
  engine cpu(engine::kind::cpu, 0);
  stream queue(cpu);
  double total = 0;
  for (const auto& shape : kLayerShapes) {
    memory::desc source({rows, shape.inner}, memory::data_type::bf16, memory::format_tag::ab);
    memory::desc stored({shape.inner, shape.columns}, memory::data_type::bf16, memory::format_tag::ba);
    memory::desc packedLayout({shape.inner, shape.columns}, memory::data_type::bf16, memory::format_tag::any);
    memory::desc destination({rows, shape.columns}, memory::data_type::bf16, memory::format_tag::ab);
    matmul::primitive_desc description(matmul::desc(source, packedLayout, destination), cpu);
    matmul product(description);
    std::vector<std::uint16_t> input(static_cast<std::size_t>(rows * shape.inner), 0x3F80);
    std::vector<std::uint16_t> weights(static_cast<std::size_t>(shape.columns * shape.inner), 0x3C00);
    std::vector<std::uint16_t> output(static_cast<std::size_t>(rows * shape.columns));
    memory a(source, cpu, input.data());
    memory original(stored, cpu, weights.data());
    memory b(description.weights_desc(), cpu);
    reorder(original, b).execute(queue, original, b);
    queue.wait();
    memory c(destination, cpu, output.data());
    double best = 1e300;
    for (int run = 0; run < 6; ++run) {
      const double t = seconds([&] {
        product.execute(queue, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
        queue.wait();
      });
      if (run > 0) best = std::min(best, t);
    }
    total += best;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // "--layers N": only N layers of 512 rows through the encoder (N x 200 MB of packed weights
  // instead of 5.4 GB), with the same-run reference for those N layers; for the per-function
  // summary on a machine without the memory for the whole pass.
  std::int64_t breakdownLayers = 0;
  if (argc > 2 && std::strcmp(argv[1], "--layers") == 0) {
    breakdownLayers = std::atoll(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const char* tokenizerArgument = argc > 1 ? argv[1] : std::getenv("LUMORA_QWEN3_TOKENIZER");
  const std::filesystem::path tokenizer =
      tokenizerArgument ? std::filesystem::path(tokenizerArgument)
                        : std::filesystem::path(std::getenv("HOME")) / ".cache/lumora-test-data/qwen3-tokenizer-3.7.2/tokenizer.json";
  if (!std::filesystem::exists(tokenizer)) {
    std::fprintf(stderr, "no Qwen3 tokenizer at %s (scripts/fetch-test-vocabulary, or pass its path)\n",
                 tokenizer.c_str());
    return 1;
  }
  const auto archive = syntheticArchive();
  FluxKlein4BTextConditioner conditioner(archive, tokenizer);
  const auto& profile = conditioner.encoder().profile();
  const std::int64_t lastTap = profile.tapTupleIndices.back();

  double prefillReference = 0, decodeReference = 0;
  mtl::runOnPrimitiveThread([&] {
    prefillReference = oneDNNLayerSeconds(kRows);
    decodeReference = oneDNNLayerSeconds(1);
  });
  const double prefillReferenceRate = layerProjectionFlops(kRows) / prefillReference / 1e12;
  const double decodeReferenceRate = layerProjectionFlops(1) / decodeReference / 1e12;

  if (breakdownLayers > 0) {
    std::vector<std::int64_t> tokens(static_cast<std::size_t>(kRows));
    for (std::int64_t i = 0; i < kRows; ++i) tokens[static_cast<std::size_t>(i)] = (i * 7919) % 150000;
    LumoraTextEncoder::RunRequest request;
    request.layerLimit = breakdownLayers;
    auto& encoder = conditioner.encoder();
    encoder.run(tokens, request);  // packs the weights
    double best = 1e300;
    for (int run = 0; run < 3; ++run) best = std::min(best, seconds([&] { encoder.run(tokens, request); }));
    const double flops = static_cast<double>(breakdownLayers) * (layerProjectionFlops(kRows) + attentionFlops(kRows, 0));
    const double rate = flops / best / 1e12;
    report("text_encoder_layers_512_tflops", rate, "TFLOP/s", prefillReferenceRate, rate / prefillReferenceRate);
    // The same layers' seven projections alone, committed through the runtime as the pass
    // commits them: what the pass spends beyond this goes to attention and the OpenCL kernels.
    const char* names[] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                           "self_attn.o_proj.weight", "mlp.gate_proj.weight", "mlp.up_proj.weight",
                           "mlp.down_proj.weight"};
    auto device = encoder.runtime()->device();
    auto input = device->makeBuffer(static_cast<std::uint64_t>(kRows * 9728 * 2));
    std::memset(input->contents(), 0, static_cast<std::size_t>(kRows * 9728 * 2));
    auto output = device->makeBuffer(static_cast<std::uint64_t>(kRows * 9728 * 2));
    std::vector<LumoraMetal::Metal4DispatchOperation> products;
    for (std::int64_t layer = 0; layer < breakdownLayers; ++layer) {
      for (std::size_t i = 0; i < 7; ++i) {
        auto more = encoder.projectionOperations(
            input, encoder.resolvedWeight("model.layers." + std::to_string(layer) + "." + names[i]), output, kRows,
            kLayerShapes[i].columns, kLayerShapes[i].inner, true);
        products.insert(products.end(), more.begin(), more.end());
      }
    }
    double productsBest = 1e300;
    for (int run = 0; run < 3; ++run) {
      productsBest = std::min(productsBest, seconds([&] { encoder.runtime()->commit(products, std::string("products")); }));
    }
    const double productRate = static_cast<double>(breakdownLayers) * layerProjectionFlops(kRows) / productsBest / 1e12;
    report("text_encoder_layers_512_products_only_tflops", productRate, "TFLOP/s", prefillReferenceRate,
           productRate / prefillReferenceRate);
    report("text_encoder_layers_512_seconds", best, "s", productsBest, productsBest / best);
    if (LumoraMetal::Metal4OpTimeline::isEnabled()) LumoraMetal::Metal4OpTelemetry::printSummary();
    return 0;
  }

  // The prompt pass: the first one packs every weight for the product; the best of the next.
  const std::string prompt =
      "A lighthouse on a basalt cliff at dusk, waves breaking below, warm light in the lantern room, "
      "long exposure, a flock of gulls crossing the last band of orange sky.";
  const double first = seconds([&] { conditioner.condition(prompt); });
  double prompted = 1e300;
  for (int run = 0; run < 2; ++run) prompted = std::min(prompted, seconds([&] { conditioner.condition(prompt); }));
  const double prefillFlops =
      static_cast<double>(lastTap) * (layerProjectionFlops(kRows) + attentionFlops(kRows, 0));
  const double prefillRate = prefillFlops / prompted / 1e12;
  std::fprintf(stderr, "first prompt pass (packs the weights): %.2f s\n", first);
  // With LUMORA_PROBE_OP_TIMESTAMPS=1: where the prompt passes spent their time, by function.
  if (LumoraMetal::Metal4OpTimeline::isEnabled()) LumoraMetal::Metal4OpTelemetry::printSummary();
  report("text_encoder_prompt_pass_512_seconds", prompted, "s", kQuotedPromptSeconds, kQuotedPromptSeconds / prompted);
  report("text_encoder_prompt_pass_512_tflops", prefillRate, "TFLOP/s", prefillReferenceRate,
         prefillRate / prefillReferenceRate);

  // Decoding: a prefill into a cache, then one token at a time, up to the conditioner encoder's
  // 512-token ceiling (a second encoder would pack every weight again).
  auto& encoder = conditioner.encoder();
  const std::int64_t layers = profile.layerCount, promptRows = kRows - kDecodeSteps;
  auto cache = encoder.makeKVCache(kRows);
  std::vector<std::int64_t> promptTokens(static_cast<std::size_t>(promptRows));
  for (std::int64_t i = 0; i < promptRows; ++i) promptTokens[static_cast<std::size_t>(i)] = (i * 7919) % 150000;
  std::int64_t token = 0;
  const double prefilled = seconds([&] { token = encoder.nextToken(promptTokens, cache, {}, std::nullopt, 1.0f); });
  double decodeFlops = 0;
  const double decoded = seconds([&] {
    for (std::int64_t step = 0; step < kDecodeSteps; ++step) {
      decodeFlops += static_cast<double>(layers) * (layerProjectionFlops(1) + attentionFlops(1, promptRows + step)) +
                     2.0 * static_cast<double>(profile.vocabularySize * profile.hiddenSize);
      token = encoder.nextToken(std::vector<std::int64_t>{token}, cache, {}, std::nullopt, 1.0f);
    }
  });
  std::fprintf(stderr, "prefill of %lld tokens into the cache, every layer and the head: %.2f s\n",
               static_cast<long long>(promptRows), prefilled);
  const double decodeRate = decodeFlops / decoded / 1e12;
  report("text_encoder_decode_step_seconds", decoded / kDecodeSteps, "s", decodeReference * static_cast<double>(layers),
         decodeReference * static_cast<double>(layers) / (decoded / kDecodeSteps));
  report("text_encoder_decode_64_tflops", decodeRate, "TFLOP/s", decodeReferenceRate, decodeRate / decodeReferenceRate);
  return 0;
}
