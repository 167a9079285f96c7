#pragma once
// The image head's shape and the entries of its two Float32 arenas. Head manifests and
// checkpoints store both as JSON, so the field names are a file format.
#include <cstdint>
#include <string>
#include <vector>

#include "LumoraMetal/LumoraGlintraImageHeadError.h"
#include "Platform/Json/Json.h"

namespace LumoraMetal {

struct LumoraGlintraImageHeadProfile;

struct LumoraGlintraImageHeadGeometry {
  std::int64_t rows = 0;             // rows per head pass
  std::int64_t inputWidth = 0;       // Float32 values per input row
  std::int64_t outputWidth = 0;      // values per output row
  std::int64_t projectionWidth = 0;  // width of the frozen output projection of the objective
  std::int64_t dim = 0;
  std::int64_t heads = 0;
  std::int64_t headDim = 0;
  std::int64_t layers = 0;
  std::int64_t ffn = 0;  // each half of the up projection
  float ropeBase = 0;
  float normEpsilon = 0;
  std::int64_t structuralKeys = 0;

  bool operator==(const LumoraGlintraImageHeadGeometry&) const = default;

  // The ctx3 contract geometry with `structuralKeys` keys; throws "Structural key count must be
  // 1...4096, got N" outside 1...4096.
  static LumoraGlintraImageHeadGeometry ctx3(std::int64_t structuralKeys);
  // Requires this value to equal `ctx3(structuralKeys)`.
  void requireCtx3() const;
  // Requires this value to equal the profile's geometry for its own key count.
  void requireProfile(const LumoraGlintraImageHeadProfile& profile) const;

  static LumoraGlintraImageHeadGeometry fromJson(const Platform::Json::Value& value,
                                                 const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

// A named contract geometry. The product serves "ctx3"; "tiny" has the same structure at
// widths small enough for tests to write and admit real payload files.
struct LumoraGlintraImageHeadProfile {
  std::string name;
  LumoraGlintraImageHeadGeometry shape;  // every field but structuralKeys

  // The profile's geometry with the given key count (1...4096, else the key-count error).
  LumoraGlintraImageHeadGeometry geometry(std::int64_t structuralKeys) const;
  // "Head geometry differs from the declared <name> contract".
  std::string mismatchMessage() const;

  static const LumoraGlintraImageHeadProfile& ctx3();
  static const LumoraGlintraImageHeadProfile& tiny();
};

// One entry of a layout; offset and count are in Float32 elements of the arena.
struct LumoraGlintraImageHeadTensor {
  std::string name;
  std::vector<std::int64_t> shape;  // row-major, outermost first
  std::int64_t offset = 0;
  std::int64_t count = 0;

  bool operator==(const LumoraGlintraImageHeadTensor&) const = default;

  static LumoraGlintraImageHeadTensor fromJson(const Platform::Json::Value& value,
                                               const Platform::Json::CodingPath& path = {});
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraMetal
