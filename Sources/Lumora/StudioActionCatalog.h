#pragma once
// The studio's actions as the menu and the catalogue buttons show them: title, symbol, shortcut
// and whether the action can run now (with the reason when it cannot), built from the store's
// current state each time they are asked for. `performStudioAction` carries an action out, or
// presents its confirmation first. Main thread only.
#include <optional>
#include <set>
#include <string>

#include "LumoraCore/Async.h"
#include "LumoraPresentation/StudioStates.h"
#include "LumoraPresentation/StudioStore.h"

namespace Lumora {

enum class ShortcutModifier { command, option, shift, control };

struct StudioShortcut {
  std::string key;  // one character, or "return", "escape", "space"
  std::set<ShortcutModifier> modifiers;
  bool operator==(const StudioShortcut&) const = default;
};

struct StudioActionConfirmation {
  std::string title;
  std::string message;
  bool operator==(const StudioActionConfirmation&) const = default;
};

struct StudioAction {
  LumoraPresentation::StudioActionID id = LumoraPresentation::StudioActionID::generate;
  std::string title;
  std::string symbol;
  bool isAvailable = false;
  std::optional<std::string> unavailableReason;
  bool destructive = false;
  std::optional<StudioShortcut> shortcut;
  std::optional<StudioActionConfirmation> confirmation;
};

struct StudioActionCatalog {
  static constexpr const char* selectFirst = "Select an image first";
  static constexpr const char* switchToImageStudio = "Switch to Image studio";
  static constexpr const char* notYetAvailable = "This action is not available in this version of Lumora.";
  static StudioAction action(LumoraPresentation::StudioActionID id, const LumoraPresentation::StudioStore& store);
};

// Presents the action's confirmation when it needs one, else carries it out; an unavailable
// action does nothing.
LumoraCore::Async<void> performStudioAction(std::shared_ptr<LumoraPresentation::StudioStore> store,
                                            LumoraPresentation::StudioActionID id);
// Carries the action out without asking again (the confirmation's button).
LumoraCore::Async<void> confirmStudioAction(std::shared_ptr<LumoraPresentation::StudioStore> store,
                                            LumoraPresentation::StudioActionID id);
// Clears the presented item only when it is still the one with `id`.
void dismissPresentation(LumoraPresentation::StudioStore& store, const Platform::UUID& id);

}  // namespace Lumora
