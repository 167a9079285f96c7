#include "LumoraInference/GlintraFeatureReady.h"

#include "Platform/Foundation/Text.h"

namespace LumoraInference {

using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Json = Platform::Json::Value;
using Path = Platform::Json::CodingPath;

bool equalText(const std::string& a, const std::string& b) { return a == b || Platform::Text::equal(a, b); }

bool equalTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equalText(a[i], b[i])) return false;
  }
  return true;
}

bool GlintraFeatureIdentity::File::operator==(const File& o) const {
  return equalText(path, o.path) && equalText(resolved, o.resolved) && bytes == o.bytes;
}

GlintraFeatureIdentity::File GlintraFeatureIdentity::File::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::string>("path"), r.required<std::string>("resolved"), r.required<std::uint64_t>("bytes")};
}

Json GlintraFeatureIdentity::File::toJson() const {
  KeyedWriter w;
  w.required("path", path).required("resolved", resolved).required("bytes", bytes);
  return w.take();
}

bool GlintraFeatureIdentity::Binary::operator==(const Binary& o) const {
  return equalText(path, o.path) && equalText(source_commit, o.source_commit) &&
         source_dirty_inputs == o.source_dirty_inputs && build_inputs == o.build_inputs &&
         host_inputs_match_checkout == o.host_inputs_match_checkout &&
         equalTexts(host_inputs_differing, o.host_inputs_differing) &&
         kernels_match_build == o.kernels_match_build && equalTexts(kernels_differing, o.kernels_differing);
}

GlintraFeatureIdentity::Binary GlintraFeatureIdentity::Binary::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Binary b;
  b.path = r.required<std::string>("path");
  b.source_commit = r.required<std::string>("source_commit");
  b.source_dirty_inputs = r.required<std::int64_t>("source_dirty_inputs");
  b.build_inputs = r.required<std::int64_t>("build_inputs");
  b.host_inputs_match_checkout = r.required<bool>("host_inputs_match_checkout");
  b.host_inputs_differing = r.required<std::vector<std::string>>("host_inputs_differing");
  b.kernels_match_build = r.required<bool>("kernels_match_build");
  b.kernels_differing = r.required<std::vector<std::string>>("kernels_differing");
  return b;
}

Json GlintraFeatureIdentity::Binary::toJson() const {
  KeyedWriter w;
  w.required("path", path)
      .required("source_commit", source_commit)
      .required("source_dirty_inputs", source_dirty_inputs)
      .required("build_inputs", build_inputs)
      .required("host_inputs_match_checkout", host_inputs_match_checkout)
      .required("host_inputs_differing", host_inputs_differing)
      .required("kernels_match_build", kernels_match_build)
      .required("kernels_differing", kernels_differing);
  return w.take();
}

bool GlintraFeatureIdentity::operator==(const GlintraFeatureIdentity& o) const {
  return equalText(model_dir, o.model_dir) && equalText(lane, o.lane) && files == o.files &&
         feature_binary == o.feature_binary;
}

GlintraFeatureIdentity GlintraFeatureIdentity::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  GlintraFeatureIdentity id;
  id.model_dir = r.required<std::string>("model_dir");
  id.lane = r.required<std::string>("lane");
  id.files = r.required<std::map<std::string, File>>("files");
  id.feature_binary = r.required<Binary>("feature_binary");
  return id;
}

Json GlintraFeatureIdentity::toJson() const {
  KeyedWriter w;
  w.required("model_dir", model_dir).required("lane", lane).required("files", files).required("feature_binary",
                                                                                              feature_binary);
  return w.take();
}

bool GlintraFeatureTokens::operator==(const GlintraFeatureTokens& o) const {
  const bool renderedEqual = rendered.has_value() == o.rendered.has_value() &&
                             (!rendered || equalText(*rendered, *o.rendered));
  return framing == o.framing && count == o.count && ids == o.ids && added_token_indices == o.added_token_indices &&
         bos_prepended == o.bos_prepended && normalization == o.normalization &&
         normalization_changed == o.normalization_changed && text_bytes == o.text_bytes && renderedEqual &&
         rendered_bytes == o.rendered_bytes && spans == o.spans;
}

