#include "LumoraCore/LumoraLatentLayout.h"

#include <initializer_list>

namespace LumoraCore {

namespace {

std::string describe(const LumoraLatentLayoutError::Case& errorCase) {
  using E = LumoraLatentLayoutError;
  auto n = [](std::int64_t v) { return std::to_string(v); };
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, E::InvalidDimension>) {
          return "invalidDimension(name: \"" + c.name + "\", value: " + n(c.value) + ")";
        } else if constexpr (std::is_same_v<T, E::InvalidChannelSplit>) {
          return "invalidChannelSplit(semantic: " + n(c.semantic) + ", texture: " + n(c.texture) +
                 ", packedWidth: " + n(c.packedWidth) + ")";
        } else if constexpr (std::is_same_v<T, E::InvalidTexturePacking>) {
          return "invalidTexturePacking(vaeChannels: " + n(c.vaeChannels) +
                 ", texturePackedChannels: " + n(c.texturePackedChannels) + ")";
        } else if constexpr (std::is_same_v<T, E::InconsistentPackedSequence>) {
          return "inconsistentPackedSequence(expected: " + n(c.expected) + ", actual: " + n(c.actual) + ")";
        } else if constexpr (std::is_same_v<T, E::IndexOutOfBounds>) {
          return "indexOutOfBounds(name: \"" + c.name + "\", index: " + n(c.index) +
                 ", validRange: " + c.validRange.description() + ")";
        } else if constexpr (std::is_same_v<T, E::ChannelNotSemantic>) {
          return "channelNotSemantic(" + n(c.channel) + ")";
        } else {
          return "channelNotTexture(" + n(c.channel) + ")";
        }
      },
      errorCase);
}

[[noreturn]] void throwInvalidDimension(const char* name, std::int64_t value) {
  throw LumoraLatentLayoutError(LumoraLatentLayoutError::InvalidDimension{name, value});
}

// Checks 0 <= index < bound.
void checkIndex(const char* name, std::int64_t index, std::int64_t bound) {
  if (index < 0 || index >= bound) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::IndexOutOfBounds{name, index, {0, bound}});
  }
}

std::size_t combine(std::initializer_list<std::int64_t> values) {
  std::size_t seed = 0;
  for (std::int64_t v : values) {
    seed ^= std::hash<std::int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

}  // namespace

LumoraLatentLayoutError::LumoraLatentLayoutError(Case errorCase)
    : Error(describe(errorCase)), case_(std::move(errorCase)) {}

LumoraLatentLayout::LumoraLatentLayout(std::int64_t packedGridHeight, std::int64_t packedGridWidth,
                                       std::int64_t semanticChannels, std::int64_t texturePackedChannels,
                                       std::int64_t vaeLatentChannels, std::int64_t packedSequenceLength,
                                       std::int64_t packedWidth)
    : packedGridHeight_(packedGridHeight),
      packedGridWidth_(packedGridWidth),
      semanticChannels_(semanticChannels),
      texturePackedChannels_(texturePackedChannels),
      vaeLatentChannels_(vaeLatentChannels),
      packedSequenceLength_(packedSequenceLength),
      packedWidth_(packedWidth) {
  const std::int64_t h = packedGridHeight, w = packedGridWidth, s = semanticChannels, t = texturePackedChannels,
                     v = vaeLatentChannels, n = packedSequenceLength, p = packedWidth;
  const std::pair<const char*, std::int64_t> fields[] = {
      {"packedGridHeight", h},      {"packedGridWidth", w},         {"semanticChannels", s},
      {"texturePackedChannels", t}, {"vaeLatentChannels", v},       {"packedSequenceLength", n},
      {"packedWidth", p}};
  for (const auto& [name, value] : fields) {
    if (value < 1) throwInvalidDimension(name, value);
  }

  std::int64_t cells = 0;
  if (__builtin_mul_overflow(h, w, &cells)) cells = 0;
  if (n != cells) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::InconsistentPackedSequence{cells, n});
  }

  // A sum or product that overflows cannot equal a field, so it fails the same comparison.
  std::int64_t split = 0;
  if (__builtin_add_overflow(s, t, &split) || split != p) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::InvalidChannelSplit{s, t, p});
  }
  std::int64_t packing = 0;
  if (__builtin_mul_overflow(std::int64_t{4}, v, &packing) || packing != t) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::InvalidTexturePacking{v, t});
  }

  std::int64_t product = 0;
  if (__builtin_mul_overflow(std::int64_t{2}, h, &product)) throwInvalidDimension("packedGridHeight", h);
  if (__builtin_mul_overflow(std::int64_t{2}, w, &product)) throwInvalidDimension("packedGridWidth", w);
  if (__builtin_mul_overflow(n, p, &product)) throwInvalidDimension("packedWidth", p);
  // With P = S + 4V and S >= 1 this cannot fail once N x P fits; kept so the invariant stands on its own.
  if (__builtin_mul_overflow(n, packing, &product)) throwInvalidDimension("vaeLatentChannels", v);
}

