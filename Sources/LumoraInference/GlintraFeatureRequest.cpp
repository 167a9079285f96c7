#include "LumoraInference/GlintraFeatureRequest.h"

namespace LumoraInference {

namespace {

constexpr std::int64_t uint32Max = 4294967295LL;

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

GlintraFeatureConfiguration::GlintraFeatureConfiguration(std::vector<std::int64_t> blocks,
                                                         std::optional<std::string> laneIn, std::int64_t context,
                                                         std::int64_t block, bool tokenizer,
                                                         std::optional<std::filesystem::path> root)
    : completedBlocks(std::move(blocks)),
      lane(std::move(laneIn)),
      contextRows(context),
      blockRows(block),
      tokenizerOnly(tokenizer),
      producerRoot(std::move(root)) {
  bool ok = !completedBlocks.empty();
  for (std::int64_t b : completedBlocks) ok = ok && b >= 1 && b <= uint32Max;
  ok = ok && (!lane || *lane == "bf16" || *lane == "q8");
  ok = ok && contextRows >= 32 && contextRows <= 131072;
  ok = ok && blockRows >= 1 && blockRows <= contextRows && blockRows % 32 == 0;
  if (ok && producerRoot) {
    const std::string path = producerRoot->string();
    ok = !path.empty() && path.front() == '/' && producerRoot->lexically_normal() == *producerRoot;
  }
  if (!ok) throw GlintraFeatureError::invalid("Producer process taps/lane/context/block-row configuration differs");
}

GlintraFeatureText::GlintraFeatureText(GlintraFeatureFraming framingIn,
                                       std::optional<GlintraFeatureNormalization> normalizationIn,
                                       std::string textIn, std::optional<std::string> systemIn)
    : framing(framingIn), normalization(normalizationIn), text(std::move(textIn)), system(std::move(systemIn)) {
  const bool ok = framing != GlintraFeatureFraming::tokenIDs && !hasNul(*text) &&
                  (!system || (framing == GlintraFeatureFraming::producerChat && !hasNul(*system)));
  if (!ok) throw GlintraFeatureError::invalid("Text framing/system or NUL input differs from the producer API");
}

GlintraFeatureText GlintraFeatureText::tokenIDList(std::vector<std::int64_t> ids) {
  for (std::int64_t id : ids) {
    if (id < 0 || id > uint32Max) throw GlintraFeatureError::invalid("Feature token IDs must be UInt32 values");
  }
  GlintraFeatureText out;
  out.framing = GlintraFeatureFraming::tokenIDs;
  out.tokenIDs = std::move(ids);
  return out;
}

GlintraFeatureRequest::GlintraFeatureRequest(GlintraFeatureText inputIn, std::vector<std::int64_t> blocks,
                                             bool finalNormIn, std::optional<std::int64_t> rows,
                                             std::optional<std::int64_t> pad,
                                             std::optional<GlintraFeatureOverflow> overflowIn)
    : input(std::move(inputIn)),
      completedBlocks(std::move(blocks)),
      finalNorm(finalNormIn),
      physicalRows(rows),
      padID(pad),
      overflow(overflowIn) {
  bool ok = !completedBlocks.empty();
  for (std::int64_t b : completedBlocks) ok = ok && b >= 1;
  if (!physicalRows) ok = ok && !padID && !overflow;
  if (physicalRows) ok = ok && *physicalRows >= 1 && *physicalRows <= 131072 && padID && overflow;
  for (std::int64_t b : completedBlocks) ok = ok && b <= uint32Max;
  if (padID) ok = ok && *padID >= 0 && *padID <= uint32Max;
  if (!ok) {
    throw GlintraFeatureError::invalid("Features require explicit taps and complete physical-row/pad/overflow policy");
  }
}

void GlintraFeatureWireRequest::setInput(const GlintraFeatureText& input) {
  framing = input.framing;
  text = input.text;
  normalization = input.normalization;
  system = input.system;
  tokenIDs = input.tokenIDs;
}

Platform::Json::Value GlintraFeatureWireRequest::toJson() const {
  Platform::Json::KeyedWriter w;
  w.required("id", id)
      .required("op", op)
      .optional("framing", framing)
      .optional("text", text)
      .optional("normalization", normalization)
      .optional("system", system)
      .optional("token_ids", tokenIDs)
      .optional("taps", taps)
      .optional("final_norm", finalNorm)
      .optional("physical_rows", physicalRows)
      .optional("pad_id", padID)
      .optional("overflow", overflow)
      .optional("out", out)
      .optional("lane", lane);
  return w.take();
}

std::string GlintraFeatureWireRequest::line() const { return Platform::Json::dump(toJson()); }

}  // namespace LumoraInference
