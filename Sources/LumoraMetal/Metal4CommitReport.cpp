#include "LumoraMetal/Metal4CommitReport.h"

#include <algorithm>

namespace LumoraMetal {

double Metal4CommitReport::gpuSeconds() const { return std::max(gpuEndTime - gpuStartTime, 0.0); }

double microseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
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
