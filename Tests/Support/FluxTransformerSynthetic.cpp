#include "Support/FluxTransformerSynthetic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "Support/FluxKleinReference.h"
#include "Support/FluxVAESynthetic.h"

namespace TestSupport {

namespace {

using Bf16 = std::vector<uint16_t>;
using FluxKleinReference::fromBf16;
using FluxKleinReference::toBf16;

constexpr const char* kPrefix = "model.diffusion_model.";
constexpr double kEpsilon = 1e-6;
constexpr double kTheta = 2000.0;

uint64_t nameSeed(const std::string& name, uint64_t seed) {
  uint64_t hash = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  double symmetric() { return static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0; }
};

struct Projection {
  std::string name;
  int64_t rows;
  int64_t columns;
};
struct Contract {
  std::vector<Projection> projections;  // in contract order, norms interleaved below
  std::vector<std::pair<bool, std::string>> order;  // (is norm, name) in contract order
};

Contract contractOf(const FluxTransformerShape& s) {
  Contract c;
  const int64_t h = s.hiddenSize;
  auto projection = [&](std::string name, int64_t rows, int64_t columns) {
    c.order.emplace_back(false, name);
    c.projections.push_back({std::move(name), rows, columns});
  };
  auto norm = [&](std::string name) { c.order.emplace_back(true, std::move(name)); };
  projection("img_in", h, s.latentChannels);
  projection("txt_in", h, s.contextWidth);
  projection("time_in.in_layer", h, s.timestepWidth);
  projection("time_in.out_layer", h, h);
  projection("double_stream_modulation_img.lin", 6 * h, h);
  projection("double_stream_modulation_txt.lin", 6 * h, h);
  projection("single_stream_modulation.lin", 3 * h, h);
  projection("final_layer.adaLN_modulation.1", 2 * h, h);
  projection("final_layer.linear", s.latentChannels, h);
  for (int64_t d = 0; d < s.doubleBlockCount; ++d) {
    for (const char* stream : {"img", "txt"}) {
      const std::string base = "double_blocks." + std::to_string(d) + "." + stream;
      norm(base + "_attn.norm.query_norm.scale");
      norm(base + "_attn.norm.key_norm.scale");
      projection(base + "_attn.qkv", 3 * h, h);
      projection(base + "_attn.proj", h, h);
      projection(base + "_mlp.0", 2 * s.mlpWidth, h);
      projection(base + "_mlp.2", h, s.mlpWidth);
    }
  }
  for (int64_t b = 0; b < s.singleBlockCount; ++b) {
    const std::string base = "single_blocks." + std::to_string(b);
    norm(base + ".norm.query_norm.scale");
    norm(base + ".norm.key_norm.scale");
    projection(base + ".linear1", 3 * h + 2 * s.mlpWidth, h);
    projection(base + ".linear2", h, h + s.mlpWidth);
  }
  return c;
}

// The weights' spread: outputs keep about half the input's scale, so activations stay bounded.
double weightRange(int64_t columns) { return 0.5 * std::sqrt(3.0 / static_cast<double>(columns)); }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FluxTransformerShape tinyFluxTransformerShape() {
  FluxTransformerShape shape;
  shape.hiddenSize = 256;
  shape.mlpWidth = 768;
  shape.contextWidth = 1024;
  shape.doubleBlockCount = 1;
  shape.singleBlockCount = 2;
  return shape;
}

std::string fluxConvRotDescriptor(int64_t groupSize) {
  return "{\"format\": \"int8_tensorwise\", \"convrot\": true, \"convrot_groupsize\": " + std::to_string(groupSize) +
         ", \"per_row\": true}";
}

std::vector<FluxCheckpointTensor> fluxCheckpointTensors(const FluxTransformerShape& shape,
                                                        FluxProjectionStorage storage) {
  const Contract contract = contractOf(shape);
  std::map<std::string, Projection> projections;
  for (const auto& p : contract.projections) projections[p.name] = p;
  std::vector<FluxCheckpointTensor> tensors;
  for (const auto& [isNorm, name] : contract.order) {
    const std::string full = kPrefix + name;
    if (isNorm) {
      tensors.push_back({full, "BF16", {shape.headWidth}, 0, std::nullopt});
      continue;
    }
    const auto& p = projections.at(name);
    if (storage == FluxProjectionStorage::convRot && p.columns % shape.rotationGroup == 0) {
      tensors.push_back({full + ".weight", "I8", {p.rows, p.columns}, p.columns, std::nullopt});
      tensors.push_back({full + ".weight_scale", "F32", {p.rows, 1}, p.columns, std::nullopt});
      tensors.push_back({full + ".comfy_quant", "U8", {90}, p.columns, std::nullopt});
    } else {
      tensors.push_back({full + ".weight", "BF16", {p.rows, p.columns}, p.columns, std::nullopt});
    }
  }
  return tensors;
}

void fillFluxCheckpointTensor(const FluxCheckpointTensor& tensor, const FluxTransformerShape& shape, uint64_t seed,
                              uint8_t* bytes, size_t count) {
  Random random{nameSeed(tensor.name, seed)};
  if (tensor.bytes) {
    // Descriptors are padded with blanks, which JSON reads past.
    std::memset(bytes, endsWith(tensor.name, ".comfy_quant") ? ' ' : 0, count);
    std::memcpy(bytes, tensor.bytes->data(), std::min(count, tensor.bytes->size()));
  } else if (endsWith(tensor.name, ".comfy_quant")) {
    const std::string descriptor = fluxConvRotDescriptor(shape.rotationGroup);
    std::memset(bytes, 0, count);
    std::memcpy(bytes, descriptor.data(), std::min(count, descriptor.size()));
  } else if (tensor.dtype == "BF16" && endsWith(tensor.name, ".scale")) {
    auto* values = reinterpret_cast<uint16_t*>(bytes);
    for (size_t i = 0; i < count / 2; ++i) values[i] = toBf16(1.0 + 0.25 * random.symmetric());
  } else if (tensor.dtype == "BF16") {
    const double range = weightRange(std::max<int64_t>(tensor.inputColumns, 1));
    auto* values = reinterpret_cast<uint16_t*>(bytes);
    for (size_t i = 0; i < count / 2; ++i) values[i] = toBf16(range * random.symmetric());
  } else if (tensor.dtype == "I8") {
    auto* values = reinterpret_cast<int8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(std::lround(127.0 * random.symmetric()));
  } else if (tensor.dtype == "F32") {
    // Int8 values spread evenly over [-127, 127] times range / 127: a BF16 weight's spread.
    const double range = weightRange(std::max<int64_t>(tensor.inputColumns, 1));
    auto* values = reinterpret_cast<float*>(bytes);
    for (size_t i = 0; i < count / 4; ++i) {
      values[i] = static_cast<float>(range / 127.0 * (1.0 + 0.25 * random.symmetric()));
    }
  } else {
    std::memset(bytes, 0, count);
  }
}

int64_t writeFluxCheckpointTensors(const std::filesystem::path& path, const FluxTransformerShape& shape, uint64_t seed,
                                   const std::vector<FluxCheckpointTensor>& list, int64_t fileBytes) {
  std::vector<SyntheticTensor> tensors;
  for (const auto& tensor : list) {
    tensors.push_back({tensor.name, tensor.dtype, tensor.shape, [tensor, shape, seed](uint8_t* bytes, size_t count) {
                         fillFluxCheckpointTensor(tensor, shape, seed, bytes, count);
                       }});
  }
  writeSyntheticSafeTensors(path, tensors, fileBytes);
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

int64_t writeFluxCheckpoint(const std::filesystem::path& path, const FluxTransformerShape& shape,
                            FluxProjectionStorage storage, uint64_t seed,
                            const std::vector<FluxCheckpointTensor>& extra, int64_t fileBytes) {
  auto tensors = fluxCheckpointTensors(shape, storage);
  tensors.insert(tensors.end(), extra.begin(), extra.end());
  return writeFluxCheckpointTensors(path, shape, seed, tensors, fileBytes);
}

std::string writeFluxCheckpointPin(const std::filesystem::path& folder, int64_t clearArchiveBytes) {
  const std::string text = R"({
  "schema": "lumora.flux-checkpoint.v1",
  "base": {
    "id": "lumora/flux-klein4b-demo-base",
    "revision": "4c1e0a5b2d8f7e6a9b3c0d1e2f3a4b5c6d7e8f90"
  },
  "variant": {
    "id": "lumora/flux-klein4b-demo-fast",
    "revision": "a7d3f19c0b2e4d6f8a1c3e5b7d9f0a2c4e6b8d01",
    "bytes": )" + std::to_string(clearArchiveBytes) + R"(
  },
  "recipe": {
    "steps": 4,
    "guidanceScale": 1.0
  },
  "adapters": {
    "rank": 16,
    "alpha": 16,
    "retained": [
      {"campaign": "lumora-demo-ink", "trigger": "lumora ink style"},
      {"campaign": "lumora-demo-film", "trigger": "lumora film style"}
    ]
  }
}
)";
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "flux-klein4b-checkpoint.json", std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("could not write the checkpoint pin");
  return text;
}

namespace {

// The host model: tensors made again from their seeds, and the kernels' arithmetic at any width.
struct ReferenceModel {
  const FluxTransformerShape& s;
  FluxProjectionStorage storage;
  uint64_t seed;
  std::map<std::string, FluxCheckpointTensor> tensors;

