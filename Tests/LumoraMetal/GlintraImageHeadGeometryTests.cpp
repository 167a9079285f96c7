#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "LumoraMetal/LumoraGlintraImageHeadLayout.h"
#include "Support/ErrorPrinting.h"

namespace LumoraMetal {
namespace {

using Geometry = LumoraGlintraImageHeadGeometry;
using Layout = LumoraGlintraImageHeadLayout;

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const LumoraGlintraImageHeadError& error) {
    return error.reason();
  }
  return "<no error>";
}

TEST(GlintraImageHeadGeometry, KeyCountBoundsOfTheContract) {
  EXPECT_EQ(Geometry::ctx3(1).structuralKeys, 1);
  EXPECT_EQ(Geometry::ctx3(4096).structuralKeys, 4096);
  EXPECT_EQ(failure([] { Geometry::ctx3(0); }), "Structural key count must be 1...4096, got 0");
  EXPECT_EQ(failure([] { Geometry::ctx3(4097); }), "Structural key count must be 1...4096, got 4097");
  const Geometry g = Geometry::ctx3(3);
  EXPECT_EQ(g.rows, 512);
  EXPECT_EQ(g.inputWidth, 10240);
  EXPECT_EQ(g.normEpsilon, std::ldexp(1.0f, -23));
}

TEST(GlintraImageHeadGeometry, EverySingleFieldChangeBreaksTheDeclaredContract) {
  const auto json = Geometry::ctx3(7).toJson();
  EXPECT_EQ(Geometry::fromJson(json), Geometry::ctx3(7));
  EXPECT_NO_THROW(Geometry::fromJson(json).requireCtx3());
  for (const char* key : {"rows", "inputWidth", "outputWidth", "projectionWidth", "dim", "heads", "headDim", "layers",
                          "ffn"}) {
    auto changed = json;
    changed[key] = changed[key].get<std::int64_t>() + 32;
    EXPECT_EQ(failure([&] { Geometry::fromJson(changed).requireCtx3(); }),
              "Head geometry differs from the declared ctx3 contract")
        << key;
  }
  for (const char* key : {"ropeBase", "normEpsilon"}) {
    auto changed = json;
    changed[key] = changed[key].get<double>() * 2;
    EXPECT_EQ(failure([&] { Geometry::fromJson(changed).requireCtx3(); }),
              "Head geometry differs from the declared ctx3 contract")
        << key;
  }
  auto outside = json;
  outside["structuralKeys"] = 0;
  EXPECT_EQ(failure([&] { Geometry::fromJson(outside).requireCtx3(); }), "Structural key count must be 1...4096, got 0");
  auto missing = json;
  missing.erase("ffn");
  EXPECT_THROW(Geometry::fromJson(missing), Platform::Json::DecodingError);
}

TEST(GlintraImageHeadGeometry, LayoutsArePackedInTheDeclaredOrder) {
  const Geometry g = Geometry::ctx3(3);
  const auto trainable = Layout::trainable(g);
  const std::int64_t k = 3;
  const std::int64_t expected = 2048LL * 10240 + 2048 * k +
                                8 * (2048 + 3LL * 2048 * 2048 + 2048LL * 2048 + 2048 + 2LL * 5440 * 2048 + 2048LL * 5440) +
                                2048 + 7680LL * 2048 + 7680;
  EXPECT_EQ(Layout::elementCount(trainable), expected);
  EXPECT_EQ(trainable.size(), 2 + 8 * 6 + 3u);
  EXPECT_EQ(trainable[2].name, "blocks.0.n1.weight");
  EXPECT_EQ(trainable[3].shape, (std::vector<std::int64_t>{6144, 2048}));
  EXPECT_EQ(trainable.back().name, "out.bias");
  std::int64_t offset = 0;
  for (const auto& t : trainable) {
    EXPECT_EQ(t.offset, offset) << t.name;
    offset += t.count;
  }
  const auto frozen = Layout::frozen(g);
  EXPECT_EQ(Layout::elementCount(frozen), 78679040 + 7680 * k);
  EXPECT_EQ(Layout::elementCount({}), 0);
  const auto scalar = Layout::packed({{"a", {}}, {"b", {2, 0}}, {"c", {3}}});
  EXPECT_EQ(scalar[0].count, 1);
  EXPECT_EQ(scalar[1].count, 0);
  EXPECT_EQ(scalar[2].offset, 1);
  EXPECT_THROW(Layout::packed({{"huge", {1LL << 40, 1LL << 40}}}), LumoraGlintraImageHeadError);
}

