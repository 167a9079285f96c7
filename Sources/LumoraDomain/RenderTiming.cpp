#include "LumoraDomain/RenderTiming.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

std::map<std::string, double> canonicalKeys(const std::map<std::string, double>& phases) {
  std::map<std::string, double> out;
  for (const auto& [name, value] : phases) out.emplace(Platform::Text::nfc(name), value);
  return out;
}

}  // namespace

bool RenderTiming::operator==(const RenderTiming& other) const {
  if (elapsedSeconds != other.elapsedSeconds || phaseSeconds.size() != other.phaseSeconds.size()) return false;
  if (phaseSeconds == other.phaseSeconds) return true;
  return canonicalKeys(phaseSeconds) == canonicalKeys(other.phaseSeconds);
}

RenderTiming RenderTiming::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return RenderTiming{r.required<double>("elapsedSeconds"), r.required<std::map<std::string, double>>("phaseSeconds")};
}

Value RenderTiming::toJson() const {
  return KeyedWriter().required("elapsedSeconds", elapsedSeconds).required("phaseSeconds", phaseSeconds).take();
}

}  // namespace LumoraDomain
