#include "LumoraMetal/Metal4CommitReport.h"

#include <algorithm>

namespace LumoraMetal {

double Metal4CommitReport::gpuSeconds() const { return std::max(gpuEndTime - gpuStartTime, 0.0); }

double microseconds(std::chrono::steady_clock::duration duration) {
  // The report's fixed conversion: whole seconds plus the fraction from a count of attoseconds
  // (it rounds differently in the last bit from a plain division of nanoseconds).
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - whole);
  auto attoseconds = static_cast<double>(fraction.count() * 1'000'000'000);
  return (static_cast<double>(whole.count()) + attoseconds / 1e18) * 1e6;
}

Metal4CommitReport Metal4CommitCompletion::finish(double resumedTime,
                                                  std::chrono::steady_clock::duration sinceSubmission) const {
  Metal4DispatchTimings timings;
  timings.commitContinuationTotalMicroseconds = microseconds(sinceSubmission);
  timings.gpuMicroseconds = std::max(report.gpuEndTime - report.gpuStartTime, 0.0) * 1e6;
  timings.continuationOverheadMicroseconds =
      std::max(timings.commitContinuationTotalMicroseconds - timings.gpuMicroseconds, 0.0);
  timings.gpuAdmissionMicroseconds = (report.gpuStartTime - submissionTime) * 1e6;
  timings.feedbackDeliveryMicroseconds = (callbackTime - report.gpuEndTime) * 1e6;
  timings.feedbackHandlerMicroseconds = (resumeTime - callbackTime) * 1e6;
  timings.taskResumeMicroseconds = (resumedTime - resumeTime) * 1e6;
  Metal4CommitReport result;
  result.commandBufferCount = report.commandBufferCount;
  result.gpuStartTime = report.gpuStartTime;
  result.gpuEndTime = report.gpuEndTime;
  result.timings = timings;
  return result;
}

}  // namespace LumoraMetal
