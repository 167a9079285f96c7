// The UniSVQ2 GPU profile: validation against probe results, the real device, and its JSON form.
#include <gtest/gtest.h>

#include "LumoraMetal/LumoraUniSVQ2MetalProfile.h"
#include "RuntimeTesting.h"
#include "Platform/Json/Json.h"

namespace {

using LumoraMetal::LumoraMetalCapabilities;
using LumoraMetal::LumoraMetalCapability;
using LumoraMetal::LumoraMetalFeature;
using LumoraMetal::LumoraMetalNumericFormat;
using LumoraMetal::LumoraUniSVQ2MetalProfile;
using LumoraMetal::LumoraUniSVQ2MetalProfileError;
using RuntimeTesting::errorOf;
using State = LumoraMetalCapability::State;

LumoraMetalCapabilities everything() {
  LumoraMetalCapabilities capabilities;
  for (auto feature : Platform::Json::allCases<LumoraMetalFeature>()) capabilities.features[feature] = {State::supported, "yes"};
  for (auto format : Platform::Json::allCases<LumoraMetalNumericFormat>()) {
    capabilities.numericFormats[format] = {State::supported, "yes"};
  }
  return capabilities;
}

std::optional<LumoraUniSVQ2MetalProfileError> validation(const LumoraUniSVQ2MetalProfile& profile,
                                                         const LumoraMetalCapabilities& capabilities) {
  return errorOf<LumoraUniSVQ2MetalProfileError>([&] { profile.validate(capabilities); });
}

TEST(UniSVQ2Profile, ValidationChecksMandatoryFieldsThenFeaturesThenInt2) {
  auto full = everything();
  auto profile = LumoraUniSVQ2MetalProfile::defaultProfile();
  EXPECT_EQ(validation(profile, full), std::nullopt);
  auto relaxed = profile;
  relaxed.useKVCache = relaxed.useFusedAttention = relaxed.useMortonDispatch = false;
  EXPECT_EQ(validation(relaxed, full), std::nullopt);
  for (bool LumoraUniSVQ2MetalProfile::*field : {&LumoraUniSVQ2MetalProfile::useStaticShapes,
                                                 &LumoraUniSVQ2MetalProfile::useMetal4CommandBatches,
                                                 &LumoraUniSVQ2MetalProfile::usePhysicalLowBitWeights}) {
    auto off = profile;
    off.*field = false;
    EXPECT_EQ(validation(off, full), LumoraUniSVQ2MetalProfileError::requiredOptimizationDisabled());
    // Checked before anything is probed: even a device without anything gives this error.
    EXPECT_EQ(validation(off, LumoraMetalCapabilities::withoutDevice()),
              LumoraUniSVQ2MetalProfileError::requiredOptimizationDisabled());
  }

  auto lacking = full;
  lacking.features[LumoraMetalFeature::residencySets].state = State::unavailable;
  lacking.features.erase(LumoraMetalFeature::pipelineDataSetSerialization);  // absent counts as missing
  EXPECT_EQ(validation(profile, lacking),
            LumoraUniSVQ2MetalProfileError::unsupportedCapabilities({"residencySets", "pipelineDataSetSerialization"}));
  auto modest = profile;
  modest.useResidencySets = modest.usePipelineDataSet = false;
  EXPECT_EQ(validation(modest, lacking), std::nullopt);

  // int2 is checked only once the features pass.
  lacking.numericFormats.erase(LumoraMetalNumericFormat::int2);
  EXPECT_EQ(validation(profile, lacking)->names(), (std::vector<std::string>{"residencySets", "pipelineDataSetSerialization"}));
  EXPECT_EQ(validation(modest, lacking), LumoraUniSVQ2MetalProfileError::unsupportedCapabilities({"int2"}));

  // Submission is always required.
  auto noSubmission = full;
  noSubmission.features[LumoraMetalFeature::metal4CommandSubmission].state = State::unavailable;
  EXPECT_EQ(validation(modest, noSubmission),
            LumoraUniSVQ2MetalProfileError::unsupportedCapabilities({"metal4CommandSubmission"}));
}

TEST(UniSVQ2Profile, TheDefaultProfileValidatesOnThisDevice) {
  auto device = TestSupport::gpuDevice();
  EXPECT_NO_THROW(LumoraUniSVQ2MetalProfile::defaultProfile().validate(*device));
  auto summary = LumoraUniSVQ2MetalProfile::capabilitySummary(*device);
  EXPECT_EQ(summary.size(), 7u);
  EXPECT_EQ(summary.at("device"), device->name());
  EXPECT_EQ(summary.at("residency"), "Residency set creation succeeded");
  EXPECT_EQ(summary.at("profile"), "UniSVQ2/Metal4.1/lazy-mmap/static-shapes");
  auto unprobed = LumoraUniSVQ2MetalProfile::capabilitySummary("none", LumoraMetalCapabilities{});
  EXPECT_EQ(unprobed.at("metal4"), "Capability was not probed");
}

TEST(UniSVQ2Profile, JsonHasElevenRequiredBooleans) {
  LumoraUniSVQ2MetalProfile profile;
  profile.useMortonDispatch = false;
  auto json = profile.toJson();
  EXPECT_EQ(json.size(), 11u);
  EXPECT_EQ(json.begin().key(), "useMetal4CommandBatches");
  EXPECT_EQ(json["useMortonDispatch"], false);
  EXPECT_EQ(Platform::Json::decode<LumoraUniSVQ2MetalProfile>(json), profile);
  for (const auto& item : json.items()) {
    auto partial = json;
    partial.erase(item.key());
    EXPECT_THROW(Platform::Json::decode<LumoraUniSVQ2MetalProfile>(partial), Platform::Json::DecodingError) << item.key();
  }
  json["useKVCache"] = 1;
  EXPECT_THROW(Platform::Json::decode<LumoraUniSVQ2MetalProfile>(json), Platform::Json::DecodingError);
}

}  // namespace
