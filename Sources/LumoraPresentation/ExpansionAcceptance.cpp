#include "LumoraPresentation/ExpansionAcceptance.h"

#include <array>
#include <string_view>

#include "LumoraPresentation/StudioStates.h"
#include "Platform/Foundation/Text.h"

namespace LumoraPresentation {

namespace {

// Plain substring tests on lower-cased NFC text: spaces that belong to a term are the only word
// boundaries. The clothing terms start with a space so that a word at the very start never counts.
constexpr std::array<std::string_view, 5> nudityTerms{"nude", "naked", "unclothed", "bare genital", "genitalia"};
constexpr std::array<std::string_view, 11> clothingTerms{" shirt",  " pants",   " trousers", " leggings",
                                                         " dress",  " underwear", " briefs", " clothed",
                                                         " wearing ", " garment", " robe"};

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<std::string_view, N>& terms) {
  for (auto term : terms) {
    if (text.find(term) != std::string::npos) return true;
  }
  return false;
}

// Canonically equivalent spellings must compare equal, so both sides are brought to NFC after
// lower-casing (lower-casing can produce decomposed sequences).
std::string folded(const std::string& text) { return Platform::Text::nfc(Platform::Text::lowercased(text)); }

}  // namespace

void ExpansionAcceptance::check(const std::string& brief, const std::string& expansion) {
  const std::string lowerBrief = folded(brief);
  if (!containsAny(lowerBrief, nudityTerms)) return;
  const std::string lowerExpansion = folded(expansion);
  if (!containsAny(lowerExpansion, nudityTerms)) {
    throw AssistantRefineError::anatomyContractViolation(droppedNudityReason);
  }
  if (containsAny(lowerExpansion, clothingTerms)) {
    throw AssistantRefineError::anatomyContractViolation(addedClothingReason);
  }
}

}  // namespace LumoraPresentation
