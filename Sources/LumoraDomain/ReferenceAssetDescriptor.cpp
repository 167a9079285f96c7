#include "LumoraDomain/ReferenceAssetDescriptor.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

bool ReferenceAssetID::operator==(const ReferenceAssetID& other) const {
  return Platform::Text::equal(rawValue, other.rawValue);
}

ReferenceAssetID ReferenceAssetID::fromJson(const Value& value, const CodingPath& path) {
  return ReferenceAssetID(Platform::Json::decode<std::string>(value, path));
}

Value ReferenceAssetID::toJson() const { return Value(rawValue); }

bool ReferenceAssetState::Failed::operator==(const Failed& other) const {
  return Platform::Text::equal(reason, other.reason);
}

std::optional<std::string> ReferenceAssetState::failureReason() const {
  if (const auto* failed = std::get_if<Failed>(&value_)) return failed->reason;
  return std::nullopt;
}

ReferenceAssetState ReferenceAssetState::fromJson(const Value& value, const CodingPath& path) {
  std::string key = Platform::Json::singleCaseKey(value, path, {"none", "importing", "ready", "failed"});
  KeyedReader payload = Platform::Json::casePayload(value, path, key);
  if (key == "none") return none();
  if (key == "importing") return importing();
  if (key == "ready") return ready();
  return failed(payload.required<std::string>("reason"));
}

Value ReferenceAssetState::toJson() const {
  struct Visitor {
    Value operator()(const None&) const { return Platform::Json::caseObject("none"); }
    Value operator()(const Importing&) const { return Platform::Json::caseObject("importing"); }
    Value operator()(const Ready&) const { return Platform::Json::caseObject("ready"); }
    Value operator()(const Failed& failed) const {
      return Platform::Json::caseObject("failed", KeyedWriter().required("reason", failed.reason).take());
    }
  };
  return std::visit(Visitor{}, value_);
}

bool ReferenceAssetDescriptor::operator==(const ReferenceAssetDescriptor& other) const {
  return id == other.id && Platform::Text::equal(filename, other.filename) &&
         Platform::Text::equalOptional(originalFilename, other.originalFilename) &&
         Platform::Text::equalOptional(thumbnailReference, other.thumbnailReference) &&
         pixelDimensions == other.pixelDimensions && state == other.state;
}

ReferenceAssetDescriptor ReferenceAssetDescriptor::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  return ReferenceAssetDescriptor{
      reader.required<ReferenceAssetID>("id"),
      reader.required<std::string>("filename"),
      reader.optional<std::string>("originalFilename"),
      reader.optional<std::string>("thumbnailReference"),
      reader.optional<PixelDimensions>("pixelDimensions"),
      reader.required<ReferenceAssetState>("state"),
  };
}

Value ReferenceAssetDescriptor::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("filename", filename)
      .optional("originalFilename", originalFilename)
      .optional("thumbnailReference", thumbnailReference)
      .optional("pixelDimensions", pixelDimensions)
      .required("state", state)
      .take();
}

}  // namespace LumoraDomain

std::size_t std::hash<LumoraDomain::ReferenceAssetID>::operator()(const LumoraDomain::ReferenceAssetID& id) const {
  return Platform::Text::hash(id.rawValue);
}
