#pragma once
// Index arithmetic between the two views of one latent picture:
// - the packed sequence the diffusion transformer works on: an H x W grid of tokens, one per
//   2 x 2 latent patch, each holding S semantic channels followed by T = 4 x V texture channels;
// - the autoencoder latent: a 2H x 2W image with V channels.
// Inside a token, texture channel S + 4k + 2 x rowOffset + columnOffset holds latent channel k at
// that position of the patch. A layout is validated once; every conversion then checks its
// arguments and throws `LumoraLatentLayoutError` instead of clamping or wrapping, and cannot
// overflow a signed 64-bit integer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "LumoraCore/Error.h"
#include "Platform/Foundation/HalfOpenRange.h"

namespace LumoraCore {

// The integers from `lowerBound` up to, not including, `upperBound`.
using LumoraHalfOpenRange = Platform::HalfOpenRange<std::int64_t>;

// A token position in the packed grid.
struct LumoraPackedGridCoordinate {
  std::int64_t row = 0;
  std::int64_t column = 0;
  bool operator==(const LumoraPackedGridCoordinate&) const = default;
};

// A token index of the packed sequence and a channel of that token.
struct LumoraPackedLocation {
  std::int64_t sequence = 0;
  std::int64_t channel = 0;
  bool operator==(const LumoraPackedLocation&) const = default;
};

// A position in the autoencoder latent.
struct LumoraVAELocation {
  std::int64_t row = 0;
  std::int64_t column = 0;
  std::int64_t channel = 0;
  bool operator==(const LumoraVAELocation&) const = default;
};

// An autoencoder channel and a position (0 or 1 each) inside a 2 x 2 patch.
struct LumoraVAEPatchComponent {
  std::int64_t channel = 0;
  std::int64_t rowOffset = 0;
  std::int64_t columnOffset = 0;
  bool operator==(const LumoraVAEPatchComponent&) const = default;
};

// A bad layout or a bad index. Carries its case and payload and no text for the user; `what()`
// is a technical description such as `indexOutOfBounds(name: "vaeRow", index: 300, validRange: 0..<256)`.
class LumoraLatentLayoutError : public Error {
 public:
  // A field below 1, or a derived size that overflows; `name` is the field's name.
  struct InvalidDimension {
    std::string name;
    std::int64_t value;
    bool operator==(const InvalidDimension&) const = default;
  };
  // packedWidth differs from semantic + texture.
  struct InvalidChannelSplit {
    std::int64_t semantic;
    std::int64_t texture;
    std::int64_t packedWidth;
    bool operator==(const InvalidChannelSplit&) const = default;
  };
  // texturePackedChannels differs from 4 x vaeChannels.
  struct InvalidTexturePacking {
    std::int64_t vaeChannels;
    std::int64_t texturePackedChannels;
    bool operator==(const InvalidTexturePacking&) const = default;
  };
  // packedSequenceLength differs from H x W (`expected` is 0 when that product overflows).
  struct InconsistentPackedSequence {
    std::int64_t expected;
    std::int64_t actual;
    bool operator==(const InconsistentPackedSequence&) const = default;
  };
  // An argument outside its range; `name` names the argument.
  struct IndexOutOfBounds {
    std::string name;
    std::int64_t index;
    LumoraHalfOpenRange validRange;
    bool operator==(const IndexOutOfBounds&) const = default;
  };
  // A packed channel that is not one of the semantic channels.
  struct ChannelNotSemantic {
    std::int64_t channel;
    bool operator==(const ChannelNotSemantic&) const = default;
  };
  // A packed channel that is not one of the texture channels.
  struct ChannelNotTexture {
    std::int64_t channel;
    bool operator==(const ChannelNotTexture&) const = default;
  };

  // The cases, in this order; `kind()` is the index of the held alternative.
  using Case = std::variant<InvalidDimension, InvalidChannelSplit, InvalidTexturePacking, InconsistentPackedSequence,
                            IndexOutOfBounds, ChannelNotSemantic, ChannelNotTexture>;
  enum class Kind {
    invalidDimension,
    invalidChannelSplit,
    invalidTexturePacking,
    inconsistentPackedSequence,
    indexOutOfBounds,
    channelNotSemantic,
    channelNotTexture
  };

  explicit LumoraLatentLayoutError(Case errorCase);

  Kind kind() const { return static_cast<Kind>(case_.index()); }
  const Case& errorCase() const { return case_; }

