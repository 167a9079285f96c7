#pragma once
// The route records of the Standard (diri2) and Classic (castoraVude) engines.
#include <cstdint>
#include <optional>
#include <string>

#include "LumoraDomain/GenerationSettings.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

enum class CastoraVudePrecision { bf16 };
LUMORA_RAW_ENUM(CastoraVudePrecision, {CastoraVudePrecision::bf16, "bf16"})

// The approved product pack of the Classic engine.
struct CastoraVudePackIdentity {
  double strength = 0;
  CastoraVudePrecision precision = CastoraVudePrecision::bf16;
  std::string scheduler;

  static const CastoraVudePackIdentity placeholder;
  // A positive strength and a named scheduler.
  bool isComplete() const { return strength > 0 && !scheduler.empty(); }

  static CastoraVudePackIdentity fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const CastoraVudePackIdentity&) const = default;
};

struct Diri2Route {
  Precision precision = Precision::int8;
  TextEncoder encoder = TextEncoder::creative;
  bool turbo = false;
  QuantizationBackend requestedBackend = QuantizationBackend::baseline;
  QuantizationBackend effectiveBackend = QuantizationBackend::baseline;
  std::optional<std::string> backendArchiveIdentifier;

  static const Diri2Route standard;

  static Diri2Route fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const Diri2Route&) const = default;
};

struct CastoraVudeRoute {
  double strength = 0;
  CastoraVudePrecision precision = CastoraVudePrecision::bf16;
  std::string scheduler;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t steps = 0;

  static CastoraVudeRoute fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const CastoraVudeRoute&) const = default;
};

}  // namespace LumoraDomain
