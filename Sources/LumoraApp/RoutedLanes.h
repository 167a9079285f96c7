#pragma once
// The lanes the generation router drives, each behind the few calls the router makes of it. A
// lane this build does not have is supplied by `unavailableLanes()`: its generate operation
// refuses with a sentence naming the lane, and it has nothing resident to free.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "LumoraCore/Async.h"
#include "LumoraDomain/GenerationRequest.h"
#include "LumoraPresentation/GenerationEvent.h"
#include "LumoraPresentation/StudioJobID.h"

namespace Lumora {

using LumoraPresentation::GenerationEventStream;
using LumoraPresentation::StudioJobID;

// The Standard lane (the worker executable). Its output folder is every lane's output folder.
class StandardLane {
 public:
  virtual ~StandardLane() = default;
  virtual std::filesystem::path outputDirectory() const = 0;
  virtual LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request) = 0;
  virtual LumoraCore::Async<void> cancel(StudioJobID jobID) = 0;
  // May start preparing the prompt's text conditioning. Never fails.
  virtual LumoraCore::Async<void> prepare(LumoraDomain::GenerationRequest request) = 0;
  // Cancels a pending conditioning job and deletes a prepared conditioning file. Never fails.
  virtual LumoraCore::Async<void> invalidatePreparedConditioning() = 0;
  // Frees the lane (prepared conditioning, text conditioner, worker process); refuses while a
  // request runs.
  virtual LumoraCore::Async<void> unloadAndWait() = 0;
};

// The edit-helper lane (the edit helper executable), writing into the folder it is given.
class EditHelperLane {
 public:
  virtual ~EditHelperLane() = default;
  virtual LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request,
                                                            std::filesystem::path outputDirectory) = 0;
  virtual LumoraCore::Async<void> cancel(StudioJobID jobID) = 0;
  // Stops the helper's serve client, if any, and forgets it.
  virtual LumoraCore::Async<void> discardClient() = 0;
};

// One created service of an in-process lane (Good/High or FLUX).
class ResidentLaneService {
 public:
  virtual ~ResidentLaneService() = default;
  virtual LumoraCore::Async<GenerationEventStream> generate(StudioJobID jobID, LumoraDomain::GenerationRequest request) = 0;
  virtual LumoraCore::Async<void> cancel(StudioJobID jobID) = 0;
  // Whether the service has a job now.
  virtual bool hasJob() const = 0;
  // Frees the resident model; the service stays usable and loads it again on its next job.
  // Refuses while a request runs.
  virtual LumoraCore::Async<void> release() = 0;
};

// The Good and High lane: admission of the installed pack on this host, then a service per
// admission.
class GoodHighLane {
 public:
  struct Admission {
    std::string inventoryID;
    // The configuration for the route's adapters and the head, compared by value.
    std::string configuration;
    bool operator==(const Admission&) const = default;
  };
  virtual ~GoodHighLane() = default;
  // Blocking (reads pack files and host facts); run off the main thread. Refuses with the
  // admission's own sentence.
  virtual Admission admit(const LumoraDomain::GenerationRequest& request, const std::optional<std::filesystem::path>& head) = 0;
  // Checks the request against the admitted configuration.
  virtual void validate(const Admission& admission, const LumoraDomain::GenerationRequest& request) = 0;
  virtual std::shared_ptr<ResidentLaneService> makeService(const Admission& admission,
                                                           std::filesystem::path outputDirectory) = 0;
  // Shuts the shared feature session's producer down (before a Good/High job with a head, when
  // the FLUX feature profile was used).
  virtual LumoraCore::Async<void> retireFeatureSession() = 0;
  // Retires the process-wide ownership of the Good/High packs folder. Blocking.
  virtual void retirePackOwnership() = 0;
};

// The Fast lane (FLUX Klein 4B in the application).
class FluxLane {
 public:
  struct Configuration {
    std::string packIdentity;
    // The configuration for the current model and the request, compared by value.
    std::string configuration;
    bool operator==(const Configuration&) const = default;
  };
  virtual ~FluxLane() = default;
  // The configuration for the current FLUX model and the request; refuses a request the lane
  // cannot serve, or when no current model can be read.
  virtual LumoraCore::Async<Configuration> configuration(LumoraDomain::GenerationRequest request) = 0;
  // Throws the native failure recorded for the pack identity, if any.
  virtual void checkRecordedFailure(const std::string& packIdentity) = 0;
  virtual std::shared_ptr<ResidentLaneService> makeService(const Configuration& configuration,
                                                           std::filesystem::path outputDirectory) = 0;
};

// The monotonic clock of the release's wait, injectable so a test can run it without waiting.
class RouterClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RouterClock() = default;
  virtual TimePoint now() = 0;
  // Suspends the awaiting task until `deadline`, leaving its executor free; a cancelled task ends
  // the wait with `LumoraCore::CancellationError`.
  virtual LumoraCore::Async<void> sleepUntil(TimePoint deadline) = 0;
};

// `std::chrono::steady_clock`, sleeping on the worker pool.
std::shared_ptr<RouterClock> systemRouterClock();

// The kernel's memory pressure level: 1 normal, 2 or more under pressure; none when it cannot
// be read.
using MemoryPressureSource = std::function<std::optional<int>()>;

// Reads "/proc/pressure/memory": level 2 when the share of time some task stalled on memory over
// the last ten seconds ("some avg10") is at least 10 percent, else 1; none when the file is
// missing or malformed.
MemoryPressureSource systemMemoryPressure();

// Lanes this build does not have. Their generate operations refuse with
// "<lane> is not available in this build."; their releases find nothing to free.
struct UnavailableLanes {
  std::shared_ptr<StandardLane> standard;
  std::shared_ptr<EditHelperLane> editHelper;
  std::shared_ptr<GoodHighLane> goodHigh;
  std::shared_ptr<FluxLane> flux;
};
// `outputDirectory` is the Standard lane's (every lane's) output folder.
UnavailableLanes unavailableLanes(std::filesystem::path outputDirectory);

}  // namespace Lumora
