#pragma once
// The admitted description of the feature producer in the current feature-model folder: which
// folder, lane, weights, executable and build, and the exact identity of every file involved.
// A value: holders compare it with a fresh resolution at their checkpoints. It reads only.
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/GlintraFeatureReady.h"

namespace LumoraInference {

struct GlintraFeatureReference {
  struct Manifest {
    struct Component {
      std::optional<std::string> target;
      std::optional<std::string> reference;
      std::optional<std::string> protocol;
      std::optional<std::string> source_commit;
      std::optional<std::string> seal;
      bool operator==(const Component&) const = default;
      static Component fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
      Platform::Json::Value toJson() const;
    };
    std::string schema;
    std::map<std::string, Component> components;
    bool operator==(const Manifest&) const = default;
    static Manifest fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  };
  struct Card {
    struct Lane {
      std::string target;
      std::optional<bool> isDefault;  // JSON key "default"
      bool operator==(const Lane&) const = default;
      static Lane fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
      Platform::Json::Value toJson() const;
    };
    struct Framing {
      std::string system;
      std::string user;
      std::string assistant_prefix;
      std::int64_t bos_token_id = 0;
      bool operator==(const Framing&) const = default;
      static Framing fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
      Platform::Json::Value toJson() const;
    };
    std::string schema;
    std::map<std::string, Lane> lanes;
    Framing chat_framing;
    bool operator==(const Card&) const = default;
    static Card fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  };
  struct Seal {
    std::string schema;
    std::string implementation_commit;
    std::string built_from;           // "binary"."built_from"
    std::int64_t source_dirty_inputs = 0;  // "binary"."source_dirty_inputs"
    std::int64_t build_inputs_count = 0;   // "build_inputs"."count"
    bool operator==(const Seal&) const = default;
    static Seal fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  };

  std::filesystem::path root;     // as named, not resolved
  std::filesystem::path runtime;  // root / "runtime/gl11_feature"
  std::string sourceCommit;
  std::string lane;
  std::string targetRole;
  std::string manifestData;
  std::string generationData;
  Manifest manifest;
  Card card;
  Seal seal;
  std::map<std::string, std::filesystem::path> resolved;
  std::map<std::string, FluxKlein4BCurrentFiles::Stamp> stamps;

  bool operator==(const GlintraFeatureReference&) const = default;

  // Resolves and admits the folder (`root`, else "Models/glintra-current" in the home folder)
  // for `lane` (else the card's single default lane).
  static GlintraFeatureReference resolve(const std::optional<std::string>& lane,
                                         const std::optional<std::filesystem::path>& root,
                                         std::stop_token stop = {});
  // The default folder: "Models/glintra-current" in the current user's home folder.
  static std::filesystem::path defaultRoot();

  // Resolves again with this value's lane and root; throws `currentChanged` on any difference.
  void requireUnchanged(std::stop_token stop = {}) const;
  // The producer's identity must be the one this reference admits.
  void requireAdmitted(const GlintraFeatureIdentity& identity, bool tokenizerOnly) const;
  // The exact text the producer must tokenize for `input`, or nothing without text to render.
  std::optional<std::string> renderedText(const GlintraFeatureText& input) const;
  std::optional<std::string> expectedRendering(const GlintraFeatureText& input) const { return renderedText(input); }
};

}  // namespace LumoraInference