const LumoraLatentLayout& LumoraLatentLayout::standard() {
  static const LumoraLatentLayout layout(64, 64, 16, 128, 32, 4096, 144);
  return layout;
}

std::int64_t LumoraLatentLayout::sequenceIndex(const LumoraPackedGridCoordinate& coordinate) const {
  checkIndex("packedRow", coordinate.row, packedGridHeight_);
  checkIndex("packedColumn", coordinate.column, packedGridWidth_);
  return coordinate.row * packedGridWidth_ + coordinate.column;
}

LumoraPackedGridCoordinate LumoraLatentLayout::gridCoordinate(std::int64_t sequence) const {
  checkIndex("packedSequence", sequence, packedSequenceLength_);
  return {sequence / packedGridWidth_, sequence % packedGridWidth_};
}

std::int64_t LumoraLatentLayout::packedChannel(std::int64_t semanticChannel) const {
  checkIndex("semanticChannel", semanticChannel, semanticChannels_);
  return semanticChannel;
}

std::int64_t LumoraLatentLayout::semanticChannel(std::int64_t packedChannel) const {
  if (!semanticChannelRange().contains(packedChannel)) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::ChannelNotSemantic{packedChannel});
  }
  return packedChannel;
}

std::int64_t LumoraLatentLayout::packedChannel(const LumoraVAEPatchComponent& component) const {
  checkIndex("vaeChannel", component.channel, vaeLatentChannels_);
  checkIndex("patchRowOffset", component.rowOffset, 2);
  checkIndex("patchColumnOffset", component.columnOffset, 2);
  return semanticChannels_ + 4 * component.channel + 2 * component.rowOffset + component.columnOffset;
}

LumoraVAEPatchComponent LumoraLatentLayout::patchComponent(std::int64_t packedChannel) const {
  if (!textureChannelRange().contains(packedChannel)) {
    throw LumoraLatentLayoutError(LumoraLatentLayoutError::ChannelNotTexture{packedChannel});
  }
  const std::int64_t t = packedChannel - semanticChannels_;
  return {t / 4, (t % 4) / 2, t % 2};
}

LumoraPackedLocation LumoraLatentLayout::packedLocation(const LumoraVAELocation& location) const {
  checkIndex("vaeRow", location.row, vaeLatentHeight());
  checkIndex("vaeColumn", location.column, vaeLatentWidth());
  return {sequenceIndex({location.row / 2, location.column / 2}),
          packedChannel(LumoraVAEPatchComponent{location.channel, location.row % 2, location.column % 2})};
}

LumoraVAELocation LumoraLatentLayout::vaeLocation(const LumoraPackedLocation& location) const {
  const LumoraPackedGridCoordinate cell = gridCoordinate(location.sequence);
  const LumoraVAEPatchComponent component = patchComponent(location.channel);
  return {2 * cell.row + component.rowOffset, 2 * cell.column + component.columnOffset, component.channel};
}

std::int64_t LumoraLatentLayout::packedBufferIndex(const LumoraPackedLocation& location) const {
  checkIndex("packedSequence", location.sequence, packedSequenceLength_);
  checkIndex("packedChannel", location.channel, packedWidth_);
  return location.sequence * packedWidth_ + location.channel;
}

std::int64_t LumoraLatentLayout::vaeBufferIndex(const LumoraVAELocation& location) const {
  checkIndex("vaeRow", location.row, vaeLatentHeight());
  checkIndex("vaeColumn", location.column, vaeLatentWidth());
  checkIndex("vaeChannel", location.channel, vaeLatentChannels_);
  return (location.channel * vaeLatentHeight() + location.row) * vaeLatentWidth() + location.column;
}

}  // namespace LumoraCore

std::size_t std::hash<LumoraCore::LumoraPackedGridCoordinate>::operator()(
    const LumoraCore::LumoraPackedGridCoordinate& v) const noexcept {
  return LumoraCore::combine({v.row, v.column});
}
std::size_t std::hash<LumoraCore::LumoraPackedLocation>::operator()(
    const LumoraCore::LumoraPackedLocation& v) const noexcept {
  return LumoraCore::combine({v.sequence, v.channel});
}
std::size_t std::hash<LumoraCore::LumoraVAELocation>::operator()(const LumoraCore::LumoraVAELocation& v) const noexcept {
  return LumoraCore::combine({v.row, v.column, v.channel});
}
std::size_t std::hash<LumoraCore::LumoraVAEPatchComponent>::operator()(
    const LumoraCore::LumoraVAEPatchComponent& v) const noexcept {
  return LumoraCore::combine({v.channel, v.rowOffset, v.columnOffset});
}
