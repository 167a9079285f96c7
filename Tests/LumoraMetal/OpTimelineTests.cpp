// Per-operation timestamps: decoding the resolved heap, the timeline of a real commit, and the
// telemetry text written from the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/Metal4OpTelemetry.h"
#include "LumoraMetal/Metal4OpTimeline.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/CounterHeap.h"
#include "RuntimeTesting.h"

namespace {

using LumoraMetal::Metal4OpTelemetry;
using LumoraMetal::Metal4OpTimeline;
using LumoraMetal::Metal4OpTimelineError;
using LumoraMetal::Metal4Runtime;
using Record = Metal4OpTelemetry::BufferRecord;
using RuntimeTesting::errorOf;

// Heap bytes of `ticks` with entries of `entryBytes` (the bytes after the first 8 are noise).
std::vector<uint8_t> heapBytes(const std::vector<uint64_t>& ticks, size_t entryBytes) {
  std::vector<uint8_t> bytes(ticks.size() * entryBytes, 0xEE);
  for (size_t i = 0; i < ticks.size(); ++i) std::memcpy(bytes.data() + i * entryBytes, &ticks[i], 8);
  return bytes;
}

const std::vector<std::string> kFunctions{"k_first", "k_second"};
const std::vector<std::string> kGrids{"1x1x1", "4x2x1"};

TEST(OpTimeline, DecodingStepsOverWholeEntriesAndRefusesUnusableTicks) {
  for (size_t entry : {size_t{8}, size_t{16}}) {
    auto samples = Metal4OpTimeline::decode(heapBytes({1000, 1500, 4000}, entry), 3, static_cast<int64_t>(entry), 1000,
                                            kFunctions, kGrids);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0], (Metal4OpTimeline::Sample{0, "k_first", "1x1x1", 0.5, 1000, 1500, 1000}));
    EXPECT_EQ(samples[1], (Metal4OpTimeline::Sample{1, "k_second", "4x2x1", 2.5, 1500, 4000, 1000}));
  }
  constexpr uint64_t kOnes = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<uint64_t> ticks;
    int64_t failing;
  };
  for (const auto& c : std::vector<Case>{{{0, 5, 9}, 0}, {{5, 9, 0}, 1}, {{kOnes, 5, 9}, 0}, {{5, kOnes, 9}, 0},
                                         {{5, 9, kOnes}, 1}, {{5, 4, 9}, 0}, {{5, 9, 8}, 1}}) {
    auto error = errorOf<Metal4OpTimelineError>(
        [&] { Metal4OpTimeline::decode(heapBytes(c.ticks, 8), 3, 8, 1000, kFunctions, kGrids); });
    EXPECT_EQ(error, Metal4OpTimelineError::invalidTimestamp(c.failing));
  }
  EXPECT_EQ(errorOf<Metal4OpTimelineError>([&] { Metal4OpTimeline::decode(std::nullopt, 3, 16, 1000, kFunctions, kGrids); }),
            Metal4OpTimelineError::shortResolve(48, 0));
  EXPECT_EQ(errorOf<Metal4OpTimelineError>(
                [&] { Metal4OpTimeline::decode(std::vector<uint8_t>(40), 3, 16, 1000, kFunctions, kGrids); }),
            Metal4OpTimelineError::shortResolve(48, 40));
}

TEST(OpTimeline, CreationAndResolutionChecks) {
  auto device = TestSupport::gpuDevice();
  EXPECT_EQ(errorOf<Metal4OpTimelineError>([&] { Metal4OpTimeline(*device, {}, {}); }), Metal4OpTimelineError::invalidShape());
  EXPECT_EQ(errorOf<Metal4OpTimelineError>([&] { Metal4OpTimeline(*device, {"a", "b"}, {"1x1x1"}); }),
            Metal4OpTimelineError::invalidShape());
  Metal4OpTimeline one(*device, {"a"}, {"1x1x1"});
  EXPECT_EQ(one.count(), 2);
  EXPECT_EQ(one.heap()->count(), 2u);
  EXPECT_EQ(one.entryBytes(), 8);
  EXPECT_EQ(one.ticksPerSecond(), device->timestampFrequency());
  for (double interval : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(errorOf<Metal4OpTimelineError>([&] { one.samples(interval); }), Metal4OpTimelineError::invalidGPUInterval());
  }
  // Nothing was written into the heap: the first tick is 0.
  EXPECT_EQ(errorOf<Metal4OpTimelineError>([&] { one.samples(0.001); }), Metal4OpTimelineError::invalidTimestamp(0));
  EXPECT_EQ(Metal4OpTimeline::gridText({3, 2, 1}), "3x2x1");
}

