#pragma once
// The state of one model pack operation as the user sees it. Equality is what producers rely on
// to skip non-changes: a working fraction equals only a numerically equal one (NaN equals
// nothing, so a NaN value differs even from itself), and texts compare by Unicode canonical
// equivalence.
#include <optional>
#include <string>
#include <variant>

namespace Lumora {

struct StudioModelPackSetupDisplay {
  struct Idle {};
  struct Working {
    std::optional<double> fraction;  // share of 1.0 done; none is indeterminate
    std::string detail;
  };
  struct Paused {};
  struct Ready {};
  struct ReadyWithCleanupFailures {
    std::string message;
  };
  struct Removed {};
  struct RemovedWithCleanupFailures {
    std::string message;
  };
  struct Failed {
    std::string message;
  };
  using Case = std::variant<Idle, Working, Paused, Ready, ReadyWithCleanupFailures, Removed,
                            RemovedWithCleanupFailures, Failed>;
  Case value = Idle{};

  bool operator==(const StudioModelPackSetupDisplay& other) const;
};

}  // namespace Lumora
