#include "LumoraMetal/LumoraGlintraImageHeadLayout.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace LumoraMetal {

namespace {

[[noreturn]] void throwOverflow() {
  throw LumoraGlintraImageHeadError("Head geometry sizes exceed 64-bit element counts");
}

std::int64_t checkedMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &out)) throwOverflow();
  return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string quotedList(const std::set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\"";
  }
  return out + "]";
}

}  // namespace

LumoraGlintraImageHeadTensorLayout LumoraGlintraImageHeadLayout::packed(
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& entries) {
  LumoraGlintraImageHeadTensorLayout layout;
  layout.reserve(entries.size());
  std::int64_t offset = 0;
  for (const auto& [name, shape] : entries) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count = checkedMultiply(count, d);
    layout.push_back({name, shape, offset, count});
    if (__builtin_add_overflow(offset, count, &offset)) throwOverflow();
  }
  return layout;
}

LumoraGlintraImageHeadTensorLayout LumoraGlintraImageHeadLayout::trainable(const LumoraGlintraImageHeadGeometry& g) {
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> entries;
  entries.push_back({"inp.weight", {g.dim, g.inputWidth}});
  entries.push_back({"inp.structural", {g.structuralKeys, g.dim}});
  const std::int64_t threeDim = checkedMultiply(3, g.dim);
  const std::int64_t twoFfn = checkedMultiply(2, g.ffn);
  if (g.layers < 0) throwOverflow();
  for (std::int64_t i = 0; i < g.layers; ++i) {
    const std::string block = "blocks." + std::to_string(i) + ".";
    entries.push_back({block + "n1.weight", {g.dim}});
    entries.push_back({block + "qkv.weight", {threeDim, g.dim}});
    entries.push_back({block + "o.weight", {g.dim, g.dim}});
    entries.push_back({block + "n2.weight", {g.dim}});
    entries.push_back({block + "up.weight", {twoFfn, g.dim}});
    entries.push_back({block + "down.weight", {g.dim, g.ffn}});
  }
  entries.push_back({"norm.weight", {g.dim}});
  entries.push_back({"out.weight", {g.outputWidth, g.dim}});
  entries.push_back({"out.bias", {g.outputWidth}});
  return packed(entries);
}

LumoraGlintraImageHeadTensorLayout LumoraGlintraImageHeadLayout::frozen(const LumoraGlintraImageHeadGeometry& g) {
  return packed({{"mx", {g.inputWidth}},
                 {"sdx", {g.inputWidth}},
                 {"my", {g.outputWidth}},
                 {"sdy", {g.outputWidth}},
                 {"ridgeT", {g.outputWidth, g.inputWidth}},
                 {"ridge.structural", {g.structuralKeys, g.outputWidth}}});
}

std::int64_t LumoraGlintraImageHeadLayout::elementCount(const LumoraGlintraImageHeadTensorLayout& layout) {
  if (layout.empty()) return 0;
  std::int64_t end = 0;
  if (__builtin_add_overflow(layout.back().offset, layout.back().count, &end)) throwOverflow();
  return end;
}

const LumoraGlintraImageHeadTensor& LumoraGlintraImageHeadLayout::tensor(
    std::string_view name, const LumoraGlintraImageHeadTensorLayout& layout) {
  for (const auto& entry : layout) {
    if (entry.name == name) return entry;
  }
  throw LumoraGlintraImageHeadError("Head layout lacks tensor " + std::string(name));
}

void LumoraGlintraImageHeadLayout::requireMatching(const LumoraGlintraImageHeadTensorLayout& expected,
                                                   const LumoraGlintraImageHeadTensorLayout& actual) {
  if (expected == actual) return;
  std::set<std::string> expectedNames;
  std::set<std::string> actualNames;
  for (const auto& t : expected) expectedNames.insert(t.name);
  for (const auto& t : actual) actualNames.insert(t.name);
  std::set<std::string> missing;
  std::set<std::string> unexpected;
  // std::string orders by unsigned bytes, which is code-point order for UTF-8.
  std::set_difference(expectedNames.begin(), expectedNames.end(), actualNames.begin(), actualNames.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(actualNames.begin(), actualNames.end(), expectedNames.begin(), expectedNames.end(),
                      std::inserter(unexpected, unexpected.end()));
  throw LumoraGlintraImageHeadError("Head tensor layout differs; missing " + quotedList(missing) + ", unexpected " +
                                    quotedList(unexpected) + ", or shape/order/offset changed");
}

std::uint64_t LumoraGlintraImageHeadLayout::fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  }
  return h;
}

void LumoraGlintraImageHeadLayout::initialize(std::span<float> buffer,
                                              const LumoraGlintraImageHeadTensorLayout& layout, std::uint64_t seed) {
  if (static_cast<std::uint64_t>(elementCount(layout)) > buffer.size()) {
    throw LumoraGlintraImageHeadError("Head initialization buffer is shorter than its layout");
  }
  const float inputBound = 1.0f / std::sqrt(10240.0f);
  const float blockBound = 1.0f / std::sqrt(2048.0f);
  for (const auto& entry : layout) {
    const std::string_view name = entry.name;
    float* out = buffer.data() + entry.offset;
    if (endsWith(name, "n1.weight") || endsWith(name, "n2.weight") || name == "norm.weight") {
      std::fill(out, out + entry.count, 1.0f);
      continue;
    }
    if (endsWith(name, ".o.weight") || endsWith(name, ".down.weight") || name == "out.weight" ||
        name == "out.bias") {
      std::fill(out, out + entry.count, 0.0f);
      continue;
    }
    float bound = 0;
    if (name == "inp.weight" || name == "inp.structural") {
      bound = inputBound;
    } else if (endsWith(name, ".qkv.weight") || endsWith(name, ".up.weight")) {
      bound = blockBound;
    } else {
      throw LumoraGlintraImageHeadError("No declared initialization for " + entry.name);
    }
    std::uint64_t s = fnv1a64(name) ^ seed;
    for (std::int64_t i = 0; i < entry.count; ++i) {
      s += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      const float unit = static_cast<float>(z >> 40) * 0x1p-24f;
      out[i] = bound * (2.0f * unit - 1.0f);
    }
  }
}

}  // namespace LumoraMetal
