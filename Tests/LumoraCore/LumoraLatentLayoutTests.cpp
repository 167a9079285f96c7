#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "LumoraCore/LumoraLatentLayout.h"

using namespace LumoraCore;
using E = LumoraLatentLayoutError;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

template <class F>
LumoraLatentLayoutError errorOf(F&& f) {
  try {
    f();
  } catch (const LumoraLatentLayoutError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return E(E::ChannelNotSemantic{-999});
}

struct Fields {
  std::int64_t h, w, s, t, v, n, p;
};

LumoraLatentLayout make(const Fields& f) { return LumoraLatentLayout(f.h, f.w, f.s, f.t, f.v, f.n, f.p); }

}  // namespace

namespace LumoraCore {
void PrintTo(const LumoraLatentLayoutError& error, std::ostream* out) { *out << error.what(); }
}  // namespace LumoraCore

TEST(LumoraLatentLayout, StandardLayout) {
  const auto& layout = LumoraLatentLayout::standard();
  EXPECT_EQ(make({64, 64, 16, 128, 32, 4096, 144}), layout);
  EXPECT_EQ(128, layout.vaeLatentHeight());
  EXPECT_EQ(128, layout.vaeLatentWidth());
  EXPECT_EQ((LumoraHalfOpenRange{0, 16}), layout.semanticChannelRange());
  EXPECT_EQ((LumoraHalfOpenRange{16, 144}), layout.textureChannelRange());
  EXPECT_EQ((LumoraHalfOpenRange{0, 32}), layout.vaeChannelRange());
}

