#include "LumoraInference/GlintraFeatureDone.h"

#include "LumoraInference/GlintraImageHeadFiles.h"

namespace LumoraInference {

using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Json = Platform::Json::Value;
using Path = Platform::Json::CodingPath;

namespace {

bool equalOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || equalText(*a, *b));
}

}  // namespace

GlintraFeatureEvent GlintraFeatureEvent::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.optional<std::string>("id"), r.required<std::string>("event"), r.optional<std::string>("error"),
          r.optional<GlintraFeatureTokens>("tokens")};
}

GlintraFeatureCancelled GlintraFeatureCancelled::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::int64_t>("completed_rows"), r.optional<std::int64_t>("rows"),
          r.optional<std::int64_t>("chunks")};
}

bool GlintraFeatureDone::Layout::operator==(const Layout& o) const {
  return equalText(tensor, o.tensor) && equalText(dtype, o.dtype) && shape == o.shape && equalText(order, o.order) &&
         strides_bytes == o.strides_bytes && concatenated == o.concatenated && payload_bytes == o.payload_bytes;
}

GlintraFeatureDone::Layout GlintraFeatureDone::Layout::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Layout l;
  l.tensor = r.required<std::string>("tensor");
  l.dtype = r.required<std::string>("dtype");
  l.shape = r.required<std::vector<std::int64_t>>("shape");
  l.order = r.required<std::string>("order");
  l.strides_bytes = r.required<std::vector<std::int64_t>>("strides_bytes");
  l.concatenated = r.required<std::vector<std::int64_t>>("concatenated");
  l.payload_bytes = r.required<std::int64_t>("payload_bytes");
  return l;
}

Json GlintraFeatureDone::Layout::toJson() const {
  KeyedWriter w;
  w.required("tensor", tensor)
      .required("dtype", dtype)
      .required("shape", shape)
      .required("order", order)
      .required("strides_bytes", strides_bytes)
      .required("concatenated", concatenated)
      .required("payload_bytes", payload_bytes);
  return w.take();
}

bool GlintraFeatureDone::Plane::operator==(const Plane& o) const {
  return index == o.index && equalText(kind, o.kind) && completed_blocks == o.completed_blocks &&
         zero_based_layer == o.zero_based_layer && equalText(semantics, o.semantics);
}

GlintraFeatureDone::Plane GlintraFeatureDone::Plane::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::int64_t>("index"), r.required<std::string>("kind"),
          r.required<std::int64_t>("completed_blocks"), r.required<std::int64_t>("zero_based_layer"),
          r.required<std::string>("semantics")};
}

Json GlintraFeatureDone::Plane::toJson() const {
  KeyedWriter w;
  w.required("index", index)
      .required("kind", kind)
      .required("completed_blocks", completed_blocks)
      .required("zero_based_layer", zero_based_layer)
      .required("semantics", semantics);
  return w.take();
}

bool GlintraFeatureDone::Rows::operator==(const Rows& o) const {
  return physical == o.physical && valid == o.valid && tokens == o.tokens && truncated_tokens == o.truncated_tokens &&
         pad_rows == o.pad_rows && pad_id == o.pad_id && overflow == o.overflow &&
         equalText(pad_semantics, o.pad_semantics) && equalText(positions, o.positions) &&
         input_ids == o.input_ids && valid_mask == o.valid_mask;
}

GlintraFeatureDone::Rows GlintraFeatureDone::Rows::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Rows rows;
  rows.physical = r.required<std::int64_t>("physical");
  rows.valid = r.required<std::int64_t>("valid");
  rows.tokens = r.required<std::int64_t>("tokens");
  rows.truncated_tokens = r.required<std::int64_t>("truncated_tokens");
  rows.pad_rows = r.required<std::int64_t>("pad_rows");
  rows.pad_id = r.optional<std::int64_t>("pad_id");
  rows.overflow = r.required<GlintraFeatureOverflow>("overflow");
  rows.pad_semantics = r.required<std::string>("pad_semantics");
  rows.positions = r.required<std::string>("positions");
  rows.input_ids = r.required<std::vector<std::int64_t>>("input_ids");
  rows.valid_mask = r.required<std::vector<std::int64_t>>("valid_mask");
  return rows;
}

