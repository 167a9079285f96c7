#include "Support/Fixtures/TinyTextEncoder.h"

#include <cmath>
#include <limits>

#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/TextEncoderReference.h"

namespace TestFixtures {

namespace {

constexpr std::int64_t kHead = 128;
constexpr float kEpsilon = 1e-6f;

float r(float value) { return roundedToBF16(value); }

std::vector<float> rounded(std::vector<float> values) {
  for (auto& v : values) v = r(v);
  return values;
}

// y = bf16(bf16(x * rsqrt(mean(x^2) + eps)) * w) per row of `columns`.
std::vector<float> rms(const std::vector<float>& x, const std::vector<float>& w, std::int64_t columns) {
  std::vector<float> y(x.size());
  for (std::size_t row = 0; row < x.size() / static_cast<std::size_t>(columns); ++row) {
    const float* in = x.data() + row * columns;
    float sum = 0;
    for (std::int64_t c = 0; c < columns; ++c) sum += in[c] * in[c];
    const float scale = 1.0f / std::sqrt(sum / static_cast<float>(columns) + kEpsilon);
    for (std::int64_t c = 0; c < columns; ++c) y[row * columns + c] = r(r(in[c] * scale) * w[c]);
  }
  return y;
}

void rope(std::vector<float>& x, std::int64_t heads, const std::vector<std::int64_t>& positions, float theta) {
  for (std::size_t t = 0; t < positions.size(); ++t) {
    for (std::int64_t h = 0; h < heads; ++h) {
      float* v = x.data() + (t * heads + h) * kHead;
      for (std::int64_t i = 0; i < 64; ++i) {
        const float inverse = 1.0f / std::pow(theta, static_cast<float>(2 * i) / 128.0f);
        const float angle = static_cast<float>(positions[t]) * inverse;
        const float c = r(std::cos(angle)), s = r(std::sin(angle));
        const float a = v[i], b = v[i + 64];
        v[i] = r(r(a * c) - r(b * s));
        v[i + 64] = r(r(b * c) + r(a * s));
      }
    }
  }
}

std::vector<float> add(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> y(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) y[i] = r(a[i] + b[i]);
  return y;
}

}  // namespace

TinyTextModel TinyTextModel::make(std::uint64_t seed, std::int64_t layers, std::int64_t vocabulary) {
  TinyTextModel model;
  model.layers = layers;
  model.vocabulary = vocabulary;
  SeededValues values(seed);
  const auto H = static_cast<std::size_t>(model.hidden), I = static_cast<std::size_t>(model.intermediate);
  const auto Q = static_cast<std::size_t>(model.heads * kHead), K = static_cast<std::size_t>(model.keyValueHeads * kHead);
  auto norm = [&](std::size_t n) {
    auto v = values.uniforms(n, 0.2f);
    for (auto& x : v) x += 1.0f;
    return rounded(v);
  };
  auto matrix = [&](std::size_t rows, std::size_t inner) {
    return rounded(values.uniforms(rows * inner, 1.5f / std::sqrt(static_cast<float>(inner))));
  };
  model.tensors["model.embed_tokens.weight"] = rounded(values.uniforms(static_cast<std::size_t>(model.vocabulary) * H, 1.0f));
  model.tensors["model.norm.weight"] = norm(H);
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    model.tensors[p + "input_layernorm.weight"] = norm(H);
    model.tensors[p + "self_attn.q_proj.weight"] = matrix(Q, H);
    model.tensors[p + "self_attn.k_proj.weight"] = matrix(K, H);
    model.tensors[p + "self_attn.v_proj.weight"] = matrix(K, H);
    model.tensors[p + "self_attn.q_norm.weight"] = norm(kHead);
    model.tensors[p + "self_attn.k_norm.weight"] = norm(kHead);
    model.tensors[p + "self_attn.o_proj.weight"] = matrix(H, Q);
    model.tensors[p + "post_attention_layernorm.weight"] = norm(H);
    model.tensors[p + "mlp.gate_proj.weight"] = matrix(I, H);
    model.tensors[p + "mlp.up_proj.weight"] = matrix(I, H);
    model.tensors[p + "mlp.down_proj.weight"] = matrix(H, I);
  }
  return model;
}

