#pragma once
// The states the studio store publishes for the views, and the small records passed between the
// store and its services. All are plain values; none refers back to the store.
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "LumoraCore/Error.h"
#include "LumoraDomain/ModelReadinessReport.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraDomain/RenderRecordID.h"
#include "LumoraPresentation/GenerationEvent.h"
#include "LumoraPresentation/StudioJobID.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace LumoraPresentation {

// A span of time measured by the studio (a refinement, a rewrite).
using StudioDuration = std::chrono::nanoseconds;

// The store's state of its current job, local or cloud.
struct StudioGenerationState {
  struct Preparing {
    StudioJobID jobID;
    bool operator==(const Preparing&) const = default;
  };
  struct Running {
    StudioJobID jobID;
    GenerationProgress progress;
    bool operator==(const Running&) const = default;
  };
  struct Cancelling {
    StudioJobID jobID;
    std::optional<GenerationProgress> progress;
    bool operator==(const Cancelling&) const = default;
  };
  struct Failed {
    StudioFailure failure;
    bool operator==(const Failed&) const = default;
  };
  struct Completed {
    LumoraDomain::RenderRecordID recordID;
    bool operator==(const Completed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  using Case = std::variant<Preparing, Running, Cancelling, Failed, Completed, Idle>;
  Case value = Idle{};

  static StudioGenerationState preparing(StudioJobID id) { return {Preparing{id}}; }
  static StudioGenerationState running(StudioJobID id, GenerationProgress p) { return {Running{id, std::move(p)}}; }
  static StudioGenerationState cancelling(StudioJobID id, std::optional<GenerationProgress> p) {
    return {Cancelling{id, std::move(p)}};
  }
  static StudioGenerationState failed(StudioFailure f) { return {Failed{std::move(f)}}; }
  static StudioGenerationState completed(LumoraDomain::RenderRecordID id) { return {Completed{id}}; }
  static StudioGenerationState idle() { return {Idle{}}; }

  // The job of `preparing`, `running` and `cancelling`; none otherwise.
  std::optional<StudioJobID> jobID() const;
  // True exactly when `jobID` is present; the views disable actions meanwhile.
  bool isActive() const { return jobID().has_value(); }
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  bool operator==(const StudioGenerationState&) const = default;
};

struct StudioReadiness {
  struct SetupRequired {
    LumoraDomain::ModelReadinessReport report;
    bool operator==(const SetupRequired&) const = default;
  };
  struct Ready {
    LumoraDomain::ModelReadinessReport report;
    bool operator==(const Ready&) const = default;
  };
  struct Unsupported {
    std::string reason;
    bool operator==(const Unsupported&) const = default;
  };
  struct Probing {
    bool operator==(const Probing&) const = default;
  };
  using Case = std::variant<SetupRequired, Ready, Unsupported, Probing>;
  Case value = Probing{};