TEST(GlintraImageHeadGeometry, LookupAndComparison) {
  const auto twice = Layout::packed({{"x", {2}}, {"x", {3}}});
  EXPECT_EQ(Layout::tensor("x", twice).count, 2);
  EXPECT_EQ(failure([] { Layout::tensor("x", {}); }), "Head layout lacks tensor x");

  const auto layout = Layout::trainable(LumoraGlintraImageHeadProfile::tiny().geometry(2));
  EXPECT_NO_THROW(Layout::requireMatching(layout, layout));
  auto swapped = layout;
  std::swap(swapped[2], swapped[5]);  // two norm weights of equal size
  EXPECT_EQ(failure([&] { Layout::requireMatching(layout, swapped); }),
            "Head tensor layout differs; missing [], unexpected [], or shape/order/offset changed");
  auto renamed = layout;
  renamed[0].name = "zeta";
  renamed[1].name = "alpha";
  EXPECT_EQ(failure([&] { Layout::requireMatching(layout, renamed); }),
            "Head tensor layout differs; missing [\"inp.structural\", \"inp.weight\"], unexpected [\"alpha\", "
            "\"zeta\"], or shape/order/offset changed");
}

// The recipe's stream written out independently of the implementation under test.
float referenceFirstValue(const std::string& name, std::uint64_t seed, float bound) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
  std::uint64_t s = (h ^ seed) + 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;  // the standard final step leaves the top 24 bits alone
  return bound * (2.0f * (static_cast<float>(z >> 40) / 16777216.0f) - 1.0f);
}

TEST(GlintraImageHeadGeometry, DeterministicInitialisation) {
  const auto layout = Layout::trainable(LumoraGlintraImageHeadProfile::tiny().geometry(2));
  std::vector<float> a(Layout::elementCount(layout), -7.0f);
  Layout::initialize(a, layout, 0);
  const auto& inp = Layout::tensor("inp.weight", layout);
  EXPECT_EQ(a[inp.offset], referenceFirstValue("inp.weight", 0, 1.0f / std::sqrt(10240.0f)));
  const auto& qkv = Layout::tensor("blocks.1.qkv.weight", layout);
  EXPECT_EQ(a[qkv.offset], referenceFirstValue("blocks.1.qkv.weight", 0, 1.0f / std::sqrt(2048.0f)));
  for (const char* name : {"blocks.0.n1.weight", "blocks.1.n2.weight", "norm.weight"}) {
    EXPECT_EQ(a[Layout::tensor(name, layout).offset], 1.0f) << name;
  }
  for (const char* name : {"blocks.0.o.weight", "blocks.1.down.weight", "out.weight", "out.bias"}) {
    const auto& t = Layout::tensor(name, layout);
    for (std::int64_t i = 0; i < t.count; ++i) ASSERT_EQ(a[t.offset + i], 0.0f) << name;
  }
  const float bound = 1.0f / std::sqrt(10240.0f);
  for (std::int64_t i = 0; i < inp.count; ++i) ASSERT_TRUE(a[inp.offset + i] >= -bound && a[inp.offset + i] < bound);

  std::vector<float> b(a.size());
  Layout::initialize(b, layout, 1);
  EXPECT_NE(std::memcmp(&a[inp.offset], &b[inp.offset], inp.count * 4), 0);
  EXPECT_NE(b[qkv.offset], a[qkv.offset]);

  // Renaming one tensor changes only that tensor's values.
  auto renamed = layout;
  renamed[0].name = "inp.structural";  // "inp.weight" now draws the stream of another name
  std::vector<float> c(a.size());
  Layout::initialize(c, renamed, 0);
  const auto& structural = Layout::tensor("inp.structural", layout);
  EXPECT_NE(c[0], a[0]);
  EXPECT_EQ(std::memcmp(&c[structural.offset], &a[structural.offset], structural.count * 4), 0);

  auto withFrozen = Layout::packed({{"norm.weight", {4}}, {"mx", {4}}});
  std::vector<float> d(8, -1.0f);
  EXPECT_EQ(failure([&] { Layout::initialize(d, withFrozen, 0); }), "No declared initialization for mx");
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(d[4], -1.0f);
}

}  // namespace
}  // namespace LumoraMetal
