// Lattice kernel selection: the Glintra modes, the decode sweep and the UniSVQ2 switches.
#include <gtest/gtest.h>

#include "LumoraInference/LumoraLatticeSelection.h"

namespace {

using LumoraInference::LumoraLatticeSelection;
using Lane = LumoraLatticeSelection::Lane;
using Configuration = LumoraLatticeSelection::DecodeConfiguration;

TEST(LatticeSelection, GlintraModes) {
  LumoraLatticeSelection::LockedCounter counter;
  auto prefill = LumoraLatticeSelection::glintra(true, Configuration{}, counter);
  EXPECT_EQ(prefill.function, "lumora_glintra_prefill_linear");
  EXPECT_EQ((std::vector<std::int64_t>{prefill.threads, prefill.tileColumns, prefill.tileRows,
                                       prefill.threadgroupMemoryBytes}),
            (std::vector<std::int64_t>{128, 128, 32, 2176}));
  struct Case {
    const char* mode;
    const char* function;
    std::int64_t threads, tileColumns, tileRows, memory;
    bool nativeInt2, wide;
  };
  const Case cases[] = {
      {"coop128", "lumora_glintra_decode_linear", 128, 128, 8, 544, true, true},
      {"coop64", "lumora_glintra_decode_linear_n64", 128, 64, 8, 544, false, false},
      {"coop32", "lumora_glintra_decode_linear_n32", 128, 32, 8, 544, false, false},
      {"c128", "lumora_glintra_decode_gemv_c128", 128, 4, 1, 0, false, false},
      {"c128x2", "lumora_glintra_decode_gemv_c128x2", 64, 2, 1, 0, false, false},
      {"c256", "lumora_glintra_decode_gemv_c128", 128, 4, 1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto selection = LumoraLatticeSelection::glintra(
        false, Configuration::fromEnvironment({{"LUMORA_GLINTRA_DECODE", c.mode}}), counter);
    EXPECT_EQ(selection.lane, Lane::glintraLCQATHadamard);
    EXPECT_EQ(selection.function, c.function);
    EXPECT_EQ((std::vector<std::int64_t>{selection.threads, selection.tileColumns, selection.tileRows,
                                         selection.threadgroupMemoryBytes}),
              (std::vector<std::int64_t>{c.threads, c.tileColumns, c.tileRows, c.memory}));
    EXPECT_EQ(selection.useNativeInt2, c.nativeInt2);
    EXPECT_EQ(selection.wideDecode, c.wide);
  }
  EXPECT_EQ(LumoraLatticeSelection::glintra(false, Configuration::fromEnvironment({}), counter).function,
            "lumora_glintra_decode_gemv_c128x2");
}

TEST(LatticeSelection, TheDecodeSweepCyclesThroughItsTrimmedEntries) {
  auto configuration = Configuration::fromEnvironment(
      {{"LUMORA_GLINTRA_DECODE_SWEEP", " coop64 ,\tc128x2 ,,"}, {"LUMORA_GLINTRA_DECODE", "coop128"}});
  EXPECT_EQ(configuration.sweep, (std::vector<std::string>{"coop64", "c128x2"}));
  LumoraLatticeSelection::LockedCounter counter;
  std::vector<std::string> functions;
  for (int i = 0; i < 3; ++i) functions.push_back(LumoraLatticeSelection::glintra(false, configuration, counter).function);
  EXPECT_EQ(functions, (std::vector<std::string>{"lumora_glintra_decode_linear_n64", "lumora_glintra_decode_gemv_c128x2",
                                                 "lumora_glintra_decode_linear_n64"}));
  // Prefill selections do not advance the sweep.
  LumoraLatticeSelection::glintra(true, configuration, counter);
  EXPECT_EQ(counter.next(), 3);
  EXPECT_TRUE(Configuration::fromEnvironment({{"LUMORA_GLINTRA_DECODE_SWEEP", " , "}}).sweep.empty());
}

TEST(LatticeSelection, UniSVQ2Switches) {
  using Environment = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    bool decode;
    Environment environment;
    const char* function;
    bool nativeInt2, wide;
    std::int64_t threads;
  };
  const Case cases[] = {
      {"affine decode", true, {}, "lumora_unisvq2_affine_linear_bf16", false, true, 256},
      {"affine prefill", false, {}, "lumora_unisvq2_affine_linear_bf16", false, false, 256},
      {"native prefill", false, {{"LUMORA_UNISVQ2_NATIVE_INT2", "1"}}, "lumora_unisvq2_native_int2_32x128", true, false, 128},
      {"native wide decode", true, {{"LUMORA_UNISVQ2_NATIVE_INT2", "1"}}, "lumora_unisvq2_native_int2_8x128", true, true, 128},
      {"native narrow decode", true,
       {{"LUMORA_UNISVQ2_NATIVE_INT2", "1"}, {"LUMORA_UNISVQ2_NATIVE_INT2_WIDE_DECODE", "0"}},
       "lumora_unisvq2_native_int2_8x32", true, false, 32},
      {"native only for 1", true, {{"LUMORA_UNISVQ2_NATIVE_INT2", "yes"}}, "lumora_unisvq2_affine_linear_bf16", false, true, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto selection = LumoraLatticeSelection::uniSVQ2(c.decode, c.environment);
    EXPECT_EQ(selection.lane, Lane::genericUniSVQ2);
    EXPECT_EQ(selection.function, c.function);
    EXPECT_EQ(selection.useNativeInt2, c.nativeInt2);
    EXPECT_EQ(selection.wideDecode, c.wide);
    EXPECT_EQ(selection.threads, c.threads);
  }
  EXPECT_EQ(LumoraLatticeSelection::uniSVQ2(true, Environment{}).description(),
            "lane=unisvq2-generic function=lumora_unisvq2_affine_linear_bf16 useNativeInt2=false wideDecode=true");
}

TEST(LatticeSelection, LaneRawValuesRoundTrip) {
  for (Lane lane : {Lane::glintraLCQATHadamard, Lane::genericUniSVQ2, Lane::nativeInt4UE8M0, Lane::plain}) {
    EXPECT_EQ(LumoraLatticeSelection::laneFromRawValue(LumoraLatticeSelection::rawValue(lane)), lane);
  }
  EXPECT_EQ(std::string(LumoraLatticeSelection::rawValue(Lane::glintraLCQATHadamard)), "glintra-lcqat-hada2");
  EXPECT_FALSE(LumoraLatticeSelection::laneFromRawValue("Plain"));
}

}  // namespace
