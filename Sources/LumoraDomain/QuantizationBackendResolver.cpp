#include "LumoraDomain/QuantizationBackendResolver.h"

#include "LumoraCore/Error.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

BackendResolution resolveBaselineOnly(QuantizationBackend requested, Precision, TextEncoder) {
  switch (requested) {
    case QuantizationBackend::baseline:
      return BackendResolution::available(QuantizationBackend::baseline);
    case QuantizationBackend::orbitQuant:
      break;
  }
  return BackendResolution::unavailable(std::string(QuantizationBackendResolver::orbitQuantUnavailableReason));
}

}  // namespace

BackendResolution BackendResolution::available(QuantizationBackend effective,
                                               std::optional<std::string> archiveIdentifier) {
  return BackendResolution(Available{effective, std::move(archiveIdentifier)});
}

BackendResolution BackendResolution::unavailable(std::string reason) {
  return BackendResolution(Unavailable{std::move(reason)});
}

bool BackendResolution::Available::operator==(const Available& other) const {
  return effective == other.effective && Platform::Text::equalOptional(archiveIdentifier, other.archiveIdentifier);
}

bool BackendResolution::Unavailable::operator==(const Unavailable& other) const {
  return Platform::Text::equal(reason, other.reason);
}

bool ResolvedBackend::operator==(const ResolvedBackend& other) const {
  return requested == other.requested && effective == other.effective &&
         Platform::Text::equalOptional(archiveIdentifier, other.archiveIdentifier);
}

ResolvedBackend ResolvedBackend::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return ResolvedBackend{r.required<QuantizationBackend>("requested"), r.required<QuantizationBackend>("effective"),
                         r.optional<std::string>("archiveIdentifier")};
}

Value ResolvedBackend::toJson() const {
  return KeyedWriter()
      .required("requested", requested)
      .required("effective", effective)
      .optional("archiveIdentifier", archiveIdentifier)
      .take();
}

QuantizationBackendResolver::QuantizationBackendResolver(Function resolveValue)
    : resolveValue_(std::move(resolveValue)) {
  if (!resolveValue_) throw LumoraCore::Error("A quantisation backend resolver needs a resolving function.");
}

const QuantizationBackendResolver& QuantizationBackendResolver::baselineOnly() {
  static const QuantizationBackendResolver resolver(resolveBaselineOnly);
  return resolver;
}

}  // namespace LumoraDomain