GlintraFeatureTokens GlintraFeatureTokens::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  GlintraFeatureTokens t;
  t.framing = r.required<GlintraFeatureFraming>("framing");
  t.count = r.required<std::int64_t>("count");
  t.ids = r.required<std::vector<std::int64_t>>("ids");
  t.added_token_indices = r.required<std::vector<std::int64_t>>("added_token_indices");
  t.bos_prepended = r.required<bool>("bos_prepended");
  t.normalization = r.optional<GlintraFeatureNormalization>("normalization");
  t.normalization_changed = r.optional<bool>("normalization_changed");
  t.text_bytes = r.optional<std::int64_t>("text_bytes");
  t.rendered = r.optional<std::string>("rendered");
  t.rendered_bytes = r.optional<std::int64_t>("rendered_bytes");
  if (r.has("spans")) {
    const Json& array = *r.find("spans");
    const Path path = r.pathOf("spans");
    if (!array.is_array()) Platform::Json::throwTypeMismatch(path, "an array", array);
    std::vector<Span> spans;
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (array[i].is_null()) {
        spans.emplace_back(std::nullopt);
      } else {
        spans.emplace_back(Platform::Json::decode<std::vector<std::int64_t>>(array[i], Platform::Json::indexPath(path, i)));
      }
    }
    t.spans = std::move(spans);
  }
  return t;
}

Json GlintraFeatureTokens::toJson() const {
  KeyedWriter w;
  w.required("framing", framing)
      .required("count", count)
      .required("ids", ids)
      .required("added_token_indices", added_token_indices)
      .required("bos_prepended", bos_prepended)
      .optional("normalization", normalization)
      .optional("normalization_changed", normalization_changed)
      .optional("text_bytes", text_bytes)
      .optional("rendered", rendered)
      .optional("rendered_bytes", rendered_bytes);
  if (spans) {
    Json array = Json::array();
    for (const auto& span : *spans) array.push_back(span ? Platform::Json::encode(*span) : Json(nullptr));
    w.raw("spans", std::move(array));
  }
  return w.take();
}

GlintraFeatureReady::Taps GlintraFeatureReady::Taps::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::vector<std::int64_t>>("completed_blocks"),
          r.required<std::vector<std::int64_t>>("zero_based_layers")};
}

Json GlintraFeatureReady::Taps::toJson() const {
  KeyedWriter w;
  w.required("completed_blocks", completed_blocks).required("zero_based_layers", zero_based_layers);
  return w.take();
}

bool GlintraFeatureReady::Geometry::operator==(const Geometry& o) const {
  return equalText(model, o.model) && layers == o.layers && hidden == o.hidden && inter == o.inter &&
         q_heads == o.q_heads && kv_heads == o.kv_heads && head_dim == o.head_dim && vocab == o.vocab;
}

GlintraFeatureReady::Geometry GlintraFeatureReady::Geometry::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Geometry g;
  g.model = r.required<std::string>("model");
  g.layers = r.required<std::int64_t>("layers");
  g.hidden = r.required<std::int64_t>("hidden");
  g.inter = r.required<std::int64_t>("inter");
  g.q_heads = r.required<std::int64_t>("q_heads");
  g.kv_heads = r.required<std::int64_t>("kv_heads");
  g.head_dim = r.required<std::int64_t>("head_dim");
  g.vocab = r.required<std::int64_t>("vocab");
  return g;
}

Json GlintraFeatureReady::Geometry::toJson() const {
  KeyedWriter w;
  w.required("model", model)
      .required("layers", layers)
      .required("hidden", hidden)
      .required("inter", inter)
      .required("q_heads", q_heads)
      .required("kv_heads", kv_heads)
      .required("head_dim", head_dim)
      .required("vocab", vocab);
  return w.take();
}

GlintraFeatureReady::Tokenizer GlintraFeatureReady::Tokenizer::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::int64_t>("bos_id"), r.required<std::int64_t>("eos_id"), r.required<std::int64_t>("vocab"),
          r.required<std::int64_t>("added_tokens")};
}

Json GlintraFeatureReady::Tokenizer::toJson() const {
  KeyedWriter w;
  w.required("bos_id", bos_id).required("eos_id", eos_id).required("vocab", vocab).required("added_tokens",
                                                                                            added_tokens);
  return w.take();
}

GlintraFeatureReady GlintraFeatureReady::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  GlintraFeatureReady g;
  g.event = r.required<std::string>("event");
  g.protocol = r.required<std::string>("protocol");
  g.mode = r.required<std::string>("mode");
  g.lane = r.required<std::string>("lane");
  g.taps = r.optional<Taps>("taps");
  g.geometry = r.optional<Geometry>("geometry");
  g.ctx = r.optional<std::int64_t>("ctx");
  g.block_rows = r.optional<std::int64_t>("block_rows");
  g.projection = r.optional<std::string>("projection");
  g.tokenizer = r.required<Tokenizer>("tokenizer");
  g.framings = r.required<std::vector<GlintraFeatureFraming>>("framings");
  g.identity = r.required<GlintraFeatureIdentity>("identity");
  g.kernels = r.required<std::map<std::string, std::string>>("kernels");
  g.build_inputs = r.required<std::map<std::string, std::string>>("build_inputs");
  return g;
}

}  // namespace LumoraInference
