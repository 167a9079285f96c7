#pragma once
// The producer's reply lines after its greeting: the envelope every line is read through, the
// result of a "features" request and the acknowledgement of a cancelled one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraFeatureReady.h"

namespace LumoraInference {

struct GlintraFeatureEvent {
  std::optional<std::string> id;
  std::string event;
  std::optional<std::string> error;
  std::optional<GlintraFeatureTokens> tokens;
  static GlintraFeatureEvent fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
};

struct GlintraFeatureCancelled {
  std::int64_t completed_rows = 0;
  std::optional<std::int64_t> rows;
  std::optional<std::int64_t> chunks;
  static GlintraFeatureCancelled fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
};

struct GlintraFeatureDone {
  struct Layout {
    std::string tensor;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string order;
    std::vector<std::int64_t> strides_bytes;
    std::vector<std::int64_t> concatenated;
    std::int64_t payload_bytes = 0;
    bool operator==(const Layout& o) const;
    static Layout fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Plane {
    std::int64_t index = 0;
    std::string kind;
    std::int64_t completed_blocks = 0;
    std::int64_t zero_based_layer = 0;
    std::string semantics;
    bool operator==(const Plane& o) const;
    static Plane fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Rows {
    std::int64_t physical = 0;
    std::int64_t valid = 0;
    std::int64_t tokens = 0;
    std::int64_t truncated_tokens = 0;
    std::int64_t pad_rows = 0;
    std::optional<std::int64_t> pad_id;
    GlintraFeatureOverflow overflow = GlintraFeatureOverflow::reject;
    std::string pad_semantics;
    std::string positions;
    std::vector<std::int64_t> input_ids;
    std::vector<std::int64_t> valid_mask;
    bool operator==(const Rows& o) const;
    static Rows fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct Prefill {
    std::string path;
    std::string projection;
    std::int64_t block_rows = 0;
    std::int64_t chunks = 0;
    double gpu_seconds = 0;
    double wall_seconds = 0;
    std::string session;
    std::int64_t ctx = 0;
    bool operator==(const Prefill& o) const;
    static Prefill fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };
  struct File {
    std::string path;
    std::uint64_t bytes = 0;
    std::string format;
    std::string mode;
    std::string durable;
    std::string verified;
    std::vector<std::string> tensors;
    bool operator==(const File& o) const;
    static File fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
    Platform::Json::Value toJson() const;
  };

  std::optional<std::string> id;
  std::optional<std::string> event;
  std::string protocol;
  Layout layout;
  std::vector<Plane> planes;
  Rows rows;
  GlintraFeatureTokens tokens;
  Prefill prefill;
  GlintraFeatureIdentity identity;
  std::optional<File> file;

  bool operator==(const GlintraFeatureDone& o) const;
  static GlintraFeatureDone fromJson(const Platform::Json::Value& v, const Platform::Json::CodingPath& p = {});
  Platform::Json::Value toJson() const;
  // Sorted keys, pretty-printed, one trailing newline.
  std::string canonicalJSONData() const;
};

}  // namespace LumoraInference
