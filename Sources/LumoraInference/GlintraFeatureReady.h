#pragma once
// The producer's greeting, its identity and its token records, as the wire carries them.
// Records check nothing beyond their JSON shape; consumers check values. Texts compare by
// canonical equivalence, lists in order, maps by key set and value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraFeatureRequest.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

struct GlintraFeatureIdentity {
  struct File {
    std::string path;
    std::string resolved;
    std::uint64_t bytes = 0;
    bool operator==(const File& other) const;
    static File fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Binary {
    std::string path;
    std::string source_commit;
    std::int64_t source_dirty_inputs = 0;
    std::int64_t build_inputs = 0;
    bool host_inputs_match_checkout = false;
    std::vector<std::string> host_inputs_differing;
    bool kernels_match_build = false;
    std::vector<std::string> kernels_differing;
    bool operator==(const Binary& other) const;
    static Binary fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };

  std::string model_dir;
  std::string lane;
  std::map<std::string, File> files;
  Binary feature_binary;

  bool operator==(const GlintraFeatureIdentity& other) const;
  static GlintraFeatureIdentity fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  Platform::Json::Value toJson() const;
};

struct GlintraFeatureTokens {
  using Span = std::optional<std::vector<std::int64_t>>;

  GlintraFeatureFraming framing = GlintraFeatureFraming::rawVerbatim;
  std::int64_t count = 0;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> added_token_indices;
  bool bos_prepended = false;
  std::optional<GlintraFeatureNormalization> normalization;
  std::optional<bool> normalization_changed;
  std::optional<std::int64_t> text_bytes;
  std::optional<std::string> rendered;
  std::optional<std::int64_t> rendered_bytes;
  std::optional<std::vector<Span>> spans;

  bool operator==(const GlintraFeatureTokens& other) const;
  static GlintraFeatureTokens fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  Platform::Json::Value toJson() const;
};

struct GlintraFeatureReady {
  struct Taps {
    std::vector<std::int64_t> completed_blocks;
    std::vector<std::int64_t> zero_based_layers;
    bool operator==(const Taps&) const = default;
    static Taps fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Geometry {
    std::string model;
    std::int64_t layers = 0;
    std::int64_t hidden = 0;
    std::int64_t inter = 0;
    std::int64_t q_heads = 0;
    std::int64_t kv_heads = 0;
    std::int64_t head_dim = 0;
    std::int64_t vocab = 0;
    bool operator==(const Geometry& other) const;
    static Geometry fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Tokenizer {
    std::int64_t bos_id = 0;
    std::int64_t eos_id = 0;
    std::int64_t vocab = 0;
    std::int64_t added_tokens = 0;
    bool operator==(const Tokenizer&) const = default;
    static Tokenizer fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };

  std::string event;
  std::string protocol;
  std::string mode;
  std::string lane;
  std::optional<Taps> taps;
  std::optional<Geometry> geometry;
  std::optional<std::int64_t> ctx;
  std::optional<std::int64_t> block_rows;
  std::optional<std::string> projection;
  Tokenizer tokenizer;
  std::vector<GlintraFeatureFraming> framings;
  GlintraFeatureIdentity identity;
  std::map<std::string, std::string> kernels;
  std::map<std::string, std::string> build_inputs;

  static GlintraFeatureReady fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
};

// Canonically equivalent texts are equal.
bool equalText(const std::string& a, const std::string& b);
bool equalTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace LumoraInference