  static StudioReadiness setupRequired(LumoraDomain::ModelReadinessReport r) { return {SetupRequired{std::move(r)}}; }
  static StudioReadiness ready(LumoraDomain::ModelReadinessReport r) { return {Ready{std::move(r)}}; }
  static StudioReadiness unsupported(std::string reason) { return {Unsupported{std::move(reason)}}; }
  static StudioReadiness probing() { return {Probing{}}; }
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  bool operator==(const StudioReadiness&) const = default;
};

// What the result dock shows; derived by the store.
struct StudioDockState {
  struct SetupRequired {
    LumoraDomain::ModelReadinessReport report;
    bool operator==(const SetupRequired&) const = default;
  };
  struct Generating {
    GenerationProgress progress;
    bool operator==(const Generating&) const = default;
  };
  struct Cancelling {
    std::optional<GenerationProgress> progress;
    bool operator==(const Cancelling&) const = default;
  };
  struct Success {
    LumoraDomain::RenderRecordID recordID;
    bool operator==(const Success&) const = default;
  };
  struct RecoverableFailure {
    StudioFailure failure;
    bool operator==(const RecoverableFailure&) const = default;
  };
  struct SetupFailure {
    StudioFailure failure;
    bool operator==(const SetupFailure&) const = default;
  };
  struct TerminalFailure {
    StudioFailure failure;
    bool operator==(const TerminalFailure&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  struct Probing {
    bool operator==(const Probing&) const = default;
  };
  struct Preparing {
    bool operator==(const Preparing&) const = default;
  };
  using Case = std::variant<SetupRequired, Generating, Cancelling, Success, RecoverableFailure, SetupFailure,
                            TerminalFailure, Empty, Probing, Preparing>;
  Case value = Empty{};
  bool operator==(const StudioDockState&) const = default;
};

struct AssistantState {
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Refining {
    bool operator==(const Refining&) const = default;
  };
  using Case = std::variant<Unavailable, Failed, Idle, Refining>;
  Case value = Idle{};
  bool isRefining() const { return std::holds_alternative<Refining>(value); }
  bool operator==(const AssistantState&) const = default;
};

// The studio's 22 commands.
enum class StudioActionID {
  generate, cancel, setup, refineBrief, undoRefinement, undoDraft, undoDeletion, randomizeSeed, preview, useAsDraft,
  fit, actualSize, zoomIn, zoomOut, copy, exportCopy, reveal, quickLook, details, deleteRecord, upscale, showHistory
};
LUMORA_RAW_ENUM(StudioActionID, {StudioActionID::generate, "generate"}, {StudioActionID::cancel, "cancel"},
                {StudioActionID::setup, "setup"}, {StudioActionID::refineBrief, "refineBrief"},
                {StudioActionID::undoRefinement, "undoRefinement"}, {StudioActionID::undoDraft, "undoDraft"},
                {StudioActionID::undoDeletion, "undoDeletion"}, {StudioActionID::randomizeSeed, "randomizeSeed"},
                {StudioActionID::preview, "preview"}, {StudioActionID::useAsDraft, "useAsDraft"},
                {StudioActionID::fit, "fit"}, {StudioActionID::actualSize, "actualSize"},
                {StudioActionID::zoomIn, "zoomIn"}, {StudioActionID::zoomOut, "zoomOut"},
                {StudioActionID::copy, "copy"}, {StudioActionID::exportCopy, "export"},
                {StudioActionID::reveal, "reveal"}, {StudioActionID::quickLook, "quickLook"},
                {StudioActionID::details, "details"}, {StudioActionID::deleteRecord, "delete"},
                {StudioActionID::upscale, "upscale"}, {StudioActionID::showHistory, "showHistory"})

// The one sheet or alert the store presents; `id()` is the identifier of whichever case it holds.
struct PresentationItem {
  struct Error {
    Platform::UUID id;
    std::string title;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Confirmation {
    Platform::UUID id;
    StudioActionID action;
    std::string title;
    std::string message;
    bool operator==(const Confirmation&) const = default;
  };
  struct Setup {
    Platform::UUID id;
    LumoraDomain::ModelReadinessReport report;
    bool operator==(const Setup&) const = default;
  };
  using Case = std::variant<Error, Confirmation, Setup>;
  Case value;
  Platform::UUID id() const;
  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  bool operator==(const PresentationItem&) const = default;
};

// The transient notice shown after something happened.
struct StudioFeedback {
  enum class Kind { generated, cancelled, copied, exported, revealed, deleted, draftRestored, refinementReverted,
                    assistant, failed };
  Platform::UUID id;
  Kind kind;
  std::string message;
  bool operator==(const StudioFeedback&) const = default;
};
LUMORA_RAW_ENUM(StudioFeedback::Kind, {StudioFeedback::Kind::generated, "generated"},
                {StudioFeedback::Kind::cancelled, "cancelled"}, {StudioFeedback::Kind::copied, "copied"},
                {StudioFeedback::Kind::exported, "exported"}, {StudioFeedback::Kind::revealed, "revealed"},
                {StudioFeedback::Kind::deleted, "deleted"}, {StudioFeedback::Kind::draftRestored, "draftRestored"},
                {StudioFeedback::Kind::refinementReverted, "refinementReverted"},
                {StudioFeedback::Kind::assistant, "assistant"}, {StudioFeedback::Kind::failed, "failed"})

struct RefinementUndo {
  std::string brief;
  std::string refinedBrief;
  StudioDuration duration{};
  bool operator==(const RefinementUndo&) const = default;
};

struct ExpansionStage {
  struct Expanded {
    std::string from;
    std::string to;
    bool operator==(const Expanded&) const = default;
  };
  struct Skipped {
    std::string reason;
    bool operator==(const Skipped&) const = default;
  };
  struct Expanding {
    bool operator==(const Expanding&) const = default;
  };
  using Case = std::variant<Expanded, Skipped, Expanding>;
  Case value = Expanding{};
  bool operator==(const ExpansionStage&) const = default;
};

// One deletion from the history, kept so that it can be undone. No equality.
struct HistoryDeletion {
  struct Trashed {
    std::string path;  // where the output now lies in the Trash
  };
  struct MetadataOnly {};
  using Recovery = std::variant<Trashed, MetadataOnly>;

