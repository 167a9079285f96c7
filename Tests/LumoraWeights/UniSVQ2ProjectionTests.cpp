#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraUniSVQ2CPUProjection.h"
#include "Platform/Json/Json.h"
#include "Support/ErrorPrinting.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/UniSVQ2ContainerBuilder.h"

using LumoraWeights::LumoraUniSVQ2CPUError;
using LumoraWeights::LumoraUniSVQ2CPUProjection;
using TestFixtures::UniSVQ2ContainerBuilder;

namespace {

using Builder = UniSVQ2ContainerBuilder;

Builder valid() { return Builder::seeded("blocks.0.attn.qkv", 256, 128, 11, Builder::Options{}); }

std::optional<LumoraUniSVQ2CPUError> buildError(const std::vector<std::uint8_t>& bytes) {
  try {
    LumoraUniSVQ2CPUProjection projection(bytes);
    return std::nullopt;
  } catch (const LumoraUniSVQ2CPUError& error) {
    return error;
  }
}

// H in natural (Sylvester) order, scaled by 1/sqrt(128).
double hadamard(std::size_t i, std::size_t j) {
  return (__builtin_popcountll(i & j) % 2 == 0 ? 1.0 : -1.0) / std::sqrt(128.0);
}

}  // namespace

TEST(UniSVQ2Container, ParsesFieldsOfAValidProjection) {
  Builder b = Builder::seeded("p", 256, 384, 5, Builder::Options{true, 3, false});
  LumoraUniSVQ2CPUProjection projection(b.bytes());
  EXPECT_EQ(projection.name(), "p");
  EXPECT_EQ(projection.rows(), 256);
  EXPECT_EQ(projection.columns(), 384);
  EXPECT_EQ(projection.codes().size(), 256u * 96u);
  EXPECT_EQ(projection.scales(), b.floats("scales"));
  EXPECT_EQ(projection.inputSigns(), b.floats("su"));
  EXPECT_EQ(projection.correctionRank(), 3);
  ASSERT_TRUE(projection.inputPermutation().has_value());
  EXPECT_EQ(projection.inputPermutation()->size(), 384u);
  EXPECT_FALSE(projection.inputSignsNormalized());
  EXPECT_TRUE(LumoraUniSVQ2CPUProjection(valid().bytes()).inputSignsNormalized());
  EXPECT_FALSE(LumoraUniSVQ2CPUProjection(valid().bytes()).correctionLeft().has_value());
}

