// The commit report: how the timings are derived from the completion's times.
#include <gtest/gtest.h>

#include "LumoraMetal/Metal4CommitReport.h"

namespace {

using LumoraMetal::Metal4CommitCompletion;
using LumoraMetal::Metal4CommitReport;
using namespace std::chrono_literals;

Metal4CommitCompletion completion(double start, double end) {
  Metal4CommitCompletion result;
  result.report.commandBufferCount = 2;
  result.report.gpuStartTime = start;
  result.report.gpuEndTime = end;
  result.submissionTime = 100.0;
  result.callbackTime = 100.004;
  result.resumeTime = 100.0045;
  return result;
}

TEST(CommitReport, TimingsFollowTheCompletionsTimes) {
  auto report = completion(100.001, 100.003).finish(100.005, 5000us);
  ASSERT_TRUE(report.timings.has_value());
  const auto& t = *report.timings;
  EXPECT_EQ(report.commandBufferCount, 2);
  EXPECT_EQ(report.operationCount, 0);
  EXPECT_FALSE(report.residencyCacheHit);
  EXPECT_EQ(t.validateMicroseconds + t.residencyMicroseconds + t.argumentTablesMicroseconds + t.encoderRecordMicroseconds, 0);
  EXPECT_DOUBLE_EQ(t.commitContinuationTotalMicroseconds, 5000);
  EXPECT_NEAR(t.gpuMicroseconds, 2000, 1e-3);
  EXPECT_NEAR(t.continuationOverheadMicroseconds, 3000, 1e-3);
  EXPECT_NEAR(t.gpuAdmissionMicroseconds, 1000, 1e-3);
  EXPECT_NEAR(t.feedbackDeliveryMicroseconds, 1000, 1e-3);
  EXPECT_NEAR(t.feedbackHandlerMicroseconds, 500, 1e-3);
  EXPECT_NEAR(t.taskResumeMicroseconds, 500, 1e-3);
  EXPECT_NEAR(report.gpuSeconds(), 0.002, 1e-9);
}

TEST(CommitReport, ABackwardGPUIntervalCountsAsZeroAndOtherDifferencesStayAsMeasured) {
  // The GPU "starts" before submission and "ends" after the handler ran.
  auto report = completion(99.999, 99.998).finish(100.005, 800us);
  const auto& t = *report.timings;
  EXPECT_EQ(t.gpuMicroseconds, 0);
  EXPECT_EQ(report.gpuSeconds(), 0);
  EXPECT_DOUBLE_EQ(t.continuationOverheadMicroseconds, 800);
  EXPECT_LT(t.gpuAdmissionMicroseconds, 0);
  EXPECT_GT(t.feedbackDeliveryMicroseconds, 0);
  auto late = completion(100.001, 100.0042).finish(100.005, 800us);
  EXPECT_LT(late.timings->feedbackDeliveryMicroseconds, 0);
  EXPECT_EQ(late.timings->continuationOverheadMicroseconds, 0);  // GPU time above the whole wait
}

TEST(CommitReport, DurationsConvertThroughWholeSecondsAndAttoseconds) {
  // (seconds + attoseconds / 1e18) x 1e6, which differs in the last bit from nanoseconds / 1000
  // for these durations.
  struct Case {
    std::chrono::nanoseconds duration;
    double expected;
  };
  for (const Case& c : {Case{12345ns, 12.344999999999999}, Case{999999999ns, 999999.99900000007},
                        Case{2000000001ns, 2000000.0010000002}, Case{1500ms, 1500000.0}}) {
    EXPECT_EQ(LumoraMetal::microseconds(c.duration), c.expected) << c.duration.count() << " ns";
  }
}

TEST(CommitReport, TheEmptyReportEqualsOnlyAnotherEmptyOne) {
  EXPECT_EQ(Metal4CommitReport::empty(), Metal4CommitReport::empty());
  EXPECT_FALSE(Metal4CommitReport::empty().timings.has_value());
  Metal4CommitReport withTimings;
  withTimings.timings = LumoraMetal::Metal4DispatchTimings{};
  EXPECT_NE(Metal4CommitReport::empty(), withTimings);
}

}  // namespace
