#pragma once
// How callers describe a producer process, a text input and a feature request, and the JSON
// request line written to the producer. The constructors refuse, before any process is
// touched, every value the producer's API cannot honour.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

enum class GlintraFeatureFraming { rawVerbatim, rawBOS, producerChat, tokenIDs };
LUMORA_RAW_ENUM(GlintraFeatureFraming, {GlintraFeatureFraming::rawVerbatim, "raw_verbatim"},
                {GlintraFeatureFraming::rawBOS, "raw_bos"}, {GlintraFeatureFraming::producerChat, "producer_chat"},
                {GlintraFeatureFraming::tokenIDs, "token_ids"})

enum class GlintraFeatureNormalization { none, nfc };
LUMORA_RAW_ENUM(GlintraFeatureNormalization, {GlintraFeatureNormalization::none, "none"},
                {GlintraFeatureNormalization::nfc, "nfc"})

enum class GlintraFeatureOverflow { reject, truncate };
LUMORA_RAW_ENUM(GlintraFeatureOverflow, {GlintraFeatureOverflow::reject, "reject"},
                {GlintraFeatureOverflow::truncate, "truncate"})

// How a producer process is started; a running producer serves exactly one configuration.
struct GlintraFeatureConfiguration {
  std::vector<std::int64_t> completedBlocks;
  std::optional<std::string> lane;
  std::int64_t contextRows = 0;
  std::int64_t blockRows = 0;
  bool tokenizerOnly = false;
  std::optional<std::filesystem::path> producerRoot;

  // Throws `invalid` "Producer process taps/lane/context/block-row configuration differs".
  GlintraFeatureConfiguration(std::vector<std::int64_t> completedBlocks, std::optional<std::string> lane,
                              std::int64_t contextRows, std::int64_t blockRows, bool tokenizerOnly,
                              std::optional<std::filesystem::path> producerRoot);
  bool operator==(const GlintraFeatureConfiguration&) const = default;
};

struct GlintraFeatureText {
  GlintraFeatureFraming framing = GlintraFeatureFraming::rawVerbatim;
  std::optional<GlintraFeatureNormalization> normalization;
  std::optional<std::string> text;
  std::optional<std::string> system;
  std::optional<std::vector<std::int64_t>> tokenIDs;

  // A framed text; throws `invalid` "Text framing/system or NUL input differs from the producer API".
  GlintraFeatureText(GlintraFeatureFraming framing, std::optional<GlintraFeatureNormalization> normalization,
                     std::string text, std::optional<std::string> system = std::nullopt);
  // Token ids given directly; throws `invalid` "Feature token IDs must be UInt32 values".
  static GlintraFeatureText tokenIDList(std::vector<std::int64_t> tokenIDs);
  bool operator==(const GlintraFeatureText&) const = default;

 private:
  GlintraFeatureText() = default;
};

struct GlintraFeatureRequest {
  GlintraFeatureText input;
  std::vector<std::int64_t> completedBlocks;
  bool finalNorm = false;
  std::optional<std::int64_t> physicalRows;
  std::optional<std::int64_t> padID;
  std::optional<GlintraFeatureOverflow> overflow;

  // Throws `invalid` "Features require explicit taps and complete physical-row/pad/overflow policy".
  GlintraFeatureRequest(GlintraFeatureText input, std::vector<std::int64_t> completedBlocks, bool finalNorm,
                        std::optional<std::int64_t> physicalRows = std::nullopt,
                        std::optional<std::int64_t> padID = std::nullopt,
                        std::optional<GlintraFeatureOverflow> overflow = std::nullopt);
  bool operator==(const GlintraFeatureRequest&) const = default;
};

// One request line; absent fields are left out, never written as null.
struct GlintraFeatureWireRequest {
  std::string id;
  std::string op;  // "tokenize", "features" or "cancel"
  std::optional<GlintraFeatureFraming> framing;
  std::optional<std::string> text;
  std::optional<GlintraFeatureNormalization> normalization;
  std::optional<std::string> system;
  std::optional<std::vector<std::int64_t>> tokenIDs;
  std::optional<std::vector<std::int64_t>> taps;
  std::optional<bool> finalNorm;
  std::optional<std::int64_t> physicalRows;
  std::optional<std::int64_t> padID;
  std::optional<GlintraFeatureOverflow> overflow;
  std::optional<std::string> out;
  std::optional<std::string> lane;

  // The input's five keys, each when set.
  void setInput(const GlintraFeatureText& input);
  Platform::Json::Value toJson() const;
  // The compact line without its newline.
  std::string line() const;
};

}  // namespace LumoraInference