TEST(UniSVQ2Container, RejectsBadContainersInCheckOrder) {
  using E = LumoraUniSVQ2CPUError;
  struct Case {
    const char* label;
    std::function<void(Builder&)> mutate;
    E expected;
  };
  const std::vector<Case> cases = {
      {"magic", [](Builder& b) { b.magic = "U2TXP002"; }, E::invalidContainer()},
      {"version", [](Builder& b) { b.version = 2; }, E::invalidContainer()},
      {"header length off by one", [](Builder& b) { b.headerLengthSkew = 1; }, E::invalidContainer()},
      {"plane count 8", [](Builder& b) { b.planeCountOverride = 8; }, E::invalidContainer()},
      {"plane count 13", [](Builder& b) { b.planeCountOverride = 13; }, E::invalidContainer()},
      {"shape of three", [](Builder& b) { b.json = R"({"projection":"p","shape":[256,128,1]})"; }, E::invalidShape()},
      {"shape of strings", [](Builder& b) { b.json = R"({"projection":"p","shape":["256",128]})"; }, E::invalidShape()},
      {"no projection name", [](Builder& b) { b.json = R"({"shape":[256,128]})"; }, E::invalidShape()},
      {"document not an object", [](Builder& b) { b.json = "[]"; }, E::invalidShape()},
      {"rows not a multiple of 128", [](Builder& b) { b.json = R"({"projection":"p","shape":[4095,128]})"; },
       E::invalidShape()},
      {"zero dimension in the table", [](Builder& b) { b.plane("su")->shape = {0}; }, E::invalidShape()},
      {"offset plus length past the payload",
       [](Builder& b) { b.planes.back().declaredLength = b.planes.back().data.size() + 1; }, E::invalidPayload()},
      {"offset of 2^63", [](Builder& b) { b.planes.front().declaredOffset = 1ULL << 63; }, E::invalidPayload()},
      {"length of 2^63", [](Builder& b) { b.planes.front().declaredLength = 1ULL << 63; }, E::invalidPayload()},
      {"duplicate plane", [](Builder& b) { b.plane("codes")->name = "scales"; }, E::invalidPayload()},
      {"empty plane name", [](Builder& b) { b.plane("ldl_metadata")->name = ""; }, E::invalidPayload()},
      {"plane name not UTF-8", [](Builder& b) { b.plane("ldl_metadata")->name = "\xFF"; }, E::invalidContainer()},
      {"scales as float16", [](Builder& b) { b.plane("scales")->dtype = "float16"; }, E::invalidPlane("scales")},
      {"codes one byte too many", [](Builder& b) { b.plane("codes")->data.push_back(0); }, E::invalidPlane("codes")},
      {"codes of the wrong shape", [](Builder& b) { b.plane("codes")->shape = {128, 64}; }, E::invalidPlane("codes")},
      {"missing sv", [](Builder& b) { b.remove("sv"); b.planes.push_back({"extra", "uint8", {1}, {0}}); },
       E::invalidPlane("sv")},
      {"repeated permutation value",
       [](Builder& b) {
         std::vector<std::uint8_t> data;
         for (std::uint32_t i = 0; i < 128; ++i) TestFixtures::appendLittleEndian(data, i == 5 ? 4 : i, 4);
         b.planes.push_back({"input_permutation", "uint32", {128}, data});
       },
       E::invalidPayload()},
      {"permutation value out of range",
       [](Builder& b) {
         std::vector<std::uint8_t> data;
         for (std::uint32_t i = 0; i < 128; ++i) TestFixtures::appendLittleEndian(data, i == 0 ? 128 : i, 4);
         b.planes.push_back({"input_permutation", "uint32", {128}, data});
       },
       E::invalidPayload()},
      {"right factor without left",
       [](Builder& b) { b.planes.push_back({"correction_right", "float32", {2, 128}, std::vector<std::uint8_t>(1024)}); },
       E::invalidPlane("correction_left")},
      {"left factor of one dimension",
       [](Builder& b) { b.planes.push_back({"correction_left", "float32", {256}, std::vector<std::uint8_t>(1024)}); },
       E::invalidPlane("correction_left")},
      {"left factor with other rows",
       [](Builder& b) { b.planes.push_back({"correction_left", "float32", {128, 2}, std::vector<std::uint8_t>(1024)}); },
       E::invalidPlane("correction_left")},
      {"left factor without right",
       [](Builder& b) { b.planes.push_back({"correction_left", "float32", {256, 2}, std::vector<std::uint8_t>(2048)}); },
       E::invalidPlane("correction_right")},
      {"zero scale", [](Builder& b) { b.setFloats("scales", {0.0f, 1.0f}); }, E::invalidPayload()},
      {"negative scale", [](Builder& b) { b.setFloats("scales", {-1.0f, 1.0f}); }, E::invalidPayload()},
      {"NaN offset",
       [](Builder& b) {
         auto v = b.floats("affine_b");
         v[3] = std::numeric_limits<float>::quiet_NaN();
         b.setFloats("affine_b", v);
       },
       E::invalidPayload()},
      {"sign of 2", [](Builder& b) { b.plane("sv_sign")->data[7] = 2; }, E::invalidPayload()},
      {"sign of 0", [](Builder& b) { b.plane("su_sign")->data[0] = 0; }, E::invalidPayload()},
      {"negative multiplier with a plus sign",
       [](Builder& b) {
         auto su = b.floats("su");
         su[0] = -0.5f;
         b.setFloats("su", su);
         b.plane("su_sign")->data[0] = 1;
       },
       E::invalidPayload()},
      {"missing metadata", [](Builder& b) { b.plane("ldl_metadata")->name = "other"; }, E::invalidPayload()},
      {"metadata block 256",
       [](Builder& b) {
         std::string text = TestFixtures::defaultLDLMetadata();
         text.replace(text.find("128"), 3, "256");
         b.plane("ldl_metadata")->data.assign(text.begin(), text.end());
       },
       E::invalidPayload()},
      {"metadata vector dimension 8",
       [](Builder& b) {
         std::string text = TestFixtures::defaultLDLMetadata();
         text.replace(text.find("\"vector_dimension\":4"), 20, "\"vector_dimension\":8");
         b.plane("ldl_metadata")->data.assign(text.begin(), text.end());
       },
       E::invalidPayload()},
      {"metadata not JSON", [](Builder& b) { b.plane("ldl_metadata")->data = {'{'}; }, E::invalidPayload()},
  };
  for (const Case& c : cases) {
    Builder b = valid();
    c.mutate(b);
    EXPECT_EQ(buildError(b.bytes()), c.expected) << c.label;
  }
}