TEST(OpTimeline, OnlyTheExactValueOneEnablesTimestamps) {
  for (auto [value, on] : {std::pair{"1", true}, std::pair{"true", false}, std::pair{"yes", false}, std::pair{"0", false},
                           std::pair{" 1", false}}) {
    EXPECT_EQ(Metal4OpTimeline::isEnabled({{"LUMORA_PROBE_OP_TIMESTAMPS", value}}), on) << value;
  }
  EXPECT_FALSE(Metal4OpTimeline::isEnabled(std::map<std::string, std::string>{}));
  // Tests run without the variable.
  EXPECT_FALSE(Metal4OpTimeline::isEnabled());
}

TEST(OpTimeline, ATimedCommitPrintsItsSamplesAndRecordsItsBuffer) {
  Metal4Runtime runtime(TestSupport::gpuDevice(), 3, false, Metal4Runtime::Environment{{"LUMORA_PROBE_OP_TIMESTAMPS", "1"}});
  runtime.setTelemetryLibrary(RuntimeTesting::library());
  auto a = RuntimeTesting::ints(8);
  auto b = RuntimeTesting::ints(8);
  std::vector<LumoraMetal::Metal4DispatchOperation> operations{
      RuntimeTesting::operation("add_one", {RuntimeTesting::at(a)}),
      RuntimeTesting::operation("double_into", {RuntimeTesting::at(a), RuntimeTesting::at(b)}),
      RuntimeTesting::operation("add_one", {RuntimeTesting::at(b)}),
  };
  operations[2].threadgroups = {2, 1, 1};
  testing::internal::CaptureStderr();
  auto report = runtime.commit(operations, "Lumora.Test.timed");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(RuntimeTesting::read(b), (std::vector<int>{3, 3, 3, 3, 1, 1, 1, 1}));
  EXPECT_EQ(text.rfind("[op-envelope] label=Lumora.Test.timed sampled_seconds=", 0), 0u) << text;
  EXPECT_NE(text.find("[op-ticks] label=Lumora.Test.timed index=0 function=add_one grid=1x1x1 begin="), std::string::npos);
  EXPECT_NE(text.find("[op-ticks] label=Lumora.Test.timed index=1 function=double_into grid=1x1x1 begin="), std::string::npos);
  EXPECT_NE(text.find("[op-ticks] label=Lumora.Test.timed index=2 function=add_one grid=2x1x1 begin="), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  auto records = Metal4OpTelemetry::storedRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, "Lumora.Test.timed");
  EXPECT_EQ(records[0].operations, 3);
  EXPECT_EQ(records[0].byFunction.at("add_one").count, 2);
  EXPECT_LE(records[0].totalSeconds, report.gpuSeconds() + 1e-6);

  // The summary drains the store.
  testing::internal::CaptureStderr();
  Metal4OpTelemetry::printSummary({{"LUMORA_PROBE_OP_BUFFER", "0"}});
  Metal4OpTelemetry::printSummary({});
  Metal4OpTelemetry::printSummary({});
  std::string summary = testing::internal::GetCapturedStderr();
  EXPECT_EQ(summary.rfind("[op-timestamps] buffer 0 label=Lumora.Test.timed ops=3 sampled=", 0), 0u) << summary;
  EXPECT_NE(summary.find("[op-timestamps] selected command buffer: ops=3"), std::string::npos);
  std::string none = "[op-timestamps] no samples recorded\n";
  EXPECT_EQ(summary.substr(summary.size() - 2 * none.size()), none + none);
  EXPECT_TRUE(Metal4OpTelemetry::storedRecords().empty());
}

