#pragma once
// What a commit of the runtime returns: how much it submitted, what the dispatch cache saved,
// the GPU interval, and where the caller's wall time went. Times named ...Time are seconds of
// the host media clock (mtl::hostMediaTime(), the clock of the GPU start and end times); the
// timings are microseconds.
#include <chrono>
#include <cstdint>
#include <optional>

namespace LumoraMetal {

struct Metal4DispatchTimings {
  // The four host spans of a commit of operations (0 for a commit of command buffers).
  double validateMicroseconds = 0;
  double residencyMicroseconds = 0;
  double argumentTablesMicroseconds = 0;
  double encoderRecordMicroseconds = 0;
  // Submission instant to resumption of the waiting caller, on the monotonic clock.
  double commitContinuationTotalMicroseconds = 0;
  // GPU end minus start, not below 0.
  double gpuMicroseconds = 0;
  // The continuation minus the GPU time, not below 0.
  double continuationOverheadMicroseconds = 0;
  // The next four are differences of host media times as measured (they may be negative).
  double gpuAdmissionMicroseconds = 0;      // GPU start - submission
  double feedbackDeliveryMicroseconds = 0;  // completion handler entry - GPU end
  double feedbackHandlerMicroseconds = 0;   // resumption signalled - handler entry
  double taskResumeMicroseconds = 0;        // caller running again - resumption signalled

  bool operator==(const Metal4DispatchTimings&) const = default;
};

struct Metal4CommitReport {
  int64_t commandBufferCount = 0;
  double gpuStartTime = 0;
  double gpuEndTime = 0;
  int64_t operationCount = 0;
  int64_t argumentTableCount = 0;
  // Distinct buffers plus distinct tensors bound by the commit.
  int64_t uniqueBufferCount = 0;
  int64_t argumentTableCacheHits = 0;
  bool residencyCacheHit = false;
  // Absent only in the empty report.
  std::optional<Metal4DispatchTimings> timings;

  bool operator==(const Metal4CommitReport&) const = default;

  // The report of a commit appended to an open dispatch batch: all zero, no timings.
  static Metal4CommitReport empty() { return {}; }
  // gpuEndTime - gpuStartTime, or 0 when that is negative.
  double gpuSeconds() const;
};

// The platform's feedback, carried from the completion handler to the waiting caller.
struct Metal4CommitCompletion {
  // Only commandBufferCount and the GPU times are set.
  Metal4CommitReport report;
  double submissionTime = 0;  // just before submission
  double callbackTime = 0;    // on entry to the completion handler
  double resumeTime = 0;      // just before the handler wakes the caller

  // The report of a commit of command buffers, built when the caller runs again:
  // `resumedTime` is the host media time then, `sinceSubmission` the monotonic time since the
  // submission instant. The first four timings are 0; timings are present.
  Metal4CommitReport finish(double resumedTime, std::chrono::steady_clock::duration sinceSubmission) const;
};

// A duration in microseconds: (whole seconds + attoseconds / 10^18) x 10^6.
double microseconds(std::chrono::steady_clock::duration duration);

}  // namespace LumoraMetal