TEST(UniSVQ2Container, AcceptsBoundaryValues) {
  {
    Builder b = valid();
    b.setFloats("scales", {std::numeric_limits<float>::denorm_min(), 1.0f});
    EXPECT_EQ(buildError(b.bytes()), std::nullopt);
  }
  {
    // -0 counts as non-negative; 0.5 with a plus sign is sound but not a pure sign vector.
    Builder b = Builder::identity(128, 128, 1);
    auto su = b.floats("su");
    su[0] = -0.0f;
    b.setFloats("su", su);
    EXPECT_EQ(buildError(b.bytes()), std::nullopt);
    su[0] = 0.5f;
    b.setFloats("su", su);
    EXPECT_FALSE(LumoraUniSVQ2CPUProjection(b.bytes()).inputSignsNormalized());
  }
  {
    // Extra planes within the count limit are parsed and ignored; the shape's fraction is dropped.
    Builder b = valid();
    b.planes.push_back({"notes", "text", {3}, {'a', 'b', 'c'}});
    b.json = R"({"projection":"p","shape":[256.7,128.2],"extra":true})";
    EXPECT_EQ(buildError(b.bytes()), std::nullopt);
  }
}

TEST(UniSVQ2Container, UnparsableDocumentThrowsTheReadersError) {
  Builder b = valid();
  b.json = "{\"projection\":";
  EXPECT_THROW(LumoraUniSVQ2CPUProjection projection(b.bytes()), Platform::Json::DecodingError);
}

TEST(UniSVQ2Container, EveryTruncationFails) {
  const std::vector<std::uint8_t> bytes = valid().bytes();
  for (std::size_t size = 0; size < bytes.size(); size += (size < 2000 ? 1 : 97)) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(buildError(cut), LumoraUniSVQ2CPUError::invalidContainer()) << size;
  }
}

TEST(UniSVQ2Projection, IdentityTilesGiveHadamardCodesHadamard) {
  Builder b = Builder::identity(128, 128, 3);
  LumoraUniSVQ2CPUProjection projection(b.bytes());
  const std::vector<float> dense = projection.denseWeights();
  const auto& codes = b.plane("codes")->data;
  auto code = [&](std::size_t r, std::size_t c) { return static_cast<double>((codes[r * 32 + c / 4] >> (2 * (c % 4))) & 3); };
  // H C in double, then (H C) H.
  std::vector<double> hc(128 * 128, 0.0);
  for (std::size_t i = 0; i < 128; ++i)
    for (std::size_t k = 0; k < 128; ++k)
      for (std::size_t j = 0; j < 128; ++j) hc[i * 128 + j] += hadamard(i, k) * code(k, j);
  double worst = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    for (std::size_t j = 0; j < 128; ++j) {
      double expected = 0;
      for (std::size_t k = 0; k < 128; ++k) expected += hc[i * 128 + k] * hadamard(k, j);
      worst = std::max(worst, std::fabs(expected - static_cast<double>(dense[i * 128 + j])));
    }
  }
  EXPECT_LT(worst, 2e-5);
}

TEST(UniSVQ2Projection, HadamardDividesAtEveryStage) {
  // A unit impulse passes seven divisions by 1.4142135f into every output.
  std::vector<float> x(128, 0.0f);
  x[0] = 1.0f;
  LumoraWeights::walshHadamard128(x.data());
  float expected = 1.0f;
  for (int stage = 0; stage < 7; ++stage) expected = expected / 1.4142135f;
  for (float v : x) EXPECT_EQ(v, expected);
  // Its own inverse (up to rounding).
  LumoraWeights::walshHadamard128(x.data());
  EXPECT_NEAR(x[0], 1.0f, 1e-6f);
  EXPECT_NEAR(x[77], 0.0f, 1e-6f);
}