Json GlintraFeatureDone::Rows::toJson() const {
  KeyedWriter w;
  w.required("physical", physical)
      .required("valid", valid)
      .required("tokens", tokens)
      .required("truncated_tokens", truncated_tokens)
      .required("pad_rows", pad_rows)
      .optional("pad_id", pad_id)
      .required("overflow", overflow)
      .required("pad_semantics", pad_semantics)
      .required("positions", positions)
      .required("input_ids", input_ids)
      .required("valid_mask", valid_mask);
  return w.take();
}

bool GlintraFeatureDone::Prefill::operator==(const Prefill& o) const {
  return equalText(path, o.path) && equalText(projection, o.projection) && block_rows == o.block_rows &&
         chunks == o.chunks && gpu_seconds == o.gpu_seconds && wall_seconds == o.wall_seconds &&
         equalText(session, o.session) && ctx == o.ctx;
}

GlintraFeatureDone::Prefill GlintraFeatureDone::Prefill::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Prefill f;
  f.path = r.required<std::string>("path");
  f.projection = r.required<std::string>("projection");
  f.block_rows = r.required<std::int64_t>("block_rows");
  f.chunks = r.required<std::int64_t>("chunks");
  f.gpu_seconds = r.required<double>("gpu_seconds");
  f.wall_seconds = r.required<double>("wall_seconds");
  f.session = r.required<std::string>("session");
  f.ctx = r.required<std::int64_t>("ctx");
  return f;
}

Json GlintraFeatureDone::Prefill::toJson() const {
  KeyedWriter w;
  w.required("path", path)
      .required("projection", projection)
      .required("block_rows", block_rows)
      .required("chunks", chunks)
      .required("gpu_seconds", gpu_seconds)
      .required("wall_seconds", wall_seconds)
      .required("session", session)
      .required("ctx", ctx);
  return w.take();
}

bool GlintraFeatureDone::File::operator==(const File& o) const {
  return equalText(path, o.path) && bytes == o.bytes && equalText(format, o.format) && equalText(mode, o.mode) &&
         equalText(durable, o.durable) && equalText(verified, o.verified) && equalTexts(tensors, o.tensors);
}

GlintraFeatureDone::File GlintraFeatureDone::File::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  File f;
  f.path = r.required<std::string>("path");
  f.bytes = r.required<std::uint64_t>("bytes");
  f.format = r.required<std::string>("format");
  f.mode = r.required<std::string>("mode");
  f.durable = r.required<std::string>("durable");
  f.verified = r.required<std::string>("verified");
  f.tensors = r.required<std::vector<std::string>>("tensors");
  return f;
}

Json GlintraFeatureDone::File::toJson() const {
  KeyedWriter w;
  w.required("path", path)
      .required("bytes", bytes)
      .required("format", format)
      .required("mode", mode)
      .required("durable", durable)
      .required("verified", verified)
      .required("tensors", tensors);
  return w.take();
}

bool GlintraFeatureDone::operator==(const GlintraFeatureDone& o) const {
  return equalOptionalText(id, o.id) && equalOptionalText(event, o.event) && equalText(protocol, o.protocol) &&
         layout == o.layout && planes == o.planes && rows == o.rows && tokens == o.tokens && prefill == o.prefill &&
         identity == o.identity && file == o.file;
}

GlintraFeatureDone GlintraFeatureDone::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  GlintraFeatureDone d;
  d.id = r.optional<std::string>("id");
  d.event = r.optional<std::string>("event");
  d.protocol = r.required<std::string>("protocol");
  d.layout = r.required<Layout>("layout");
  d.planes = r.required<std::vector<Plane>>("planes");
  d.rows = r.required<Rows>("rows");
  d.tokens = r.required<GlintraFeatureTokens>("tokens");
  d.prefill = r.required<Prefill>("prefill");
  d.identity = r.required<GlintraFeatureIdentity>("identity");
  d.file = r.optional<File>("file");
  return d;
}

Json GlintraFeatureDone::toJson() const {
  KeyedWriter w;
  w.optional("id", id)
      .optional("event", event)
      .required("protocol", protocol)
      .required("layout", layout)
      .required("planes", planes)
      .required("rows", rows)
      .required("tokens", tokens)
      .required("prefill", prefill)
      .required("identity", identity)
      .optional("file", file);
  return w.take();
}

std::string GlintraFeatureDone::canonicalJSONData() const { return LumoraInference::canonicalJSONData(toJson()); }

}  // namespace LumoraInference