std::vector<EncodedTensor> TinyTextModel::encoded() const {
  std::vector<EncodedTensor> out;
  for (const auto& [name, values] : tensors) {
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(values.size())};
    auto rows = [&](std::int64_t inner) { return std::vector<std::int64_t>{static_cast<std::int64_t>(values.size()) / inner, inner}; };
    if (name.find("embed_tokens") != std::string::npos || name.find("_proj") != std::string::npos) {
      const bool fromQuery = name.find("o_proj") != std::string::npos;
      const bool fromIntermediate = name.find("down_proj") != std::string::npos;
      shape = rows(fromQuery ? heads * kHead : fromIntermediate ? intermediate : hidden);
    }
    out.push_back(encodeRaw(name, SafeTensorsKit::SafeTensorDType::bf16, shape, values));
  }
  return out;
}

TinyTextReference tinyTextForward(const TinyTextModel& model, const std::vector<std::int64_t>& tokens,
                                  const std::vector<std::int64_t>& mask, const std::vector<std::int64_t>& positions,
                                  std::int64_t layersToRun) {
  const std::int64_t T = static_cast<std::int64_t>(tokens.size()), H = model.hidden, I = model.intermediate;
  const std::int64_t heads = model.heads, kvHeads = model.keyValueHeads, Q = heads * kHead, K = kvHeads * kHead;
  const auto& table = model.at("model.embed_tokens.weight");
  std::vector<float> x;
  for (auto token : tokens) x.insert(x.end(), table.begin() + token * H, table.begin() + (token + 1) * H);
  TinyTextReference out;
  const float scale = 1.0f / std::sqrt(128.0f);
  for (std::int64_t l = 0; l < layersToRun; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    auto n = rms(x, model.at(p + "input_layernorm.weight"), H);
    auto q = projectionReference(n, model.at(p + "self_attn.q_proj.weight"), T, Q, H);
    auto k = projectionReference(n, model.at(p + "self_attn.k_proj.weight"), T, K, H);
    auto v = projectionReference(n, model.at(p + "self_attn.v_proj.weight"), T, K, H);
    q = rms(q, model.at(p + "self_attn.q_norm.weight"), kHead);
    k = rms(k, model.at(p + "self_attn.k_norm.weight"), kHead);
    rope(q, heads, positions, model.theta);
    rope(k, kvHeads, positions, model.theta);
    std::vector<float> attention(static_cast<std::size_t>(T * Q), 0.0f);
    for (std::int64_t t = 0; t < T; ++t) {
      for (std::int64_t h = 0; h < heads; ++h) {
        const std::int64_t kvh = h / (heads / kvHeads);
        const float* qv = q.data() + (t * heads + h) * kHead;
        std::vector<float> scores;
        std::vector<std::int64_t> keys;
        for (std::int64_t j = 0; j <= t; ++j) {
          if (mask[static_cast<std::size_t>(j)] == 0) continue;
          const float* kv = k.data() + (j * kvHeads + kvh) * kHead;
          float dot = 0;
          for (std::int64_t d = 0; d < kHead; ++d) dot += qv[d] * kv[d];
          scores.push_back(r(r(dot) * scale));
          keys.push_back(j);
        }
        if (keys.empty()) continue;
        float best = -std::numeric_limits<float>::infinity();
        for (float s : scores) best = std::max(best, s);
        float total = 0;
        for (float s : scores) total += std::exp(s - best);
        for (std::int64_t d = 0; d < kHead; ++d) {
          double sum = 0;
          for (std::size_t i = 0; i < keys.size(); ++i) {
            const float probability = r(std::exp(scores[i] - best) / total);
            sum += probability * v[static_cast<std::size_t>((keys[i] * kvHeads + kvh) * kHead + d)];
          }
          attention[static_cast<std::size_t>((t * heads + h) * kHead + d)] = r(static_cast<float>(sum));
        }
      }
    }
    auto o = projectionReference(attention, model.at(p + "self_attn.o_proj.weight"), T, H, Q);
    auto h1 = add(x, o);
    auto n2 = rms(h1, model.at(p + "post_attention_layernorm.weight"), H);
    auto g = projectionReference(n2, model.at(p + "mlp.gate_proj.weight"), T, I, H);
    auto u = projectionReference(n2, model.at(p + "mlp.up_proj.weight"), T, I, H);
    std::vector<float> gated(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) gated[i] = r(r(g[i] / (1.0f + std::exp(-g[i]))) * u[i]);
    auto down = projectionReference(gated, model.at(p + "mlp.down_proj.weight"), T, H, I);
    x = add(h1, down);
    out.layerOutputs.push_back(x);
  }
  out.finalNormalized = rms(x, model.at("model.norm.weight"), H);
  std::vector<float> last(out.finalNormalized.end() - H, out.finalNormalized.end());
  out.lastLogits = projectionReference(last, table, 1, model.vocabulary, H);
  return out;
}

}  // namespace TestFixtures
