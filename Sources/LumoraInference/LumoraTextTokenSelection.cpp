// Choosing the next token from the full-vocabulary logits on the host, after the pass's commit:
// the repetition penalty, then the first maximum or a seeded top-k / top-p draw. Developer
// probes report the logits on standard error.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>

#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "Platform/Metal/Buffer.h"

namespace LumoraInference {

namespace {

float widened(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float penalised(float value, float penalty) {
  if (penalty <= 1.0f) return value;
  return value < 0 ? value * penalty : value / penalty;
}

std::uint64_t splitMix64(std::uint64_t state) {
  std::uint64_t z = state + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Candidate {
  std::int64_t id;
  float value;
};

// Descending by value, the smaller id first among equals.
bool ranksBefore(const Candidate& a, const Candidate& b) {
  if (a.value != b.value) return a.value > b.value;
  return a.id < b.id;
}

// The best `limit` candidates in rank order (NaN values are never candidates).
std::vector<Candidate> best(const std::vector<float>& values, std::int64_t limit) {
  std::vector<Candidate> kept;
  for (std::size_t id = 0; id < values.size(); ++id) {
    const Candidate candidate{static_cast<std::int64_t>(id), values[id]};
    if (std::isnan(candidate.value)) continue;
    if (static_cast<std::int64_t>(kept.size()) == limit && !ranksBefore(candidate, kept.back())) continue;
    kept.insert(std::upper_bound(kept.begin(), kept.end(), candidate, ranksBefore), candidate);
    if (static_cast<std::int64_t>(kept.size()) > limit) kept.pop_back();
  }
  return kept;
}

std::vector<float> penalisedValues(std::span<const std::uint16_t> logits, const std::vector<std::int64_t>& recent,
                                   float penalty) {
  const std::set<std::int64_t> penalisedIDs(recent.begin(), recent.end());
  std::vector<float> values(logits.size());
  for (std::size_t id = 0; id < logits.size(); ++id) {
    const float raw = widened(logits[id]);
    values[id] = penalisedIDs.count(static_cast<std::int64_t>(id)) ? penalised(raw, penalty) : raw;
  }
  return values;
}

std::int64_t greedy(const std::vector<float>& values) {
  std::int64_t chosen = 0;
  float best = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (std::size_t id = 0; id < values.size(); ++id) {
    if (values[id] > best || (!any && !std::isnan(values[id]) && values[id] == best)) {
      best = values[id];
      chosen = static_cast<std::int64_t>(id);
      any = true;
    }
  }
  return chosen;
}

std::int64_t sampled(const std::vector<float>& values, const LumoraTextSamplingConfiguration& sampling) {
  textPrecondition(!values.empty(), "sampling draws from a non-empty vocabulary");
  auto candidates = best(values, sampling.topK);
  if (candidates.empty()) return 0;
  const float top = candidates.front().value;
  std::vector<double> probabilities;
  double total = 0;
  for (const auto& candidate : candidates) {
    const float exponent = (candidate.value - top) / sampling.temperature;
    probabilities.push_back(std::exp(static_cast<double>(exponent)));
    total += probabilities.back();
  }
  for (auto& p : probabilities) p /= total;
  std::size_t kept = probabilities.size();
  double cumulative = 0;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    cumulative += probabilities[i];
    if (cumulative >= sampling.topP) {
      kept = i + 1;
      break;
    }
  }
  double keptSum = 0;
  for (std::size_t i = 0; i < kept; ++i) keptSum += probabilities[i];
  const double u = static_cast<double>(splitMix64(sampling.seed) >> 11) / 9007199254740992.0;
  const double r = u * keptSum;
  double running = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    running += probabilities[i];
    if (running > r) return candidates[i].id;
  }
  return candidates[kept - 1].id;
}

}  // namespace

std::int64_t LumoraTextEncoder::selectToken(std::span<const std::uint16_t> logits,
                                            const std::vector<std::int64_t>& recentTokenIDs,
                                            const std::optional<LumoraTextSamplingConfiguration>& sampling,
                                            float repetitionPenalty) {
  const float penalty = sampling ? std::max(repetitionPenalty, sampling->repetitionPenalty) : repetitionPenalty;
  const auto values = penalisedValues(logits, recentTokenIDs, penalty);
  return sampling ? sampled(values, *sampling) : greedy(values);
}

std::int64_t LumoraTextEncoder::selectToken(const std::shared_ptr<mtl::Buffer>& logits, std::int64_t count,
                                            const std::vector<std::int64_t>& recentTokenIDs,
                                            const std::optional<LumoraTextSamplingConfiguration>& sampling,
                                            float repetitionPenalty) const {
  const std::span<const std::uint16_t> bits(static_cast<const std::uint16_t*>(logits->contents()),
                                            static_cast<std::size_t>(count));
  const auto current = flags();
  if (current.probeLogits) {
    std::int64_t nan = 0, positive = 0, negative = 0, finite = 0;
    float largest = -std::numeric_limits<float>::infinity(), smallest = std::numeric_limits<float>::infinity();
    for (auto b : bits) {
      const float v = widened(b);
      if ((b & 0x7FFF) > 0x7F80) {
        ++nan;
      } else if (std::isinf(v)) {
        ++(v > 0 ? positive : negative);
      } else {
        ++finite;
        largest = std::max(largest, v);
        smallest = std::min(smallest, v);
      }
    }
    std::ostringstream line;
    line << "[probe] logits v=" << count << " nan=" << nan << " +inf=" << positive << " -inf=" << negative
         << " finite=" << finite << " max=" << largest << " min=" << smallest << "\n";
    std::cerr << line.str();
  }
  const auto chosen = selectToken(bits, recentTokenIDs, sampling, repetitionPenalty);
  if (!sampling) {
    const auto values = penalisedValues(bits, recentTokenIDs, repetitionPenalty);
    if (current.probeTopK > 0) {
      std::ostringstream line;
      line << "[probe] topk";
      for (const auto& candidate : best(values, current.probeTopK)) line << " " << candidate.id << ":" << candidate.value;
      line << "\n";
      std::cerr << line.str();
    }
    if (current.probeFullLogits && count > 0) {
      std::vector<float> vector;
      for (auto b : bits) vector.push_back(widened(b));
      vector.insert(vector.end(), values.begin(), values.end());
      std::int64_t offset = 0;
      {
        std::fstream existing(*current.probeFullLogits, std::ios::in | std::ios::out | std::ios::binary);
        if (existing) {
          existing.seekp(0, std::ios::end);
          const auto end = existing.tellp();
          offset = end < 0 ? 0 : static_cast<std::int64_t>(end);
          existing.write(reinterpret_cast<const char*>(vector.data()),
                         static_cast<std::streamsize>(vector.size() * sizeof(float)));
        } else {
          std::ofstream created(*current.probeFullLogits, std::ios::binary);
          created.write(reinterpret_cast<const char*>(vector.data()),
                        static_cast<std::streamsize>(vector.size() * sizeof(float)));
        }
      }
      std::ostringstream line;
      line << "[probe-full] chosen=" << chosen << " vocab=" << count << " offset=" << offset << " pre=" << offset
           << " post=" << offset + 4 * count << " stride=" << 4 * count << "\n";
      std::cerr << line.str();
    }
  }
  return chosen;
}

}  // namespace LumoraInference
