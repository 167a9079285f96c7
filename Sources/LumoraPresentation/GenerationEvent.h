#pragma once
// What one generation job reports, and the failure record the studio shows.
//
// Order contract for every producer of a job's events:
//   1. `Started`, once, when the job's work begins;
//   2. any number of `Progress`;
//   3. exactly one terminal event: `Completed` (the stored picture's record, whose id carries the
//      job's UUID), `Failed`, or — after `cancel` — `CancellationAcknowledged`;
//   4. then the stream finishes. A stream that finishes without a terminal event counts as a
//      failure of the job; progress sent before `Started` is lost.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "LumoraCore/AsyncChannel.h"
#include "LumoraCore/Error.h"
#include "LumoraDomain/RenderRecord.h"
#include "Platform/Json/Json.h"

namespace LumoraPresentation {

struct GenerationProgress {
  std::string phase;
  std::optional<double> fraction;
  std::optional<std::int64_t> currentStep;
  std::optional<std::int64_t> completedStep;
  std::optional<std::int64_t> totalSteps;

  GenerationProgress() = default;
  // A present fraction is clamped to 0...1, and a fraction that is not a number becomes 0.
  // Assigning `fraction` afterwards stores the value as given.
  GenerationProgress(std::string phase, std::optional<double> fraction = std::nullopt,
                     std::optional<std::int64_t> currentStep = std::nullopt,
                     std::optional<std::int64_t> completedStep = std::nullopt,
                     std::optional<std::int64_t> totalSteps = std::nullopt);

  bool operator==(const GenerationProgress&) const = default;
};

// A failure the studio shows; also thrown as an error, with `what()` = `message`.
class StudioFailure : public LumoraCore::Error {
 public:
  enum class Kind { validation, generation, persistence, cancellation, service };
  enum class Recovery { retry, setup, none };

  StudioFailure(Kind kind, std::string message, std::optional<std::string> recoverySuggestion, Recovery recovery)
      : Error(message), kind(kind), message(std::move(message)),
        recoverySuggestion(std::move(recoverySuggestion)), recovery(recovery) {}

  Kind kind;
  std::string message;
  std::optional<std::string> recoverySuggestion;
  Recovery recovery;

  bool operator==(const StudioFailure& other) const {
    return kind == other.kind && message == other.message && recoverySuggestion == other.recoverySuggestion &&
           recovery == other.recovery;
  }
};
LUMORA_RAW_ENUM(StudioFailure::Kind, {StudioFailure::Kind::validation, "validation"},
                {StudioFailure::Kind::generation, "generation"}, {StudioFailure::Kind::persistence, "persistence"},
                {StudioFailure::Kind::cancellation, "cancellation"}, {StudioFailure::Kind::service, "service"})
LUMORA_RAW_ENUM(StudioFailure::Recovery, {StudioFailure::Recovery::retry, "retry"},
                {StudioFailure::Recovery::setup, "setup"}, {StudioFailure::Recovery::none, "none"})

// Errors the studio makes itself: a named domain, a small code and the whole sentence as `what()`.
class StudioError : public LumoraCore::Error {
 public:
  StudioError(std::string domain, int code, std::string description)
      : Error(std::move(description)), domain(std::move(domain)), code(code) {}
  std::string domain;
  int code;
  bool operator==(const StudioError& other) const {
    return domain == other.domain && code == other.code && message() == other.message();
  }
};

// One event of a job's stream. No equality: it is only sent and switched over.
struct GenerationEvent {
  struct Progress {
    GenerationProgress progress;
  };
  struct Completed {
    LumoraDomain::RenderRecord record;
  };
  struct Failed {
    StudioFailure failure;
  };
  struct Started {};
  struct CancellationAcknowledged {};
  using Case = std::variant<Progress, Completed, Failed, Started, CancellationAcknowledged>;

  Case value;

  static GenerationEvent progress(GenerationProgress progress) { return {Progress{std::move(progress)}}; }
  static GenerationEvent completed(LumoraDomain::RenderRecord record) { return {Completed{std::move(record)}}; }
  static GenerationEvent failed(StudioFailure failure) { return {Failed{std::move(failure)}}; }
  static GenerationEvent started() { return {Started{}}; }
  static GenerationEvent cancellationAcknowledged() { return {CancellationAcknowledged{}}; }
};

// A job's events as the service hands them over: unbounded, in the order the service sent them.
using GenerationEventStream = LumoraCore::AsyncChannel<GenerationEvent>;

}  // namespace LumoraPresentation