TEST(LumoraLatentLayout, ConstructorReportsTheFirstBrokenInvariant) {
  struct Case {
    const char* what;
    Fields fields;
    E::Case expected;
  };
  const Case cases[] = {
      {"packedWidth off by one", {64, 64, 16, 128, 32, 4096, 145}, E::InvalidChannelSplit{16, 128, 145}},
      {"texture not four per channel", {64, 64, 16, 64, 32, 4096, 80}, E::InvalidTexturePacking{32, 64}},
      {"H = 0 wins over other faults", {0, -1, 0, 5, 7, 0, 1}, E::InvalidDimension{"packedGridHeight", 0}},
      {"field order", {1, 1, 1, 4, 1, 1, 0}, E::InvalidDimension{"packedWidth", 0}},
      {"negative channels", {1, 1, -3, 4, 1, 1, 5}, E::InvalidDimension{"semanticChannels", -3}},
      {"sequence length", {4, 8, 1, 4, 1, 33, 5}, E::InconsistentPackedSequence{32, 33}},
      {"H x W overflows", {kMax, 2, 1, 4, 1, 1, 5}, E::InconsistentPackedSequence{0, 1}},
      {"S + T overflows", {1, 1, kMax, 4, 1, 1, 5}, E::InvalidChannelSplit{kMax, 4, 5}},
      {"4V overflows", {1, 1, 1, 4, kMax / 2, 1, 5}, E::InvalidTexturePacking{kMax / 2, 4}},
      {"2H overflows", {kMax / 2 + 1, 1, 1, 4, 1, kMax / 2 + 1, 5}, E::InvalidDimension{"packedGridHeight", kMax / 2 + 1}},
      {"2W overflows", {1, kMax / 2 + 1, 1, 4, 1, kMax / 2 + 1, 5}, E::InvalidDimension{"packedGridWidth", kMax / 2 + 1}},
      {"N x P overflows", {1 << 30, 1 << 30, 1 << 20, 4, 1, std::int64_t{1} << 60, (1 << 20) + 4},
       E::InvalidDimension{"packedWidth", (1 << 20) + 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(E(c.expected), errorOf([&] { make(c.fields); }));
  }
  // Products just inside the signed range are accepted: N x P = 2^60 x 5.
  EXPECT_NO_THROW(make({1 << 30, 1 << 30, 1, 4, 1, std::int64_t{1} << 60, 5}));
}

TEST(LumoraLatentLayout, ConversionsOfTheStandardLayout) {
  const auto& layout = LumoraLatentLayout::standard();
  EXPECT_EQ((LumoraPackedLocation{4095, 143}), layout.packedLocation({127, 127, 31}));
  EXPECT_EQ((LumoraVAELocation{0, 0, 0}), layout.vaeLocation({0, 16}));
  EXPECT_EQ(49282, layout.vaeBufferIndex({1, 2, 3}));
  EXPECT_EQ(4095 * 144 + 143, layout.packedBufferIndex({4095, 143}));
  EXPECT_EQ(1 * 64 + 3, layout.sequenceIndex({1, 3}));
  EXPECT_EQ((LumoraPackedGridCoordinate{1, 3}), layout.gridCoordinate(67));
  EXPECT_EQ((LumoraVAEPatchComponent{0, 1, 0}), layout.patchComponent(18));
  EXPECT_EQ(16 + 4 * 5 + 2 + 1, layout.packedChannel(LumoraVAEPatchComponent{5, 1, 1}));
  EXPECT_EQ(7, layout.packedChannel(std::int64_t{7}));
  EXPECT_EQ(15, layout.semanticChannel(15));
}

TEST(LumoraLatentLayout, ConversionsAreExactInversesOnAnOddLayout) {
  // 3 x 5 tokens, 2 semantic channels, 3 latent channels.
  LumoraLatentLayout layout(3, 5, 2, 12, 3, 15, 14);
  std::unordered_set<LumoraPackedLocation> seen;
  for (std::int64_t k = 0; k < 3; ++k) {
    for (std::int64_t r = 0; r < 6; ++r) {
      for (std::int64_t c = 0; c < 10; ++c) {
        LumoraVAELocation latent{r, c, k};
        LumoraPackedLocation packed = layout.packedLocation(latent);
        EXPECT_EQ(latent, layout.vaeLocation(packed));
        EXPECT_TRUE(seen.insert(packed).second);
        EXPECT_GE(packed.channel, 2);
        EXPECT_LT(layout.packedBufferIndex(packed), 15 * 14);
        EXPECT_LT(layout.vaeBufferIndex(latent), 3 * 6 * 10);
      }
    }
  }
  EXPECT_EQ(15u * 12u, seen.size());
}

TEST(LumoraLatentLayout, BadIndicesThrowTypedErrors) {
  const auto& layout = LumoraLatentLayout::standard();
  struct Case {
    const char* what;
    std::function<void()> call;
    E::Case expected;
  };
  const Case cases[] = {
      {"texture check", [&] { layout.patchComponent(15); }, E::ChannelNotTexture{15}},
      {"past texture", [&] { layout.patchComponent(144); }, E::ChannelNotTexture{144}},
      {"semantic check", [&] { layout.semanticChannel(16); }, E::ChannelNotSemantic{16}},
      {"negative semantic", [&] { layout.semanticChannel(-1); }, E::ChannelNotSemantic{-1}},
      {"row offset", [&] { layout.packedChannel(LumoraVAEPatchComponent{0, 2, 0}); },
       E::IndexOutOfBounds{"patchRowOffset", 2, {0, 2}}},
      {"column offset", [&] { layout.packedChannel(LumoraVAEPatchComponent{0, 0, -1}); },
       E::IndexOutOfBounds{"patchColumnOffset", -1, {0, 2}}},
      {"vae channel first", [&] { layout.packedChannel(LumoraVAEPatchComponent{32, 5, 5}); },
       E::IndexOutOfBounds{"vaeChannel", 32, {0, 32}}},
      {"semantic channel", [&] { layout.packedChannel(std::int64_t{16}); },
       E::IndexOutOfBounds{"semanticChannel", 16, {0, 16}}},
      {"packed row", [&] { layout.sequenceIndex({64, 99}); }, E::IndexOutOfBounds{"packedRow", 64, {0, 64}}},
      {"packed column", [&] { layout.sequenceIndex({0, -1}); }, E::IndexOutOfBounds{"packedColumn", -1, {0, 64}}},
      {"sequence", [&] { layout.gridCoordinate(4096); }, E::IndexOutOfBounds{"packedSequence", 4096, {0, 4096}}},
      {"vae row before channel", [&] { layout.packedLocation({128, 0, 99}); },
       E::IndexOutOfBounds{"vaeRow", 128, {0, 128}}},
      {"vae column", [&] { layout.packedLocation({0, 128, 0}); }, E::IndexOutOfBounds{"vaeColumn", 128, {0, 128}}},
      {"vae channel via location", [&] { layout.packedLocation({0, 0, 32}); },
       E::IndexOutOfBounds{"vaeChannel", 32, {0, 32}}},
      {"vae location sequence", [&] { layout.vaeLocation({-1, 200}); },
       E::IndexOutOfBounds{"packedSequence", -1, {0, 4096}}},
      {"vae location semantic channel", [&] { layout.vaeLocation({0, 3}); }, E::ChannelNotTexture{3}},
      {"packed buffer channel", [&] { layout.packedBufferIndex({0, 144}); },
       E::IndexOutOfBounds{"packedChannel", 144, {0, 144}}},
      {"vae buffer channel", [&] { layout.vaeBufferIndex({0, 0, kMax}); },
       E::IndexOutOfBounds{"vaeChannel", kMax, {0, 32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(E(c.expected), errorOf(c.call));
  }
}

TEST(LumoraLatentLayoutError, KindAndDescription) {
  E error(E::IndexOutOfBounds{"patchRowOffset", 2, {0, 2}});
  EXPECT_EQ(E::Kind::indexOutOfBounds, error.kind());
  EXPECT_STREQ("indexOutOfBounds(name: \"patchRowOffset\", index: 2, validRange: 0..<2)", error.what());
  EXPECT_FALSE(error == E(E::IndexOutOfBounds{"patchRowOffset", 2, {0, 3}}));
  EXPECT_EQ(E::Kind::channelNotTexture, E(E::ChannelNotTexture{1}).kind());
}