  template <class T>
  std::vector<T> values(const std::string& name) const {
    const auto& tensor = tensors.at(name);
    int64_t count = 1;
    for (int64_t extent : tensor.shape) count *= extent;
    std::vector<T> result(static_cast<size_t>(count));
    fillFluxCheckpointTensor(tensor, s, seed, reinterpret_cast<uint8_t*>(result.data()), result.size() * sizeof(T));
    return result;
  }

  Bf16 project(const std::string& name, const Bf16& input, int64_t tokens) const {
    const std::string full = kPrefix + name;
    const auto& weight = tensors.at(full + ".weight");
    const int64_t rows = weight.shape[0], columns = weight.shape[1];
    if (weight.dtype == "I8") {
      const auto quantized = FluxKleinReference::rotateQuantizeRows(input, tokens, columns);
      return FluxKleinReference::w8a8Projection(values<int8_t>(full + ".weight"), values<float>(full + ".weight_scale"),
                                                quantized.values, quantized.scales, tokens, rows, columns);
    }
    return FluxKleinReference::bf16Projection(values<uint16_t>(full + ".weight"), input, tokens, rows, columns);
  }

  Bf16 modulatedNorm(const Bf16& input, const Bf16& modulation, int64_t offset, int64_t rows) const {
    const int64_t w = s.hiddenSize;
    Bf16 result(input.size());
    for (int64_t r = 0; r < rows; ++r) {
      double mean = 0.0, variance = 0.0;
      for (int64_t c = 0; c < w; ++c) mean += fromBf16(input[r * w + c]);
      mean /= w;
      for (int64_t c = 0; c < w; ++c) {
        const double centred = fromBf16(input[r * w + c]) - mean;
        variance += centred * centred;
      }
      variance /= w;
      const double inverse = 1.0 / std::sqrt(variance + kEpsilon);
      for (int64_t c = 0; c < w; ++c) {
        const double shift = fromBf16(modulation[offset + c]), scale = fromBf16(modulation[offset + w + c]);
        result[r * w + c] = toBf16((fromBf16(input[r * w + c]) - mean) * inverse * (1.0 + scale) + shift);
      }
    }
    return result;
  }

