#pragma once
// One studio command as the views show it: its title, symbol, availability with the sentence
// that says why not, role, shortcut, confirmation and feedback kind. Built by
// `StudioActionCatalog` from the store's current state; a snapshot, rebuilt whenever needed.
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "LumoraPresentation/StudioStates.h"

namespace LumoraPresentation {

class StudioStore;

struct StudioAction {
  using ID = StudioActionID;
  enum class Role { normal, prominent, destructive };

  struct Shortcut {
    enum class Modifier { command, option, shift, control };
    std::string key;  // one character, or "return", "escape", "space"
    std::set<Modifier> modifiers;
    bool operator==(const Shortcut&) const = default;
  };

  struct Confirmation {
    struct Required {
      std::string title;
      std::string message;
      bool operator==(const Required&) const = default;
    };
    struct None {
      bool operator==(const None&) const = default;
    };
    std::variant<Required, None> value = None{};
    const Required* required() const { return std::get_if<Required>(&value); }
    bool operator==(const Confirmation&) const = default;
  };

  ID id;
  std::string title;
  std::string symbol;
  bool isAvailable = true;
  std::optional<std::string> unavailableReason;
  Role role = Role::normal;
  std::optional<Shortcut> shortcut;
  Confirmation confirmation;
  std::optional<StudioFeedback::Kind> feedback;

  bool operator==(const StudioAction&) const = default;

  // Every identifier in declaration order.
  static const std::vector<ID>& allIDs();
};
LUMORA_RAW_ENUM(StudioAction::Role, {StudioAction::Role::normal, "normal"},
                {StudioAction::Role::prominent, "prominent"}, {StudioAction::Role::destructive, "destructive"})
LUMORA_RAW_ENUM(StudioAction::Shortcut::Modifier, {StudioAction::Shortcut::Modifier::command, "command"},
                {StudioAction::Shortcut::Modifier::option, "option"},
                {StudioAction::Shortcut::Modifier::shift, "shift"},
                {StudioAction::Shortcut::Modifier::control, "control"})

// Pure functions of the store's state; main thread only, reads register with its observation.
class StudioActionCatalog {
 public:
  StudioActionCatalog() = delete;
  static StudioAction action(StudioAction::ID id, const StudioStore& state);
  static std::vector<StudioAction> actions(const StudioStore& state);
};

}  // namespace LumoraPresentation