  bool operator==(const LumoraLatentLayoutError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// A validated packed-latent geometry. Fields are read-only: the constructor establishes that
// every field is at least 1, N = H x W, P = S + T, T = 4 x V, and that 2H, 2W, N x P and N x 4V
// fit in a signed 64-bit integer.
class LumoraLatentLayout {
 public:
  // Throws the first broken invariant, checked in this order: each field at least 1 (in
  // parameter order), N = H x W, P = S + T, T = 4V, then 2H, 2W, N x P, N x 4V without overflow.
  LumoraLatentLayout(std::int64_t packedGridHeight, std::int64_t packedGridWidth, std::int64_t semanticChannels,
                     std::int64_t texturePackedChannels, std::int64_t vaeLatentChannels,
                     std::int64_t packedSequenceLength, std::int64_t packedWidth);

  // 64 x 64 tokens of 16 semantic + 128 texture channels over a 128 x 128 x 32 latent.
  static const LumoraLatentLayout& standard();

  std::int64_t packedGridHeight() const { return packedGridHeight_; }
  std::int64_t packedGridWidth() const { return packedGridWidth_; }
  std::int64_t semanticChannels() const { return semanticChannels_; }
  std::int64_t texturePackedChannels() const { return texturePackedChannels_; }
  std::int64_t vaeLatentChannels() const { return vaeLatentChannels_; }
  std::int64_t packedSequenceLength() const { return packedSequenceLength_; }
  std::int64_t packedWidth() const { return packedWidth_; }

  std::int64_t vaeLatentHeight() const { return 2 * packedGridHeight_; }
  std::int64_t vaeLatentWidth() const { return 2 * packedGridWidth_; }
  LumoraHalfOpenRange semanticChannelRange() const { return {0, semanticChannels_}; }
  LumoraHalfOpenRange textureChannelRange() const { return {semanticChannels_, packedWidth_}; }
  LumoraHalfOpenRange vaeChannelRange() const { return {0, vaeLatentChannels_}; }

  // Every operation below throws `LumoraLatentLayoutError`; the quoted names are the
  // `indexOutOfBounds` names, each with the range 0 up to the bound checked.

  // row × W + column; checks "packedRow" then "packedColumn".
  std::int64_t sequenceIndex(const LumoraPackedGridCoordinate& coordinate) const;
  // Checks "packedSequence".
  LumoraPackedGridCoordinate gridCoordinate(std::int64_t sequence) const;
  // Semantic channels come first in a token: returns the channel; checks "semanticChannel".
  std::int64_t packedChannel(std::int64_t semanticChannel) const;
  // The channel itself when it is semantic, else `channelNotSemantic`.
  std::int64_t semanticChannel(std::int64_t packedChannel) const;
  // S + 4 × channel + 2 × rowOffset + columnOffset; checks "vaeChannel", "patchRowOffset",
  // "patchColumnOffset".
  std::int64_t packedChannel(const LumoraVAEPatchComponent& component) const;
  // The inverse of the above; `channelNotTexture` outside the texture channels.
  LumoraVAEPatchComponent patchComponent(std::int64_t packedChannel) const;
  // Checks "vaeRow", "vaeColumn", then "vaeChannel".
  LumoraPackedLocation packedLocation(const LumoraVAELocation& location) const;
  // Checks "packedSequence", then the channel as `patchComponent` does.
  LumoraVAELocation vaeLocation(const LumoraPackedLocation& location) const;
  // Token-major buffer: sequence × P + channel; checks "packedSequence", "packedChannel".
  std::int64_t packedBufferIndex(const LumoraPackedLocation& location) const;
  // Channel-major planes: (channel × 2H + row) × 2W + column; checks "vaeRow", "vaeColumn",
  // "vaeChannel".
  std::int64_t vaeBufferIndex(const LumoraVAELocation& location) const;

  bool operator==(const LumoraLatentLayout&) const = default;

 private:
  std::int64_t packedGridHeight_;
  std::int64_t packedGridWidth_;
  std::int64_t semanticChannels_;
  std::int64_t texturePackedChannels_;
  std::int64_t vaeLatentChannels_;
  std::int64_t packedSequenceLength_;
  std::int64_t packedWidth_;
};

}  // namespace LumoraCore

template <>
struct std::hash<LumoraCore::LumoraPackedGridCoordinate> {
  std::size_t operator()(const LumoraCore::LumoraPackedGridCoordinate& v) const noexcept;
};
template <>
struct std::hash<LumoraCore::LumoraPackedLocation> {
  std::size_t operator()(const LumoraCore::LumoraPackedLocation& v) const noexcept;
};
template <>
struct std::hash<LumoraCore::LumoraVAELocation> {
  std::size_t operator()(const LumoraCore::LumoraVAELocation& v) const noexcept;
};
template <>
struct std::hash<LumoraCore::LumoraVAEPatchComponent> {
  std::size_t operator()(const LumoraCore::LumoraVAEPatchComponent& v) const noexcept;
};