TEST(UniSVQ2Projection, ProjectMatchesTheFactoredFormInDoublePrecision) {
  const std::int64_t rows = 256, columns = 256, rank = 2;
  Builder b = Builder::seeded("p", rows, columns, 21, Builder::Options{true, rank, false});
  LumoraUniSVQ2CPUProjection projection(b.bytes());
  const std::int64_t count = 3;
  TestFixtures::SeededValues random(4);
  const std::vector<float> input = random.uniforms(static_cast<std::size_t>(count * columns));
  const std::vector<float> output = projection.project(input, count);
  ASSERT_EQ(output.size(), static_cast<std::size_t>(count * rows));

  const auto& codes = projection.codes();
  const auto& permutation = *projection.inputPermutation();
  auto decoded = [&](std::int64_t r, std::int64_t c) {
    const std::int64_t t = (r / 128) * (columns / 128) + c / 128;
    const std::uint8_t packed = codes[static_cast<std::size_t>(r * (columns / 4) + c / 4)];
    const std::int64_t k = c % 4;
    double v = projection.affineB()[static_cast<std::size_t>(4 * t + k)];
    for (int l = 0; l < 4; ++l) {
      v += projection.affineA()[static_cast<std::size_t>(16 * t + 4 * l + k)] * ((packed >> (2 * l)) & 3);
    }
    return projection.scales()[static_cast<std::size_t>(t)] * v;
  };
  auto rotate = [](std::vector<double>& v) {
    std::vector<double> out(v.size(), 0.0);
    for (std::size_t block = 0; block < v.size(); block += 128)
      for (std::size_t i = 0; i < 128; ++i)
        for (std::size_t j = 0; j < 128; ++j) out[block + i] += hadamard(i, j) * v[block + j];
    v = out;
  };
  double worst = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const float* x = input.data() + i * columns;
    // Gather through the permutation, scale by su, rotate, apply the tiles, rotate, scale by sv.
    std::vector<double> u(static_cast<std::size_t>(columns));
    for (std::int64_t j = 0; j < columns; ++j) {
      u[static_cast<std::size_t>(j)] = x[permutation[static_cast<std::size_t>(j)]] * projection.inputSigns()[static_cast<std::size_t>(j)];
    }
    rotate(u);
    std::vector<double> z(static_cast<std::size_t>(rows), 0.0);
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c) z[static_cast<std::size_t>(r)] += decoded(r, c) * u[static_cast<std::size_t>(c)];
    rotate(z);
    for (std::int64_t r = 0; r < rows; ++r) {
      double y = z[static_cast<std::size_t>(r)] * projection.outputSigns()[static_cast<std::size_t>(r)];
      for (std::int64_t k = 0; k < rank; ++k) {
        double h = 0;
        for (std::int64_t c = 0; c < columns; ++c) h += x[c] * (*projection.correctionRight())[static_cast<std::size_t>(k * columns + c)];
        y += h * (*projection.correctionLeft())[static_cast<std::size_t>(r * rank + k)];
      }
      worst = std::max(worst, std::fabs(y - output[static_cast<std::size_t>(i * rows + r)]) / (1.0 + std::fabs(y)));
    }
  }
  EXPECT_LT(worst, 1e-4);
  // The reference is reproducible bit for bit.
  EXPECT_EQ(projection.project(input, count), output);
}

TEST(UniSVQ2Projection, ProjectChecksTheInputShape) {
  LumoraUniSVQ2CPUProjection projection(valid().bytes());
  EXPECT_TRUE(projection.project({}, 0).empty());
  std::vector<float> shortInput(127, 0.0f);
  for (std::int64_t count : {std::int64_t{1}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
    try {
      projection.project(shortInput, count);
      ADD_FAILURE() << count;
    } catch (const LumoraUniSVQ2CPUError& error) {
      EXPECT_EQ(error, LumoraUniSVQ2CPUError::invalidShape());
    }
  }
  std::vector<float> huge(128, 3e38f);
  EXPECT_THROW(projection.project(huge, 1), LumoraUniSVQ2CPUError);
}
