#pragma once
// The rule an expansion of the user's description must keep: when the description asks for an
// unclothed figure, an expansion that no longer says so, or that dresses the figure, is refused.
#include <string>

namespace LumoraPresentation {

class ExpansionAcceptance {
 public:
  ExpansionAcceptance() = delete;

  static constexpr const char* droppedNudityReason = "Expansion dropped the source nudity constraint";
  static constexpr const char* addedClothingReason = "Expansion added clothing to an explicitly nude brief";

  // Returns when the expansion is accepted; otherwise throws
  // `AssistantRefineError::anatomyContractViolation` with one of the two reasons above. The caller
  // passes the expansion trimmed.
  static void check(const std::string& brief, const std::string& expansion);
};

}  // namespace LumoraPresentation
