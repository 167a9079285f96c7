// The values that cross the text encoder's interface: profiles and their invariants, sampling
// settings, polarisation and interventions, and the encoder's error sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextExecutionProfile.h"
#include "LumoraInference/LumoraTextIntervention.h"
#include "LumoraInference/LumoraTextRecords.h"
#include "LumoraInference/LumoraTextSamplingConfiguration.h"

namespace {

using namespace LumoraInference;

class TextRecordsDeathTest : public ::testing::Test {
 protected:
  // The child re-executes the program, so no OpenCL state is inherited across a fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(TextProfiles, PredefinedShapes) {
  const auto& every = LumoraTextExecutionProfile::layers36Hidden2560EveryThirdLayer();
  EXPECT_EQ(every.encodingWidth(), 30720);
  EXPECT_FALSE(every.finalNormalizeEncoding);
  const auto& small = LumoraTextExecutionProfile::layers28Hidden1024();
  EXPECT_EQ((std::vector<std::int64_t>{small.layerCount, small.hiddenSize, small.intermediateSize,
                                       small.attentionHeadCount, small.keyValueHeadCount, small.headDimension,
                                       small.vocabularySize}),
            (std::vector<std::int64_t>{28, 1024, 3072, 16, 8, 128, 151936}));
  EXPECT_EQ(LumoraTextExecutionProfile::layers36Hidden4096().intermediateSize, 12288);
  EXPECT_EQ(LumoraTextExecutionProfile::layers36Hidden2560().encodingWidth(), 2560);
  // Built once: every call returns the same object.
  EXPECT_EQ(&LumoraTextExecutionProfile::layers36Hidden4096(), &LumoraTextExecutionProfile::layers36Hidden4096());
}

TEST(TextProfiles, AcceptsStrictlyAscendingTapsInRange) {
  LumoraTextExecutionProfile profile(36, 64, 128, 2, 1, 32, 100, {2, 5}, false);
  EXPECT_EQ(profile.encodingWidth(), 128);
}

TEST_F(TextRecordsDeathTest, InvalidProfilesStopTheProgram) {
  auto make = [](std::int64_t layers, std::vector<std::int64_t> taps, bool finalNormalize, std::int64_t vocabulary) {
    LumoraTextExecutionProfile(layers, 64, 128, 2, 1, 32, vocabulary, std::move(taps), finalNormalize);
  };
  EXPECT_DEATH(make(36, {36, 2}, false, 100), "strictly ascending");
  EXPECT_DEATH(make(36, {2, 2}, false, 100), "strictly ascending");
  EXPECT_DEATH(make(36, {}, false, 100), "at least one layer");
  EXPECT_DEATH(make(36, {37}, false, 100), "1...layerCount");
  EXPECT_DEATH(make(36, {0}, false, 100), "1...layerCount");
  EXPECT_DEATH(make(36, {35, 36}, true, 100), "final-normalised");
  EXPECT_DEATH(make(36, {36}, true, 0), "positive");
}

TEST(TextSampling, DefaultsAndAcceptedEdges) {
  const LumoraTextSamplingConfiguration defaults(42);
  EXPECT_EQ(defaults, LumoraTextSamplingConfiguration(0.7f, 0.8f, 20, 1.0f, 42));
  EXPECT_TRUE(LumoraTextSamplingConfiguration::isValid(0.1f, 1.0f, 1, 1.0f));
}

TEST_F(TextRecordsDeathTest, InvalidSamplingStopsTheProgram) {
  const float infinity = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float temperature, topP;
    std::int64_t topK;
    float penalty;
  };
  const Case cases[] = {{0.0f, 0.8f, 20, 1.0f}, {-1.0f, 0.8f, 20, 1.0f}, {infinity, 0.8f, 20, 1.0f},
                        {nan, 0.8f, 20, 1.0f},  {0.7f, 0.0f, 20, 1.0f},  {0.7f, 1.5f, 20, 1.0f},
                        {0.7f, nan, 20, 1.0f},  {0.7f, 0.8f, 0, 1.0f},   {0.7f, 0.8f, 20, 0.9f},
                        {0.7f, 0.8f, 20, infinity}};
  for (const auto& c : cases) {
    EXPECT_FALSE(LumoraTextSamplingConfiguration::isValid(c.temperature, c.topP, c.topK, c.penalty));
  }
  EXPECT_DEATH(LumoraTextSamplingConfiguration(0.0f, 0.8f, 20, 1.0f, 1), "sampling");
}

