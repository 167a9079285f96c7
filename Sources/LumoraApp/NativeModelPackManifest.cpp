#include "LumoraApp/NativeModelPackManifest.h"

#include <set>

#include "LumoraApp/NativeModelPackError.h"

namespace Lumora {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

NativeModelPackManifest::FileEntry NativeModelPackManifest::FileEntry::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  FileEntry entry;
  entry.path = reader.required<std::string>("path");
  entry.bytes = reader.required<std::uint64_t>("bytes");
  entry.role = reader.required<std::string>("role");
  return entry;
}

Value NativeModelPackManifest::FileEntry::toJson() const {
  return KeyedWriter().required("path", path).required("bytes", bytes).required("role", role).take();
}

NativeModelPackManifest::Production NativeModelPackManifest::Production::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  Production production;
  production.dit = reader.required<std::string>("dit");
  production.text = reader.required<std::string>("text");
  production.vae = reader.required<std::string>("vae");
  production.metal = reader.required<std::string>("metal");
  return production;
}

Value NativeModelPackManifest::Production::toJson() const {
  return KeyedWriter().required("dit", dit).required("text", text).required("vae", vae).required("metal", metal).take();
}

NativeModelPackManifest NativeModelPackManifest::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader reader(value, path);
  NativeModelPackManifest manifest;
  manifest.schema = reader.required<std::string>("schema");
  manifest.version = reader.required<std::string>("version");
  manifest.files = reader.required<std::vector<FileEntry>>("files");
  manifest.production = reader.required<Production>("production");
  manifest.totalBytes = reader.required<std::uint64_t>("total_bytes");
  manifest.redistributionGate = reader.required<std::string>("redistribution_gate");
  return manifest;
}

Value NativeModelPackManifest::toJson() const {
  return KeyedWriter()
      .required("schema", schema)
      .required("version", version)
      .required("files", files)
      .required("production", production)
      .required("total_bytes", totalBytes)
      .required("redistribution_gate", redistributionGate)
      .take();
}

NativeModelPackManifest NativeModelPackManifest::decode(std::string_view bytes) {
  return fromJson(Platform::Json::parse(bytes), {});
}

namespace {

bool isAcceptedPackPath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (first && piece != "runtime" && piece != "weights") return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

void NativeModelPackManifest::validate() const {
  if (schema != schemaIdentifier) throw NativeModelPackError::unsupportedSchema();
  if (production.dit != promotedDit || production.text != promotedText) throw NativeModelPackError::unpromotedPrecision();
  if (production.vae != promotedVae || production.metal != promotedMetal) throw NativeModelPackError::unpromotedPrecision();
  if (files.empty()) throw NativeModelPackError::invalidInventory();
  std::set<std::string_view> seen;
  for (const auto& file : files) {
    if (!seen.insert(file.path).second) throw NativeModelPackError::invalidInventory();
  }
  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (!isAcceptedPackPath(file.path)) throw NativeModelPackError::invalidInventory();
    if (__builtin_add_overflow(total, file.bytes, &total)) throw NativeModelPackError::invalidInventory();
  }
  if (total != totalBytes) throw NativeModelPackError::totalBytesMismatch();
}

}  // namespace Lumora
