#include "LumoraMetal/LumoraGlintraImageHeadGeometry.h"

#include <cmath>

namespace LumoraMetal {

namespace {

void requireKeyCount(std::int64_t keys) {
  if (keys < 1 || keys > 4096) {
    throw LumoraGlintraImageHeadError("Structural key count must be 1...4096, got " + std::to_string(keys));
  }
}

}  // namespace

const LumoraGlintraImageHeadProfile& LumoraGlintraImageHeadProfile::ctx3() {
  static const LumoraGlintraImageHeadProfile profile{
      "ctx3", {512, 10240, 7680, 3072, 2048, 16, 128, 8, 5440, 10000.0f, std::ldexp(1.0f, -23), 0}};
  return profile;
}

const LumoraGlintraImageHeadProfile& LumoraGlintraImageHeadProfile::tiny() {
  // Every GEMM column count stays a multiple of 32 and rows a multiple of 64, as the kernels need.
  static const LumoraGlintraImageHeadProfile profile{
      "tiny", {64, 160, 96, 64, 64, 2, 32, 2, 64, 10000.0f, std::ldexp(1.0f, -23), 0}};
  return profile;
}

LumoraGlintraImageHeadGeometry LumoraGlintraImageHeadProfile::geometry(std::int64_t structuralKeys) const {
  requireKeyCount(structuralKeys);
  LumoraGlintraImageHeadGeometry g = shape;
  g.structuralKeys = structuralKeys;
  return g;
}

std::string LumoraGlintraImageHeadProfile::mismatchMessage() const {
  return "Head geometry differs from the declared " + name + " contract";
}

LumoraGlintraImageHeadGeometry LumoraGlintraImageHeadGeometry::ctx3(std::int64_t structuralKeys) {
  return LumoraGlintraImageHeadProfile::ctx3().geometry(structuralKeys);
}

void LumoraGlintraImageHeadGeometry::requireCtx3() const { requireProfile(LumoraGlintraImageHeadProfile::ctx3()); }

void LumoraGlintraImageHeadGeometry::requireProfile(const LumoraGlintraImageHeadProfile& profile) const {
  if (profile.geometry(structuralKeys) != *this) throw LumoraGlintraImageHeadError(profile.mismatchMessage());
}

LumoraGlintraImageHeadGeometry LumoraGlintraImageHeadGeometry::fromJson(const Platform::Json::Value& value,
                                                                        const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  LumoraGlintraImageHeadGeometry g;
  g.rows = r.required<std::int64_t>("rows");
  g.inputWidth = r.required<std::int64_t>("inputWidth");
  g.outputWidth = r.required<std::int64_t>("outputWidth");
  g.projectionWidth = r.required<std::int64_t>("projectionWidth");
  g.dim = r.required<std::int64_t>("dim");
  g.heads = r.required<std::int64_t>("heads");
  g.headDim = r.required<std::int64_t>("headDim");
  g.layers = r.required<std::int64_t>("layers");
  g.ffn = r.required<std::int64_t>("ffn");
  g.ropeBase = r.required<float>("ropeBase");
  g.normEpsilon = r.required<float>("normEpsilon");
  g.structuralKeys = r.required<std::int64_t>("structuralKeys");
  return g;
}

Platform::Json::Value LumoraGlintraImageHeadGeometry::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("rows", rows)
      .required("inputWidth", inputWidth)
      .required("outputWidth", outputWidth)
      .required("projectionWidth", projectionWidth)
      .required("dim", dim)
      .required("heads", heads)
      .required("headDim", headDim)
      .required("layers", layers)
      .required("ffn", ffn)
      .required("ropeBase", ropeBase)
      .required("normEpsilon", normEpsilon)
      .required("structuralKeys", structuralKeys);
  return w.take();
}

LumoraGlintraImageHeadTensor LumoraGlintraImageHeadTensor::fromJson(const Platform::Json::Value& value,
                                                                    const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  return {r.required<std::string>("name"), r.required<std::vector<std::int64_t>>("shape"),
          r.required<std::int64_t>("offset"), r.required<std::int64_t>("count")};
}

Platform::Json::Value LumoraGlintraImageHeadTensor::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("name", name).required("shape", shape).required("offset", offset).required("count", count);
  return w.take();
}

}  // namespace LumoraMetal