Record record(std::optional<std::string> label, int64_t operations, std::map<std::string, Metal4OpTelemetry::FunctionTotal> functions) {
  double seconds = 0;
  for (const auto& [name, total] : functions) seconds += total.seconds;
  return Record{std::move(label), operations, seconds, std::move(functions)};
}

TEST(OpTelemetry, TheSummaryDetailsTheChosenBuffer) {
  std::vector<Record> records{
      record("A", 12, {{"k_a", {10, 0.004}}, {"k_b", {2, 0.001}}}),
      record(std::nullopt, 10, {{"k_c", {10, 0.002}}}),
      record("A", 12, {{"k_a", {12, 0.006}}}),
  };
  std::vector<std::string> perBuffer{
      "[op-timestamps] buffer 0 label=A ops=12 sampled=5.000 ms",
      "[op-timestamps] buffer 1 label=- ops=10 sampled=2.000 ms",
      "[op-timestamps] buffer 2 label=A ops=12 sampled=6.000 ms",
  };
  auto withDetail = [&](std::vector<std::string> detail) {
    auto lines = perBuffer;
    lines.insert(lines.end(), detail.begin(), detail.end());
    return lines;
  };
  auto first = withDetail({"[op-timestamps] selected command buffer: ops=12 sampled=5.000 ms",
                           "  k_a    4.000 ms  n=10    80.00%  mean 0.400 ms  call 10",
                           "  k_b    1.000 ms  n=2     20.00%  mean 0.500 ms  call 2"});
  auto last = withDetail({"[op-timestamps] selected command buffer: ops=12 sampled=6.000 ms",
                          "  k_a    6.000 ms  n=12    100.00%  mean 0.500 ms  call 12"});
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "last"), last);
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "0"), first);
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "+0"), first);
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "widest"), first);  // the first of the two with 12
  for (const char* nothing : {"-1", "3", "abc", "", "1.0", "LAST"}) {
    EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, nothing), perBuffer) << nothing;
  }
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "labels"),
            withDetail({"[op-timestamps] label=A ops=24 sampled=11.000 ms",
                        "  k_a     10.000 ms  n=22      90.91%  mean 0.4545 ms",
                        "  k_b      1.000 ms  n=2        9.09%  mean 0.5000 ms",
                        "[op-timestamps] label=- ops=10 sampled=2.000 ms",
                        "  k_c      2.000 ms  n=10     100.00%  mean 0.2000 ms"}));
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(records, "all"),
            withDetail({"[op-timestamps] selected command buffer: ops=34 sampled=13.000 ms",
                        "  k_a   10.000 ms  n=22    76.92%  mean 0.455 ms  call 22",
                        "  k_c    2.000 ms  n=10    15.38%  mean 0.200 ms  call 10",
                        "  k_b    1.000 ms  n=2      7.69%  mean 0.500 ms  call 2"}));
  // "all" leaves out the prefill buffers; with nothing else there is nothing to detail.
  std::vector<Record> prefill{record("P", 4, {{"lumora_glintra_prefill_linear", {4, 0.001}}})};
  EXPECT_EQ(Metal4OpTelemetry::summaryLines(prefill, "all"),
            std::vector<std::string>{"[op-timestamps] buffer 0 label=P ops=4 sampled=1.000 ms"});
}

TEST(OpTelemetry, TickLinesNameEverything) {
  Metal4OpTimeline::Sample sample{7, "k", "2x1x1", 0.25, 100, 350, 1000};
  EXPECT_EQ(Metal4OpTelemetry::tickLine(sample, "L"),
            "[op-ticks] label=L index=7 function=k grid=2x1x1 begin=100 end=350 frequency=1000");
  EXPECT_EQ(Metal4OpTelemetry::tickLine(sample, std::nullopt),
            "[op-ticks] label=- index=7 function=k grid=2x1x1 begin=100 end=350 frequency=1000");
}

}  // namespace
