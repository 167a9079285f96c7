#include "LumoraApp/RoutedLanes.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>

#include "LumoraApp/MacStudioError.h"
#include "LumoraCore/OnWorker.h"

namespace Lumora {

namespace {

class SystemRouterClock final : public RouterClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  LumoraCore::Async<void> sleepUntil(TimePoint deadline) override {
    auto sleep = [deadline](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_until(lock, stop, deadline, [] { return false; });
      return stop.stop_requested();
    };
    const bool stopped = co_await LumoraCore::onWorker(std::move(sleep));
    if (stopped) throw LumoraCore::CancellationError();
  }
};

std::string unavailableSentence(std::string_view lane) { return std::string(lane) + " is not available in this build."; }

class UnavailableStandardLane final : public StandardLane {
 public:
  explicit UnavailableStandardLane(std::filesystem::path output) : output_(std::move(output)) {}
  std::filesystem::path outputDirectory() const override { return output_; }
  LumoraCore::Async<GenerationEventStream> generate(StudioJobID, LumoraDomain::GenerationRequest) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Standard picture lane"));
    co_return GenerationEventStream{};
  }
  LumoraCore::Async<void> cancel(StudioJobID) override { co_return; }
  LumoraCore::Async<void> prepare(LumoraDomain::GenerationRequest) override { co_return; }
  LumoraCore::Async<void> invalidatePreparedConditioning() override { co_return; }
  LumoraCore::Async<void> unloadAndWait() override { co_return; }

 private:
  std::filesystem::path output_;
};

class UnavailableEditHelperLane final : public EditHelperLane {
 public:
  LumoraCore::Async<GenerationEventStream> generate(StudioJobID, LumoraDomain::GenerationRequest,
                                                    std::filesystem::path) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Classic picture lane"));
    co_return GenerationEventStream{};
  }
  LumoraCore::Async<void> cancel(StudioJobID) override { co_return; }
  LumoraCore::Async<void> discardClient() override { co_return; }
};

class UnavailableGoodHighLane final : public GoodHighLane {
 public:
  Admission admit(const LumoraDomain::GenerationRequest&, const std::optional<std::filesystem::path>&) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Good and High picture lane"));
  }
  void validate(const Admission&, const LumoraDomain::GenerationRequest&) override {}
  std::shared_ptr<ResidentLaneService> makeService(const Admission&, std::filesystem::path) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Good and High picture lane"));
  }
  LumoraCore::Async<void> retireFeatureSession() override { co_return; }
  void retirePackOwnership() override {}
};

class UnavailableFluxLane final : public FluxLane {
 public:
  LumoraCore::Async<Configuration> configuration(LumoraDomain::GenerationRequest) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Fast picture lane"));
    co_return Configuration{};
  }
  void checkRecordedFailure(const std::string&) override {}
  std::shared_ptr<ResidentLaneService> makeService(const Configuration&, std::filesystem::path) override {
    throw MacStudioError::engineFailure(unavailableSentence("The Fast picture lane"));
  }
};

}  // namespace

std::shared_ptr<RouterClock> systemRouterClock() { return std::make_shared<SystemRouterClock>(); }

MemoryPressureSource systemMemoryPressure() {
  return []() -> std::optional<int> {
    std::ifstream file("/proc/pressure/memory");
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("some ", 0) != 0) continue;
      const auto at = line.find("avg10=");
      if (at == std::string::npos) return std::nullopt;
      std::istringstream value(line.substr(at + 6));
      double percent = 0;
      if (!(value >> percent)) return std::nullopt;
      return percent >= 10.0 ? 2 : 1;
    }
    return std::nullopt;
  };
}

UnavailableLanes unavailableLanes(std::filesystem::path outputDirectory) {
  return UnavailableLanes{std::make_shared<UnavailableStandardLane>(std::move(outputDirectory)),
                          std::make_shared<UnavailableEditHelperLane>(), std::make_shared<UnavailableGoodHighLane>(),
                          std::make_shared<UnavailableFluxLane>()};
}

}  // namespace Lumora
