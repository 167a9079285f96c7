#pragma once
// What the studio shell, the menu and Settings need of the video studio. The video engine, its
// runner client and its views come later; until then `UnavailableVideoStore` stands in: the video
// lane opens and says that video is not available, and nothing it owns can hold an engine.
// Main thread only.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "LumoraCore/Async.h"

namespace Lumora {

class MacVideoStore {
 public:
  virtual ~MacVideoStore() = default;

  // Observed state.
  virtual bool busy() const = 0;
  virtual bool checking() const = 0;
  virtual bool checked() const = 0;
  virtual bool isEnhancing() const = 0;
  virtual bool cancelling() const = 0;
  virtual bool available() const = 0;
  virtual bool hasSelection() const = 0;
  virtual bool canUndoEnhancement() const = 0;
  // Whether the video pack's folder panel is open / its pack operation runs.
  virtual bool packFolderPanelOpen() const = 0;
  virtual bool packOperationRunning() const = 0;
  virtual std::optional<std::string> status() const = 0;
  virtual std::optional<std::string> failure() const = 0;
  virtual void setFailure(std::optional<std::string> text) = 0;
  // Why picture work stays paused after the video engine failed to retire.
  virtual std::optional<std::string> retirementFailure() const = 0;
  virtual std::optional<std::string> generationBlockReason() const = 0;
  virtual std::optional<std::string> selectedMediaStatus() const = 0;
  // The draft-dependent part of Create's block reason (busy, frame entry, availability, frames).
  virtual std::optional<std::string> createBlockReason() const = 0;

  // Operations.
  virtual LumoraCore::Async<bool> loadIfNeeded() = 0;
  // Cancels video work and retires the video engine; throws when retirement fails.
  virtual LumoraCore::Async<void> cancelActiveWork() = 0;
  virtual LumoraCore::Async<void> refreshAvailability() = 0;
  virtual bool importFrame(const std::filesystem::path& picture) = 0;
  virtual void generate() = 0;
  virtual void cancelGeneration() = 0;
  virtual void undoLastEnhancement() = 0;
  virtual void restoreSelectedSettings() = 0;
  virtual void exportSelectedVideo() = 0;

  // The store's model-work check, set by the application.
  std::function<std::optional<std::string>()> modelWorkUnavailableReason = [] { return std::optional<std::string>(); };

  std::size_t addObserver(std::function<void()> observer) {
    observers_.emplace(++lastToken_, std::move(observer));
    return lastToken_;
  }
  void removeObserver(std::size_t token) { observers_.erase(token); }

 protected:
  void changed() {
    auto snapshot = observers_;
    for (auto& [token, observer] : snapshot) observer();
  }

 private:
  std::map<std::size_t, std::function<void()>> observers_;
  std::size_t lastToken_ = 0;
};

// The video studio of a build without the video engine: nothing runs, nothing can be selected.
class UnavailableVideoStore final : public MacVideoStore {
 public:
  static constexpr const char* unavailableStatus = "Video is not available in this version of Lumora.";

  bool busy() const override { return false; }
  bool checking() const override { return false; }
  bool checked() const override { return true; }
  bool isEnhancing() const override { return false; }
  bool cancelling() const override { return false; }
  bool available() const override { return false; }
  bool hasSelection() const override { return false; }
  bool canUndoEnhancement() const override { return false; }
  bool packFolderPanelOpen() const override { return false; }
  bool packOperationRunning() const override { return false; }
  std::optional<std::string> status() const override { return std::string(unavailableStatus); }
  std::optional<std::string> failure() const override { return failure_; }
  void setFailure(std::optional<std::string> text) override;
  std::optional<std::string> retirementFailure() const override { return std::nullopt; }
  std::optional<std::string> generationBlockReason() const override { return std::string(unavailableStatus); }
  std::optional<std::string> selectedMediaStatus() const override { return std::string("Select a video."); }
  std::optional<std::string> createBlockReason() const override { return std::string(unavailableStatus); }

  LumoraCore::Async<bool> loadIfNeeded() override;
  LumoraCore::Async<void> cancelActiveWork() override;
  LumoraCore::Async<void> refreshAvailability() override;
  bool importFrame(const std::filesystem::path&) override { return false; }
  void generate() override {}
  void cancelGeneration() override {}
  void undoLastEnhancement() override {}
  void restoreSelectedSettings() override {}
  void exportSelectedVideo() override {}

 private:
  std::optional<std::string> failure_;
};

}  // namespace Lumora