TEST(TextPolarization, TargetsAndValidity) {
  const LumoraTextPolarization polarization{0.0f, 2.0f, 0.5f};
  EXPECT_FLOAT_EQ(polarization.target(0.1f), 0.5f);  // the margin wins over 0.2
  EXPECT_FLOAT_EQ(polarization.target(1.0f), 2.0f);
  EXPECT_FLOAT_EQ(polarization.target(0.0f), -0.5f);  // on the midpoint: pushed below it
  EXPECT_FLOAT_EQ(polarization.target(-1.0f), -2.0f);
  EXPECT_FLOAT_EQ(polarization.shift(1.0f), 1.0f);
  EXPECT_TRUE(polarization.isValid());
  EXPECT_TRUE((LumoraTextPolarization{0.0f, 1.0f, -0.0f}).isValid());
  EXPECT_FALSE((LumoraTextPolarization{0.0f, 0.5f, 0.0f}).isValid());
  EXPECT_FALSE((LumoraTextPolarization{std::numeric_limits<float>::infinity(), 2.0f, 0.0f}).isValid());
  EXPECT_FALSE((LumoraTextPolarization{0.0f, 2.0f, -0.1f}).isValid());
}

TEST(TextIntervention, DirectionsFallBackToTheDefault) {
  const LumoraTextIntervention::Bytes own{1, 2}, fallback{3, 4};
  const LumoraTextIntervention several({3, 5}, {{3, own}}, fallback, {true}, 1.0f, std::nullopt);
  EXPECT_EQ(several.direction(3), own);
  EXPECT_EQ(several.direction(5), fallback);
  const LumoraTextIntervention bare({3}, {}, std::nullopt, {true}, 1.0f, std::nullopt);
  EXPECT_FALSE(bare.direction(3));
  const LumoraTextIntervention one(7, own, {true, false}, 0.5f, std::nullopt);
  EXPECT_EQ(one.layers, std::set<std::int64_t>{7});
  EXPECT_EQ(one.direction(7), own);
  EXPECT_EQ(one.defaultDirectionBF16Data, own);
}

TEST(TextRecords, DerivedSizes) {
  EXPECT_EQ((LumoraTextEncoding{5, 2560, nullptr}).byteCount(), 25600);
  LumoraTextActivationCapture capture{3, 8, 4, nullptr, {}, {}};
  EXPECT_EQ(capture.byteCount(), 192);
  const LumoraTextRunMetrics run{1.5, 0.5, 10, 1, 4, 7, 2, true};
  EXPECT_EQ(run.passMetrics(), (LumoraTextPassMetrics{1.5, 0.5, 10, 1}));
}

TEST(TextEncoderErrors, SentencesPutEachValueInItsPlace) {
  using E = LumoraTextEncoderError;
  const std::pair<E, const char*> cases[] = {
      {E::tokenSequenceTooLong(2100, 2048), "The text encoder needs 2100 tokens, over its 2048-token ceiling."},
      {E::attentionKeyCountTooLong(9000, 8192),
       "Cached causal attention was asked to score 9000 keys; the kernel scores at most 8192."},
      {E::unsupportedHeadDimension(256, 128),
       "The text encoder needs head dimension 256; the attention kernel accepts at most 128."},
      {E::tokenOutOfVocabulary(3, 200000), "Token 200000 at index 3 is outside the model vocabulary."},
      {E::attentionMaskCountMismatch(5, 4), "The attention mask has 4 entries for 5 tokens."},
      {E::positionIDCountMismatch(5, 6), "The position IDs have 6 entries for 5 tokens."},
      {E::invalidPositionID(1, -1), "Position ID -1 at index 1 is invalid."},
      {E::incompatibleWeight("model.norm.weight"), "Weight model.norm.weight is incompatible with the text profile."},
      {E::unisvq2RuntimeUnavailable("q"), "UniSVQ2 weight q cannot run on this device."},
      {E::kvCacheCopyUnavailable("no blit encoder"), "The cached attention rows could not be copied (no blit encoder)."},
      {E::emptyTokenSequence(), "The token sequence is empty."},
  };
  for (const auto& [error, sentence] : cases) EXPECT_STREQ(error.what(), sentence);
}

TEST(TextEncoderErrors, EqualityIsCaseAndPayload) {
  using E = LumoraTextEncoderError;
  EXPECT_EQ(E::emptyTokenSequence(), E::emptyTokenSequence());
  EXPECT_FALSE(E::emptyTokenSequence() == E::incompatibleWeight(""));
  EXPECT_FALSE(E::attentionMaskCountMismatch(5, 4) == E::positionIDCountMismatch(5, 4));
  EXPECT_FALSE(E::attentionMaskCountMismatch(5, 4) == E::attentionMaskCountMismatch(4, 5));
  EXPECT_FALSE(E::incompatibleWeight("a") == E::unisvq2RuntimeUnavailable("a"));
}

}  // namespace
