#include "LumoraWeights/LumoraClosedTensorKeys.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace LumoraWeights {

namespace {

// The closed components are opaque tokens ("z" and two digits) chosen so that they cannot be
// mistaken for the words of the open names, nor for numbers. Each open word appears once; the
// words are the components of the tensor names of the system's models (text and vision encoders,
// the FLUX transformer and VAE, the conditioning heads). This table is part of the archive
// format: changing a pair makes archives written with the old table unreadable.
constexpr std::array<std::pair<std::string_view, std::string_view>, LumoraClosedTensorKeys::tableSize> pairs = {{
    {"weight", "z00"},      {"bias", "z01"},        {"model", "z02"},        {"language", "z03"},
    {"layers", "z04"},      {"embed", "z05"},       {"tokens", "z06"},       {"norm", "z07"},
    {"input", "z08"},       {"layernorm", "z09"},   {"post", "z10"},         {"attention", "z11"},
    {"self", "z12"},        {"attn", "z13"},        {"q", "z14"},            {"k", "z15"},
    {"v", "z16"},           {"o", "z17"},           {"proj", "z18"},         {"mlp", "z19"},
    {"gate", "z20"},        {"up", "z21"},          {"down", "z22"},         {"lm", "z23"},
    {"head", "z24"},        {"visual", "z25"},      {"blocks", "z26"},       {"qkv", "z27"},
    {"linear", "z28"},      {"fc1", "z29"},         {"fc2", "z30"},          {"norm1", "z31"},
    {"norm2", "z32"},       {"merger", "z33"},      {"deepstack", "z34"},    {"list", "z35"},
    {"patch", "z36"},       {"pos", "z37"},         {"double", "z38"},       {"single", "z39"},
    {"img", "z40"},         {"txt", "z41"},         {"mod", "z42"},          {"lin", "z43"},
    {"query", "z44"},       {"key", "z45"},         {"scale", "z46"},        {"linear1", "z47"},
    {"linear2", "z48"},     {"final", "z49"},       {"layer", "z50"},        {"adaLN", "z51"},
    {"modulation", "z52"},  {"time", "z53"},        {"in", "z54"},           {"out", "z55"},
    {"guidance", "z56"},    {"vector", "z57"},      {"encoder", "z58"},      {"decoder", "z59"},
    {"resnets", "z60"},     {"conv", "z61"},        {"conv1", "z62"},        {"conv2", "z63"},
    {"shortcut", "z64"},    {"mid", "z65"},         {"block", "z66"},        {"attentions", "z67"},
    {"group", "z68"},       {"to", "z69"},          {"quant", "z70"},        {"upsamplers", "z71"},
    {"downsamplers", "z72"}, {"value", "z73"},
}};

const std::unordered_map<std::string_view, std::string_view>& table() {
  // Built once, on first use; static initialisation is thread-safe.
  static const std::unordered_map<std::string_view, std::string_view> map(pairs.begin(), pairs.end());
  return map;
}

// A base-10 number of at least 0 that fits a signed 64-bit integer and is written in its
// canonical form (no sign, no leading zeros).
bool isCanonicalNumber(std::string_view component) {
  std::int64_t value = 0;
  const char* first = component.data();
  const char* last = first + component.size();
  auto [end, error] = std::from_chars(first, last, value, 10);
  if (error != std::errc() || end != last || value < 0) return false;
  char text[24];
  auto [textEnd, textError] = std::to_chars(text, text + sizeof text, value);
  return textError == std::errc() && std::string_view(text, static_cast<std::size_t>(textEnd - text)) == component;
}

}  // namespace

std::string_view LumoraClosedTensorKeys::closedComponent(std::string_view component) {
  if (isCanonicalNumber(component)) return component;
  auto it = table().find(component);
  return it == table().end() ? component : it->second;
}

std::string LumoraClosedTensorKeys::closedName(std::string_view name) {
  std::string_view suffix;
  for (std::string_view candidate : {std::string_view("#scale"), std::string_view("#wino")}) {
    if (name.ends_with(candidate)) {
      suffix = candidate;
      break;
    }
  }
  const std::string_view base = name.substr(0, name.size() - suffix.size());
  std::string out;
  out.reserve(name.size());
  bool any = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= base.size(); ++i) {
    if (i < base.size() && base[i] != '.' && base[i] != '_') continue;
    if (i > start) {
      if (any) out.push_back('.');
      out.append(closedComponent(base.substr(start, i - start)));
      any = true;
    }
    start = i + 1;
  }
  out.append(suffix);
  return out;
}

}  // namespace LumoraWeights