  void gatedResidual(Bf16& residual, const Bf16& update, const Bf16& modulation, int64_t offset) const {
    for (size_t i = 0; i < residual.size(); ++i) {
      const double gate = fromBf16(modulation[offset + static_cast<int64_t>(i) % s.hiddenSize]);
      residual[i] = toBf16(fromBf16(residual[i]) + gate * fromBf16(update[i]));
    }
  }

  void swiglu(const Bf16& input, int64_t inputColumns, int64_t inputOffset, Bf16& output, int64_t outputColumns,
              int64_t outputOffset, int64_t rows) const {
    const int64_t half = s.mlpWidth;
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < half; ++c) {
        const double gate = fromBf16(input[r * inputColumns + inputOffset + c]);
        const double up = fromBf16(input[r * inputColumns + inputOffset + half + c]);
        output[r * outputColumns + outputOffset + c] = toBf16(gate / (1.0 + std::exp(-gate)) * up);
      }
    }
  }

  void qkNormRoPE(const std::string& prefix, const Bf16& qkv, int64_t qkvColumns, int64_t rows,
                  const std::vector<float>& positions, Bf16& query, Bf16& key, Bf16& value, int64_t rowOffset) const {
    const int64_t w = s.hiddenSize, head = s.headWidth, heads = w / head;
    const Bf16 queryScale = values<uint16_t>(kPrefix + prefix + ".query_norm.scale");
    const Bf16 keyScale = values<uint16_t>(kPrefix + prefix + ".key_norm.scale");
    std::vector<double> normalised(static_cast<size_t>(head));
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t target = rowOffset + r;
      for (int64_t h = 0; h < heads; ++h) {
        for (int part = 0; part < 2; ++part) {
          const uint16_t* x = qkv.data() + r * qkvColumns + part * w + h * head;
          const Bf16& weights = part == 0 ? queryScale : keyScale;
          double meanSquare = 0.0;
          for (int64_t d = 0; d < head; ++d) meanSquare += static_cast<double>(fromBf16(x[d])) * fromBf16(x[d]);
          meanSquare /= static_cast<double>(head);
          const double inverse = 1.0 / std::sqrt(meanSquare + kEpsilon);
          for (int64_t d = 0; d < head; ++d) normalised[d] = fromBf16(x[d]) * inverse * fromBf16(weights[d]);
          Bf16& out = part == 0 ? query : key;
          for (int64_t pair = 0; pair < head / 2; ++pair) {
            const double frequency = std::pow(kTheta, -static_cast<double>(pair % 16) / 16.0);
            const double angle = positions[target * 4 + pair / 16] * frequency;
            const double c = std::cos(angle), sine = std::sin(angle);
            const double even = normalised[2 * pair], odd = normalised[2 * pair + 1];
            out[target * w + h * head + 2 * pair] = toBf16(even * c - odd * sine);
            out[target * w + h * head + 2 * pair + 1] = toBf16(even * sine + odd * c);
          }
        }
        for (int64_t d = 0; d < head; ++d) value[target * w + h * head + d] = qkv[r * qkvColumns + 2 * w + h * head + d];
      }
    }
  }

  Bf16 attention(const Bf16& query, const Bf16& key, const Bf16& value, int64_t rows) const {
    const int64_t w = s.hiddenSize, head = s.headWidth, heads = w / head;
    Bf16 result(static_cast<size_t>(rows * w));
    const double scale = 1.0 / std::sqrt(static_cast<double>(head));
    std::vector<double> scores(static_cast<size_t>(rows));
    for (int64_t h = 0; h < heads; ++h) {
      for (int64_t q = 0; q < rows; ++q) {
        double largest = -std::numeric_limits<double>::infinity();
        for (int64_t k = 0; k < rows; ++k) {
          double dot = 0.0;
          for (int64_t d = 0; d < head; ++d) {
            dot += static_cast<double>(fromBf16(query[q * w + h * head + d])) * fromBf16(key[k * w + h * head + d]);
          }
          scores[k] = dot * scale;
          largest = std::max(largest, scores[k]);
        }
        double total = 0.0;
        for (auto& score : scores) {
          score = std::exp(score - largest);
          total += score;
        }
        for (int64_t d = 0; d < head; ++d) {
          double sum = 0.0;
          for (int64_t k = 0; k < rows; ++k) sum += scores[k] * fromBf16(value[k * w + h * head + d]);
          result[q * w + h * head + d] = toBf16(sum / total);
        }
      }
    }
    return result;
  }
};

}  // namespace