  LumoraDomain::RenderRecord record;
  Recovery recovery;

  // The Trash path of a trashed output; none for `MetadataOnly`.
  std::optional<std::string> recoveryReference() const;
};

struct AssistantRefinement {
  std::string brief;
  StudioDuration duration{};
  bool operator==(const AssistantRefinement&) const = default;
};

// The assistant's refusal: an expansion that broke the description's constraint (the reason is
// shown to the user) or a description that does not fit the assistant's context.
class AssistantRefineError : public LumoraCore::Error {
 public:
  enum class Kind { anatomyContractViolation, briefTooLong };
  static AssistantRefineError anatomyContractViolation(std::string reason) {
    return AssistantRefineError(Kind::anatomyContractViolation, std::move(reason));
  }
  static AssistantRefineError briefTooLong() {
    return AssistantRefineError(Kind::briefTooLong, "The description is too long for the prompt assistant.");
  }
  Kind kind() const { return kind_; }
  // The violation's reason; empty for `briefTooLong`.
  const std::string& reason() const { return reason_; }
  bool operator==(const AssistantRefineError& other) const {
    return kind_ == other.kind_ && reason_ == other.reason_;
  }

 private:
  AssistantRefineError(Kind kind, std::string text)
      : Error(text), kind_(kind), reason_(kind == Kind::anatomyContractViolation ? std::move(text) : std::string()) {}
  Kind kind_;
  std::string reason_;
};

// One request to the platform service.
struct PlatformOperation {
  enum class Kind { copy, exportCopy, reveal, quickLook, moveToTrash, showHistory, fit, actualSize, zoomIn, zoomOut,
                    setup };
  Kind kind;
  // The picture of `copy`, `exportCopy`, `reveal`, `quickLook` and `moveToTrash`; none otherwise.
  std::optional<LumoraDomain::RenderRecordID> recordID;
  bool operator==(const PlatformOperation&) const = default;
};

// State of loading the stored draft and history. No equality of its own: every assignment to the
// store's `storageState` notifies.
struct StudioStorageState {
  struct Failed {
    std::string message;
  };
  struct Loading {};
  struct Loaded {};
  using Case = std::variant<Failed, Loading, Loaded>;
  Case value = Loading{};

  static StudioStorageState failed(std::string message) { return {Failed{std::move(message)}}; }
  static StudioStorageState loading() { return {Loading{}}; }
  static StudioStorageState loaded() { return {Loaded{}}; }
  bool isLoaded() const { return std::holds_alternative<Loaded>(value); }
  bool isLoading() const { return std::holds_alternative<Loading>(value); }
  // The failure text of `failed`; none otherwise.
  std::optional<std::string> failure() const;
};

}  // namespace LumoraPresentation
