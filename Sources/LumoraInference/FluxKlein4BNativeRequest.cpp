#include "LumoraInference/FluxKlein4BNativeRequest.h"

#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {

bool isBlankCharacter(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

const std::string& admittedPrompt(const std::string& prompt) {
  bool blank = true;
  for (unsigned char c : prompt) blank = blank && isBlankCharacter(c);
  if (blank) throw FluxKlein4BWeightError("Native FLUX prompt must not be empty");
  return prompt;
}

std::vector<FluxKlein4BImageGeometry> geometriesOf(const std::vector<FluxKlein4BImageInput>& pictures) {
  std::vector<FluxKlein4BImageGeometry> geometries;
  geometries.reserve(pictures.size());
  for (const auto& picture : pictures) geometries.emplace_back(picture.width, picture.height);
  return geometries;
}

}  // namespace

FluxKlein4BNativeRequest::FluxKlein4BNativeRequest(std::string prompt, Mode mode, int64_t width, int64_t height,
                                                   uint64_t seed, std::vector<FluxKlein4BImageInput> pictures)
    : prompt((admittedPrompt(prompt), std::move(prompt))),
      mode(mode),
      width(width),
      height(height),
      seed(seed),
      pictures(std::move(pictures)),
      plan(mode, width, height, geometriesOf(this->pictures)) {}

}  // namespace LumoraInference