std::vector<uint16_t> fluxReferenceStep(const FluxTransformerShape& shape, FluxProjectionStorage storage, uint64_t seed,
                                        const std::vector<uint16_t>& input, const std::vector<uint16_t>& context,
                                        const std::vector<float>& positions, float timestep, int64_t imageTokens,
                                        int64_t textTokens) {
  ReferenceModel m{shape, storage, seed, {}};
  for (const auto& tensor : fluxCheckpointTensors(shape, storage)) m.tensors[tensor.name] = tensor;
  const int64_t h = shape.hiddenSize, I = imageTokens, T = textTokens, J = I + T;
  const int64_t wide = 3 * h + 2 * shape.mlpWidth, linear2 = h + shape.mlpWidth;
  using FluxKleinReference::copyRows;

  const Bf16 embedding = FluxKleinReference::timestepEmbedding(timestep);
  const Bf16 timeHidden = m.project("time_in.in_layer", embedding, 1);
  const Bf16 timeVector = m.project("time_in.out_layer", FluxKleinReference::silu(timeHidden), 1);
  const Bf16 activated = FluxKleinReference::silu(timeVector);
  const Bf16 imageModulation = m.project("double_stream_modulation_img.lin", activated, 1);
  const Bf16 textModulation = m.project("double_stream_modulation_txt.lin", activated, 1);
  const Bf16 singleModulation = m.project("single_stream_modulation.lin", activated, 1);
  const Bf16 finalModulation = m.project("final_layer.adaLN_modulation.1", activated, 1);

  Bf16 image = m.project("img_in", input, I);
  Bf16 text = m.project("txt_in", context, T);
  Bf16 query(static_cast<size_t>(J * h)), key(query.size()), value(query.size());
  for (int64_t d = 0; d < shape.doubleBlockCount; ++d) {
    const std::string prefix = "double_blocks." + std::to_string(d);
    const Bf16 imageQKV = m.project(prefix + ".img_attn.qkv", m.modulatedNorm(image, imageModulation, 0, I), I);
    const Bf16 textQKV = m.project(prefix + ".txt_attn.qkv", m.modulatedNorm(text, textModulation, 0, T), T);
    m.qkNormRoPE(prefix + ".img_attn.norm", imageQKV, 3 * h, I, positions, query, key, value, T);
    m.qkNormRoPE(prefix + ".txt_attn.norm", textQKV, 3 * h, T, positions, query, key, value, 0);
    const Bf16 attention = m.attention(query, key, value, J);
    Bf16 imageAttention(static_cast<size_t>(I * h)), textAttention(static_cast<size_t>(T * h));
    copyRows(attention, h, T, imageAttention, h, 0, I, h);
    copyRows(attention, h, 0, textAttention, h, 0, T, h);
    m.gatedResidual(image, m.project(prefix + ".img_attn.proj", imageAttention, I), imageModulation, 2 * h);
    m.gatedResidual(text, m.project(prefix + ".txt_attn.proj", textAttention, T), textModulation, 2 * h);
    const Bf16 imageWide = m.project(prefix + ".img_mlp.0", m.modulatedNorm(image, imageModulation, 3 * h, I), I);
    const Bf16 textWide = m.project(prefix + ".txt_mlp.0", m.modulatedNorm(text, textModulation, 3 * h, T), T);
    Bf16 imageMLP(static_cast<size_t>(I * shape.mlpWidth)), textMLP(static_cast<size_t>(T * shape.mlpWidth));
    m.swiglu(imageWide, 2 * shape.mlpWidth, 0, imageMLP, shape.mlpWidth, 0, I);
    m.swiglu(textWide, 2 * shape.mlpWidth, 0, textMLP, shape.mlpWidth, 0, T);
    m.gatedResidual(image, m.project(prefix + ".img_mlp.2", imageMLP, I), imageModulation, 5 * h);
    m.gatedResidual(text, m.project(prefix + ".txt_mlp.2", textMLP, T), textModulation, 5 * h);
  }
  Bf16 joint(static_cast<size_t>(J * h));
  copyRows(text, h, 0, joint, h, 0, T, h);
  copyRows(image, h, 0, joint, h, T, I, h);
  for (int64_t b = 0; b < shape.singleBlockCount; ++b) {
    const std::string prefix = "single_blocks." + std::to_string(b);
    const Bf16 jointWide = m.project(prefix + ".linear1", m.modulatedNorm(joint, singleModulation, 0, J), J);
    m.qkNormRoPE(prefix + ".norm", jointWide, wide, J, positions, query, key, value, 0);
    const Bf16 attention = m.attention(query, key, value, J);
    Bf16 input2(static_cast<size_t>(J * linear2));
    copyRows(attention, h, 0, input2, linear2, 0, J, h);
    m.swiglu(jointWide, wide, 3 * h, input2, linear2, h, J);
    m.gatedResidual(joint, m.project(prefix + ".linear2", input2, J), singleModulation, 2 * h);
  }
  copyRows(joint, h, T, image, h, 0, I, h);
  return m.project("final_layer.linear", m.modulatedNorm(image, finalModulation, 0, I), I);
}

}  // namespace TestSupport
