#include "LumoraDomain/FluxCheckpoint.h"

#include <cmath>
#include <mutex>

#include "Platform/Foundation/Resources.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::KeyedReader;

FluxCheckpointError FluxCheckpointError::missing() {
  return FluxCheckpointError("The FLUX checkpoint pin " + std::string(FluxCheckpoint::resourceName) +
                             ".json is missing from the app bundle.");
}

FluxCheckpointError FluxCheckpointError::malformed() {
  return FluxCheckpointError("The FLUX checkpoint pin flux-klein4b-checkpoint.json is malformed.");
}

namespace {

bool isRevision(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Throws on any decoding failure or broken rule; the caller turns that into the malformed-pin error.
std::optional<FluxCheckpoint> parsePin(std::string_view bytes) {
  Platform::Json::Value root = Platform::Json::parse(bytes);
  KeyedReader file(root, {});
  auto schemaText = file.required<std::string>("schema");
  KeyedReader base = file.nested("base");
  KeyedReader variant = file.nested("variant");
  KeyedReader recipe = file.nested("recipe");
  KeyedReader adapters = file.nested("adapters");

  FluxCheckpoint pin;
  pin.baseModelID = base.required<std::string>("id");
  pin.baseRevision = base.required<std::string>("revision");
  pin.variantModelID = variant.required<std::string>("id");
  pin.clearRevision = variant.required<std::string>("revision");
  pin.clearArchiveBytes = variant.required<std::int64_t>("bytes");
  pin.steps = recipe.required<std::int64_t>("steps");
  pin.guidanceScale = recipe.required<float>("guidanceScale");
  pin.adapterRank = adapters.required<std::int64_t>("rank");
  pin.adapterAlpha = adapters.required<std::int64_t>("alpha");
  const Platform::Json::Value* retained = adapters.find("retained");
  if (retained == nullptr || !retained->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < retained->size(); ++i) {
    KeyedReader entry((*retained)[i], Platform::Json::indexPath("adapters.retained", i));
    pin.adapters.push_back({entry.required<std::string>("campaign"), entry.required<std::string>("trigger")});
  }

  if (schemaText != FluxCheckpoint::schema) return std::nullopt;
  if (pin.baseModelID.empty() || !isRevision(pin.baseRevision)) return std::nullopt;
  if (pin.variantModelID.empty() || !isRevision(pin.clearRevision)) return std::nullopt;
  if (pin.clearArchiveBytes < 1 || pin.steps < 1) return std::nullopt;
  if (!std::isfinite(pin.guidanceScale) || !(pin.guidanceScale > 0)) return std::nullopt;
  if (pin.adapterRank < 1 || pin.adapterAlpha < 1) return std::nullopt;
  if (pin.adapters.empty()) return std::nullopt;
  for (std::size_t i = 0; i < pin.adapters.size(); ++i) {
    if (pin.adapters[i].campaign.empty() || pin.adapters[i].trigger.empty()) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j) {
      if (Platform::Text::equal(pin.adapters[i].campaign, pin.adapters[j].campaign)) return std::nullopt;
    }
  }
  return pin;
}

const std::variant<FluxCheckpoint, FluxCheckpointError>& processPin() {
  static const std::variant<FluxCheckpoint, FluxCheckpointError> outcome =
      []() -> std::variant<FluxCheckpoint, FluxCheckpointError> {
    std::string fileName = std::string(FluxCheckpoint::resourceName) + "." + std::string(FluxCheckpoint::resourceType);
    auto bytes = Platform::Resources::readResource(FluxCheckpoint::bundleName, fileName);
    // A bundle that cannot be found is reported like a missing pin.
    if (!bytes) return FluxCheckpointError::missing();
    return FluxCheckpoint::loadFrom(*bytes);
  }();
  return outcome;
}

}  // namespace

std::variant<FluxCheckpoint, FluxCheckpointError> FluxCheckpoint::loadFrom(std::string_view bytes) {
  try {
    if (auto pin = parsePin(bytes)) return *pin;
  } catch (const Platform::Json::DecodingError&) {
    // The decoder's own error is not kept: every failure reads the same to the user.
  }
  return FluxCheckpointError::malformed();
}

FluxCheckpoint FluxCheckpoint::shipped() {
  const auto& outcome = processPin();
  if (const auto* error = std::get_if<FluxCheckpointError>(&outcome)) throw *error;
  return std::get<FluxCheckpoint>(outcome);
}

std::optional<FluxCheckpoint> FluxCheckpoint::shippedPin() {
  const auto& outcome = processPin();
  if (const auto* pin = std::get_if<FluxCheckpoint>(&outcome)) return *pin;
  return std::nullopt;
}

std::optional<FluxCheckpoint::Adapter> FluxCheckpoint::adapter(std::string_view campaign) const {
  for (const Adapter& a : adapters) {
    if (Platform::Text::equal(a.campaign, campaign)) return a;
  }
  return std::nullopt;
}

std::set<std::string> FluxCheckpoint::adapterPaths() const {
  std::set<std::string> paths;
  for (const Adapter& a : adapters) paths.insert("adapters/" + a.campaign);
  return paths;
}

}  // namespace LumoraDomain
