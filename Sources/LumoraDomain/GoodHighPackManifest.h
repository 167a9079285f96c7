#pragma once
// The manifest at the top of a Good/High model pack: what the pack is, which precision it was
// built at, and the complete list of its files. Keys are snake_case except "turboAdapterMerged"
// and "lumoraImage", which the pack producer writes in camelCase.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LumoraDomain/GoodHighRecipe.h"
#include "LumoraDomain/GoodHighRoute.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct GoodHighPackManifest {
  struct Source {
    std::string repository;
    std::string revision;

    static Source fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Source&) const = default;
  };

  struct Component {
    std::string path;  // relative to the pack folder
    std::uint64_t bytes = 0;
    std::string format;

    static Component fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Component&) const = default;
  };

  struct Components {
    Component textEncoder;
    Component tokenizer;
    Component transformer;
    Component vae;
    Component metalLibrary;
    Component scheduler;

    // (role name, component) in the fixed order the checks visit them.
    std::array<std::pair<std::string_view, const Component*>, 6> roleEntries() const;

    static Components fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const Components&) const = default;
  };

  struct ProductRoster {
    struct LumoraImage {
      std::string adoption;
      std::string nativeImageRuntime;
      bool payloadInThisPack = false;

      static LumoraImage fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
      Platform::Json::Value toJson() const;
      bool operator==(const LumoraImage&) const = default;
    };

    std::vector<std::string> adopted;
    LumoraImage lumoraImage;

    static ProductRoster fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const ProductRoster&) const = default;
  };

  struct FileEntry {
    std::string path;
    std::uint64_t bytes = 0;
    std::string role;

    static FileEntry fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
    Platform::Json::Value toJson() const;
    bool operator==(const FileEntry&) const = default;
  };

  std::string schema;
  std::string engine;
  std::string version;
  std::string nativeRuntime;
  GoodHighPrecision precision = GoodHighPrecision::int8ConvRotBF16;
  Source source;
  Components components;
  std::vector<GoodHighRecipe> recipes;
  std::vector<FileEntry> files;  // the pack's complete inventory, the manifest itself excluded
  std::uint64_t totalBytes = 0;
  std::string redistributionGate;
  ProductRoster productRoster;
  std::optional<bool> turboAdapterMerged;

  static constexpr std::string_view fileName = "lumora-good-high.json";
  static constexpr std::string_view schemaIdentifier = "lumora.good-high-pack.v2";
  static constexpr std::string_view engineIdentifier = "lumora-good-high";
  // The toolchain and GPU interface the native runtime is built for; the pack producer writes the same text.
  static constexpr std::string_view nativeRuntimeIdentifier = "gcc12-ocl-metal-4.1";
  static constexpr std::uint64_t maximumManifestBytes = 1048576;

  // Throws the first broken rule: a `GoodHighPackError`, or the recipe check's
  // `GoodHighRouteError` for the pack recipe.
  void validate() const;

  // Not empty, no leading or trailing "/", and every "/"-separated piece is a name other than "." and "..".
  static bool isValidRelativePath(std::string_view path);

  static GoodHighPackManifest fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
  bool operator==(const GoodHighPackManifest&) const = default;
};

}  // namespace LumoraDomain
