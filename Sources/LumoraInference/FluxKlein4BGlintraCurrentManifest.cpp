#include "LumoraInference/FluxKlein4BGlintraCurrentManifest.h"

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BCurrentGeneration.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Foundation/UserDirectories.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

FluxKlein4BCurrentComponent FluxKlein4BCurrentComponent::fromJson(const Value& value,
                                                                  const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  return {reader.required<std::string>("target"), reader.required<std::uint64_t>("bytes")};
}

Value FluxKlein4BCurrentComponent::toJson() const {
  return KeyedWriter().required("target", target).required("bytes", bytes).take();
}

const std::set<std::string>& FluxKlein4BGlintraCurrentManifest::requiredComponents() {
  static const std::set<std::string> names{"weights",        "vae",           "tokenizer",      "template",
                                           "head/head.json", "head/trainable.f32", "head/frozen.f32"};
  return names;
}

std::string FluxKlein4BGlintraCurrentManifest::glintraCurrentPath() {
  std::string path = (Platform::UserDirectories::home() / "Models" / "glintra-current").string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void FluxKlein4BGlintraCurrentManifest::validate() const {
  headPayloadClosure.trained.validate();
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  std::set<std::string> allowed = requiredComponents();
  for (const std::string& name : pin.adapterPaths()) allowed.insert(name);
  auto exact = [&] {
    if (schema != schemaID || featureProtocol != featureProtocolID) return false;
    if (glintraCurrent != glintraCurrentPath()) return false;
    if (baseRevision != pin.baseRevision || clearRevision != pin.clearRevision) return false;
    for (const std::string& name : requiredComponents()) {
      if (!components.contains(name)) return false;
    }
    for (const auto& [name, component] : components) {
      if (!allowed.contains(name)) return false;
    }
    if (components.at("weights").bytes != static_cast<std::uint64_t>(pin.clearArchiveBytes)) return false;
    const GlintraImageHeadManifest& head = headPayloadClosure.trained;
    if (components.at("head/trainable.f32").bytes != static_cast<std::uint64_t>(head.trainable.byteCount) ||
        components.at("head/frozen.f32").bytes != static_cast<std::uint64_t>(head.frozen.byteCount)) {
      return false;
    }
    for (const auto& [name, component] : components) {
      if (component.target.empty() || component.target.front() != '/' || component.bytes == 0) return false;
    }
    return true;
  };
  if (!exact()) {
    throw FluxKlein4BWeightError(
        "Glintra current manifest requires the full exact trained head closure and product identities");
  }
}

FluxKlein4BGlintraCurrentManifest FluxKlein4BGlintraCurrentManifest::make(const FluxKlein4BGlintraAssets& assets,
                                                                          const GlintraImageHeadManifest& trained,
                                                                          FluxKlein4BCurrentComponents components) {
  FluxKlein4BGlintraCurrentManifest m;
  m.schema = std::string(schemaID);
  m.baseRevision = assets.baseRevision;
  m.clearRevision = assets.clearRevision;
  m.glintraCurrent = glintraCurrentPath();
  m.featureProtocol = std::string(featureProtocolID);
  m.headPayloadClosure.trained = trained;
  m.components = std::move(components);
  m.validate();
  if (fromJson(Platform::Json::parse(m.jsonData())) != m) {
    throw FluxKlein4BWeightError("Current head closure metadata does not round-trip");
  }
  return m;
}

FluxKlein4BGlintraCurrentManifest FluxKlein4BGlintraCurrentManifest::fromJson(const Value& value,
                                                                              const Platform::Json::CodingPath& path) {
  KeyedReader reader(value, path);
  FluxKlein4BGlintraCurrentManifest m;
  m.schema = reader.required<std::string>("schema");
  m.baseRevision = reader.required<std::string>("baseRevision");
  m.clearRevision = reader.required<std::string>("clearRevision");
  m.glintraCurrent = reader.required<std::string>("glintraCurrent");
  m.featureProtocol = reader.required<std::string>("featureProtocol");
  const KeyedReader closure = reader.nested("headPayloadClosure");
  const Value* trained = closure.find("trained");
  if (trained == nullptr) closure.throwKeyNotFound("trained");
  if (trained->is_null()) closure.throwValueNotFound("trained");
  m.headPayloadClosure.trained = GlintraImageHeadManifest::fromJson(*trained, closure.pathOf("trained"));
  m.components = reader.required<FluxKlein4BCurrentComponents>("components");
  return m;
}

Value FluxKlein4BGlintraCurrentManifest::toJson() const {
  return KeyedWriter()
      .required("schema", schema)
      .required("baseRevision", baseRevision)
      .required("clearRevision", clearRevision)
      .required("glintraCurrent", glintraCurrent)
      .required("featureProtocol", featureProtocol)
      .raw("headPayloadClosure", KeyedWriter().raw("trained", headPayloadClosure.trained.toJson()).take())
      .required("components", components)
      .take();
}

std::string FluxKlein4BGlintraCurrentManifest::jsonData() const { return currentFolderJSONData(toJson()); }

}  // namespace LumoraInference
