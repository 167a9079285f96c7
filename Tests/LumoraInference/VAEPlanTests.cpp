#include <gtest/gtest.h>

#include "LumoraInference/FluxKlein4BVAEAllocationPlan.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "VAETesting.h"

using LumoraInference::FluxKlein4BVAEAllocationPlan;
using VAETesting::reasonOf;

TEST(VAEAllocationPlan, MatchesTheFixedFiguresOfA1024Picture) {
  struct Case {
    bool encode;
    int64_t raw, pool, columns, numerator, parameters, conversion, returned, largest;
    size_t steps, slots;
  };
  const Case cases[] = {
      {false, 1048576, 2702180352, 0, 33554432, 2452, 4194304, 4194304, 536870912, 115, 16},
      {true, 6291456, 838860800, 1056964608, 33554432, 1888, 0, 1048576, 603979776, 87, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encode ? "encode" : "decode");
    FluxKlein4BVAEAllocationPlan plan(1024, 1024, c.encode);
    EXPECT_EQ(plan.rawInputBytes, c.raw);
    EXPECT_EQ(plan.tensorPoolBytes, c.pool);
    EXPECT_EQ(plan.stride2ColumnsBytes, c.columns);
    EXPECT_EQ(plan.attentionNumeratorBytes, c.numerator);
    EXPECT_EQ(plan.operationParameterBytes, c.parameters);
    EXPECT_EQ(plan.outputConversionBytes, c.conversion);
    EXPECT_EQ(plan.returnedBytes, c.returned);
    EXPECT_EQ(plan.largestBufferBytes, c.largest);
    EXPECT_EQ(plan.steps.size(), c.steps);
    EXPECT_EQ(plan.slotBytes.size(), c.slots);
  }
}

TEST(VAEAllocationPlan, KeepsItsShapeForEverySize) {
  const std::pair<int64_t, int64_t> sizes[] = {{64, 64}, {80, 64}, {64, 4096}, {1008, 528}, {1024, 1024}};
  for (auto [w, h] : sizes) {
    for (bool encode : {false, true}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (encode ? " encode" : " decode"));
      FluxKlein4BVAEAllocationPlan plan(w, h, encode);
      EXPECT_EQ(plan.steps.size(), encode ? 87u : 115u);
      EXPECT_EQ(plan.slotBytes.size(), encode ? 6u : 16u);
      EXPECT_NE(plan.outputSlot, 0);
      for (int64_t bytes : plan.slotBytes) EXPECT_GE(bytes, 1);
      EXPECT_EQ(plan.rawInputBytes, encode ? w * h * 6 : (w / 8) * (h / 8) * 64);
      EXPECT_EQ(plan.returnedBytes, encode ? (w / 16) * (h / 16) * 256 : w * h * 4);
      EXPECT_EQ(plan, FluxKlein4BVAEAllocationPlan(w, h, encode));
      // No step writes the slot it reads, and slot 0 (the caller's input) is never written.
      for (const auto& step : plan.steps) {
        EXPECT_NE(step.outputSlot, 0);
        EXPECT_NE(step.outputSlot, step.inputSlot);
        EXPECT_GE(plan.slotBytes[step.outputSlot], step.width * step.height * step.outputs * 2);
      }
    }
  }
  FluxKlein4BVAEAllocationPlan small(64, 64, false);
  EXPECT_EQ(small.rawInputBytes, 4096);
  EXPECT_EQ(small.returnedBytes, 16384);
  FluxKlein4BVAEAllocationPlan smallEncode(64, 64, true);
  EXPECT_EQ(smallEncode.rawInputBytes, 24576);
  EXPECT_EQ(smallEncode.returnedBytes, 4096);
}

TEST(VAEAllocationPlan, ProvesThirtyTwoBitIndexingAtTheLargestSizes) {
  struct Case {
    int64_t w, h;
    bool encode;
    std::string reason;
  };
  const Case cases[] = {
      {4096, 4096, false, "FLUX VAE tensor exceeds its UInt32 indexing capacity: 4294967296 elements"},
      {4096, 4080, false, ""},
      {4096, 4096, true,
       "FLUX VAE stride2 columns exceed UInt32 indexing capacity: 4831838208 elements; original picture 4096x4096"},
      {4096, 3632, true, ""},
      {4096, 3648, true,
       "FLUX VAE stride2 columns exceed UInt32 indexing capacity: 4303355904 elements; original picture 4096x3648"},
      {63, 64, false, "FLUX VAE requires actual image dimensions64...4096 divisible16"},
      {64, 4112, true, "FLUX VAE requires actual image dimensions64...4096 divisible16"},
      {48, 64, true, "FLUX VAE requires actual image dimensions64...4096 divisible16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(reasonOf([&] { FluxKlein4BVAEAllocationPlan(c.w, c.h, c.encode); }), c.reason);
  }
  EXPECT_EQ(FluxKlein4BVAEAllocationPlan(4096, 4080, false).largestBufferBytes, 8556380160);
}

TEST(VAEAllocationPlan, PlansParameterBytesByKind) {
  const std::pair<int64_t, int64_t> kinds[] = {{1, 32}, {2, 32}, {3, 4}, {4, 4}, {5, 32}, {6, 32}};
  for (auto [kind, bytes] : kinds) EXPECT_EQ(FluxKlein4BVAEAllocationPlan::parameterBytes(kind), bytes);
  EXPECT_EQ(reasonOf([] { FluxKlein4BVAEAllocationPlan::parameterBytes(7); }), "Unknown actual FLUX VAE operation=7");
  EXPECT_EQ(reasonOf([] { FluxKlein4BVAEAllocationPlan::parameterBytes(0); }), "Unknown actual FLUX VAE operation=0");
}

TEST(VAEAllocationPlan, SlotReadWalksUntilTheFirstReadOrWrite) {
  FluxKlein4BVAEAllocationPlan plan(64, 64, false);
  using Step = FluxKlein4BVAEAllocationPlan::Step;
  auto step = [](int64_t kind, int64_t in, int64_t out, int64_t extra = 0, int64_t value = 0) {
    Step s;
    s.kind = kind;
    s.inputSlot = in;
    s.outputSlot = out;
    s.extraSlot = extra;
    s.valueSlot = value;
    return s;
  };
  plan.steps = {step(2, 1, 2), step(3, 2, 3), step(4, 4, 5, 2), step(5, 6, 2, 7, 8), step(1, 5, 9)};
  plan.outputSlot = 9;
  struct Case {
    int64_t slot, after;
    bool read;
  };
  const Case cases[] = {
      {2, 1, true},   // the addition's extra operand reads it
      {2, 2, false},  // the attention overwrites it first
      {7, 2, true},   // attention keys
      {8, 2, true},   // attention values
      {5, 3, true},   // an input
      {9, 4, true},   // nothing touches it after: the output slot
      {3, 1, false},  // nothing touches it after and it is not the output
      {1, -1, true},  // the walk starts at the first step
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " after " + std::to_string(c.after));
    EXPECT_EQ(plan.isSlotRead(c.slot, c.after), c.read);
  }
  // In the real decoder every normalisation feeding a SiLU can write the SiLU's slot directly.
  FluxKlein4BVAEAllocationPlan real(80, 64, false);
  int fusable = 0;
  for (size_t i = 0; i + 1 < real.steps.size(); ++i) {
    if (real.steps[i].kind == 2 && real.steps[i + 1].kind == 3) {
      EXPECT_FALSE(real.isSlotRead(real.steps[i].outputSlot, static_cast<int64_t>(i + 1)));
      ++fusable;
    }
  }
  EXPECT_EQ(fusable, 29);
}
