#include <gtest/gtest.h>

#include <functional>

#include "LumoraInference/GlintraFeatureChecks.h"
#include "LumoraInference/GlintraFeatureDone.h"
#include "LumoraInference/GlintraFeatureSession.h"
#include "Support/ErrorPrinting.h"

namespace LumoraInference {
namespace {

using Json = Platform::Json::Value;

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

Json identityJson() {
  return Json::parse(R"({"model_dir":"/m","lane":"bf16","files":{"MANIFEST.json":{"path":"/m/MANIFEST.json",
    "resolved":"/r/MANIFEST.json","bytes":10},"target":{"path":"/m/text.bin","resolved":"/r/text.bin",
    "bytes":5000000000}},"feature_binary":{"path":"/r/gl11","source_commit":"c","source_dirty_inputs":0,
    "build_inputs":1,"host_inputs_match_checkout":true,"host_inputs_differing":[],"kernels_match_build":true,
    "kernels_differing":[]}})");
}

Json greetingJson() {
  Json g = Json::parse(R"({"event":"ready","protocol":"glintra.feature.v1","mode":"tokenizer_only","lane":"bf16",
    "tokenizer":{"bos_id":1,"eos_id":2,"vocab":9,"added_tokens":0},"framings":["raw_verbatim"],
    "kernels":{},"build_inputs":{"a":"b"},"unknown":true})");
  g["identity"] = identityJson();
  return g;
}

TEST(GlintraFeatureRecords, GreetingDecoding) {
  const auto g = GlintraFeatureReady::fromJson(greetingJson());
  EXPECT_FALSE(g.taps || g.geometry || g.ctx || g.block_rows || g.projection);
  EXPECT_TRUE(g.kernels.empty());
  EXPECT_EQ(g.identity.files.at("target").bytes, 5000000000u);
  Json nulls = greetingJson();
  for (const char* key : {"taps", "geometry", "ctx", "block_rows", "projection"}) nulls[key] = nullptr;
  EXPECT_FALSE(GlintraFeatureReady::fromJson(nulls).geometry);
  Json framing = greetingJson();
  framing["framings"] = {"raw_verbatim", "raw_words"};
  EXPECT_THROW(GlintraFeatureReady::fromJson(framing), Platform::Json::DecodingError);
  Json noKernels = greetingJson();
  noKernels.erase("kernels");
  EXPECT_THROW(GlintraFeatureReady::fromJson(noKernels), Platform::Json::DecodingError);
  Json negative = greetingJson();
  negative["identity"]["files"]["target"]["bytes"] = -1;
  EXPECT_THROW(GlintraFeatureReady::fromJson(negative), Platform::Json::DecodingError);

  // Map order carries no meaning; a differing size does.
  Json reordered = identityJson();
  Json files = Json::object();
  files["target"] = reordered["files"]["target"];
  files["MANIFEST.json"] = reordered["files"]["MANIFEST.json"];
  reordered["files"] = files;
  EXPECT_EQ(GlintraFeatureIdentity::fromJson(reordered), GlintraFeatureIdentity::fromJson(identityJson()));
  reordered["files"]["target"]["bytes"] = 1;
  EXPECT_FALSE(GlintraFeatureIdentity::fromJson(reordered) == GlintraFeatureIdentity::fromJson(identityJson()));
}

TEST(GlintraFeatureRecords, TokensAndRepliesRoundTrip) {
  const Json tokensJson = Json::parse(R"({"framing":"raw_bos","count":3,"ids":[1,5,6],"added_token_indices":[],
    "bos_prepended":true,"rendered":"abcdefghi","spans":[null,[0,5],[5,9]]})");
  const auto tokens = GlintraFeatureTokens::fromJson(tokensJson);
  EXPECT_FALSE(tokens.spans->at(0));
  const Json encoded = tokens.toJson();
  EXPECT_TRUE(encoded["spans"][0].is_null());
  EXPECT_FALSE(encoded.contains("normalization"));
  EXPECT_EQ(GlintraFeatureTokens::fromJson(encoded), tokens);

  const auto error = GlintraFeatureEvent::fromJson(Json::parse(R"({"id":"x","event":"error","error":"no"})"));
  EXPECT_FALSE(error.tokens);
  const std::string bare = R"({"event":"done"})";
  EXPECT_NO_THROW(GlintraFeatureEvent::fromJson(Json::parse(bare)));
  EXPECT_THROW(GlintraFeatureDone::fromJson(Json::parse(bare)), Platform::Json::DecodingError);
  const auto cancelled = GlintraFeatureCancelled::fromJson(Json::parse(R"({"id":"x","event":"cancelled","completed_rows":0})"));
  EXPECT_FALSE(cancelled.rows || cancelled.chunks);

  Json done = Json::parse(R"({"protocol":"glintra.feature.v1","layout":{"tensor":"features","dtype":"BF16",
    "shape":[1,1,2],"order":"o","strides_bytes":[4,4,2],"concatenated":[1,2],"payload_bytes":4},"planes":[],
    "rows":{"physical":1,"valid":1,"tokens":1,"truncated_tokens":0,"pad_rows":0,"pad_id":null,"overflow":"reject",
    "pad_semantics":"p","positions":"q","input_ids":[4],"valid_mask":[1]},
    "prefill":{"path":"p","projection":"x","block_rows":32,"chunks":1,"gpu_seconds":0.5,"wall_seconds":1,
    "session":"s","ctx":64}})");
  done["tokens"] = tokensJson;
  done["identity"] = identityJson();
  const auto stored = GlintraFeatureDone::fromJson(done);
  EXPECT_FALSE(stored.id || stored.event || stored.file || stored.rows.pad_id);
  EXPECT_EQ(GlintraFeatureDone::fromJson(Platform::Json::parse(stored.canonicalJSONData())), stored);
  auto faster = stored;
  faster.prefill.gpu_seconds = 0.25;
  EXPECT_FALSE(faster == stored);
  done["rows"]["overflow"] = "wrap";
  EXPECT_THROW(GlintraFeatureDone::fromJson(done), Platform::Json::DecodingError);

  EXPECT_EQ(failure([] { decodeFeatureReply(R"({"id":"b","event":"done"})", "a"); }),
            "Feature responseID differs; original stdout retained");
  EXPECT_EQ(failure([] { decodeFeatureReply(R"({"id":"a","event":"error","error":"too long"})", "a"); }), "too long");
  EXPECT_EQ(failure([] { decodeFeatureReply(R"({"id":"a","event":"error"})", "a"); }),
            "Producer error lacks original reason");
  EXPECT_EQ(failure([] { decodeFeatureReply(R"({"id":"a","event":"fatal","error":"gpu lost"})", "a"); }),
            "gpu lost; raw stdout/stderr and failed producer files retained");
  EXPECT_EQ(failure([] { decodeFeatureReply(R"({"id":"a","event":"fatal","error":""})", "a"); }),
            "Producer fatal lacks original reason");
}

TEST(GlintraFeatureRequests, ConstructorsRefuseWhatTheProducerCannotHonour) {
  const std::string configuration = "Producer process taps/lane/context/block-row configuration differs";
  struct Config {
    std::vector<std::int64_t> blocks;
    std::optional<std::string> lane;
    std::int64_t context, block;
    std::optional<std::filesystem::path> root;
    bool accepted;
  };
  for (const Config& c : std::vector<Config>{{{9}, "q8", 131072, 32, std::nullopt, true},
                                             {{9}, std::nullopt, 64, 48, std::nullopt, false},
                                             {{9}, std::nullopt, 31, 32, std::nullopt, false},
                                             {{9}, std::nullopt, 131073, 32, std::nullopt, false},
                                             {{}, std::nullopt, 64, 32, std::nullopt, false},
                                             {{0}, std::nullopt, 64, 32, std::nullopt, false},
                                             {{9}, "fp16", 64, 32, std::nullopt, false},
                                             {{9}, "bf16", 64, 32, "relative/root", false},
                                             {{9}, "bf16", 64, 32, "/a/../b", false},
                                             {{9}, "bf16", 64, 32, "/a/b", true}}) {
    const auto make = [&] { GlintraFeatureConfiguration(c.blocks, c.lane, c.context, c.block, false, c.root); };
    if (c.accepted) {
      EXPECT_NO_THROW(make());
    } else {
      EXPECT_EQ(failure(make), configuration);
    }
  }
  EXPECT_FALSE(GlintraFeatureConfiguration({9}, "bf16", 64, 32, false, std::nullopt) ==
               GlintraFeatureConfiguration({9}, "bf16", 64, 32, false, std::filesystem::path("/a")));

  using F = GlintraFeatureFraming;
  const std::string text = "Text framing/system or NUL input differs from the producer API";
  EXPECT_EQ(failure([] { GlintraFeatureText(F::rawBOS, std::nullopt, "x", "sys"); }), text);
  EXPECT_EQ(failure([] { GlintraFeatureText(F::rawVerbatim, std::nullopt, std::string("a\0b", 3)); }), text);
  EXPECT_NO_THROW(GlintraFeatureText(F::producerChat, GlintraFeatureNormalization::nfc, "", "sys"));
  EXPECT_EQ(failure([] { GlintraFeatureText::tokenIDList({4294967296LL}); }), "Feature token IDs must be UInt32 values");
  EXPECT_EQ(failure([] { GlintraFeatureText::tokenIDList({-1}); }), "Feature token IDs must be UInt32 values");
  EXPECT_NO_THROW(GlintraFeatureText::tokenIDList({4294967295LL}));

  const std::string policy = "Features require explicit taps and complete physical-row/pad/overflow policy";
  const GlintraFeatureText input(F::rawVerbatim, std::nullopt, "x");
  EXPECT_EQ(failure([&] { GlintraFeatureRequest(input, {9}, false, 512, std::nullopt, GlintraFeatureOverflow::reject); }),
            policy);
  EXPECT_EQ(failure([&] { GlintraFeatureRequest(input, {9}, false, std::nullopt, std::nullopt,
                                                GlintraFeatureOverflow::truncate); }),
            policy);
  EXPECT_EQ(failure([&] { GlintraFeatureRequest(input, {}, true); }), policy);
  EXPECT_NO_THROW(GlintraFeatureRequest(input, {9}, false));

  GlintraFeatureWireRequest wire;
  wire.id = "id";
  wire.op = "tokenize";
  wire.setInput(input);
  EXPECT_EQ(wire.line(), R"({"id":"id","op":"tokenize","framing":"raw_verbatim","text":"x"})");
}

TEST(GlintraFeatureChecks, TokenRecordsMustBindTheirInput) {
  using F = GlintraFeatureFraming;
  const GlintraFeatureText input(F::rawVerbatim, GlintraFeatureNormalization::none, "abcde");
  GlintraFeatureTokens good;
  good.framing = F::rawVerbatim;
  good.count = 2;
  good.ids = {5, 6};
  good.normalization = GlintraFeatureNormalization::none;
  good.normalization_changed = false;
  good.text_bytes = 5;
  good.rendered = "abcde";
  good.rendered_bytes = 5;
  good.spans = std::vector<GlintraFeatureTokens::Span>{std::vector<std::int64_t>{0, 3}, std::vector<std::int64_t>{3, 5}};
  const auto check = [&](const GlintraFeatureText& in, const GlintraFeatureTokens& t) {
    return failure([&] { requireProducerTokens(in, 10, 1, in.text ? std::optional<std::string>(*in.text) : std::nullopt, t); });
  };
  EXPECT_EQ(check(input, good), "<no error>");
  struct Case {
    const char* what;
    std::function<void(GlintraFeatureTokens&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gap", [](auto& t) { (*t.spans)[1] = std::vector<std::int64_t>{4, 5}; }, "Producer token spans do not tile rendered UTF8 bytes"},
      {"empty span", [](auto& t) {
         t.spans = std::vector<GlintraFeatureTokens::Span>{std::vector<std::int64_t>{0, 3}, std::vector<std::int64_t>{3, 3},
                                                           std::vector<std::int64_t>{3, 5}};
         t.count = 3;
         t.ids = {5, 6, 7};
       }, "Producer token spans do not tile rendered UTF8 bytes"},
      {"short", [](auto& t) {
         t.spans = std::vector<GlintraFeatureTokens::Span>{std::vector<std::int64_t>{0, 3}};
         t.count = 1;
         t.ids = {5};
       }, "Producer token spans leave uncovered UTF8"},
      {"null span", [](auto& t) { (*t.spans)[1] = std::nullopt; }, "Unexpected empty token span"},
      {"bos", [](auto& t) { t.bos_prepended = true; }, "Producer tokenizer text/framing/span binding differs"},
      {"repeated added", [](auto& t) { t.added_token_indices = {1, 1}; }, "Actual producer token identities are invalid"},
      {"vocabulary", [](auto& t) { t.ids[1] = 10; }, "Actual producer token identities are invalid"},
      {"changed flag", [](auto& t) { t.normalization_changed = true; }, "Native raw input normalization/rendering differs"},
  };
  for (const auto& c : cases) {
    auto t = good;
    c.change(t);
    EXPECT_EQ(check(input, t), c.message) << c.what;
  }
  // An empty raw_bos text is one BOS token with a null span.
  const GlintraFeatureText empty(F::rawBOS, GlintraFeatureNormalization::nfc, "");
  GlintraFeatureTokens bosOnly;
  bosOnly.framing = F::rawBOS;
  bosOnly.count = 1;
  bosOnly.ids = {1};
  bosOnly.bos_prepended = true;
  bosOnly.normalization = GlintraFeatureNormalization::nfc;
  bosOnly.normalization_changed = false;
  bosOnly.text_bytes = 0;
  bosOnly.rendered = "";
  bosOnly.rendered_bytes = 0;
  bosOnly.spans = std::vector<GlintraFeatureTokens::Span>{std::nullopt};
  EXPECT_EQ(check(empty, bosOnly), "<no error>");
  // NFC changes "e" + combining acute: the record must say so.
  const GlintraFeatureText composed(F::rawVerbatim, GlintraFeatureNormalization::nfc, "e\xCC\x81");
  GlintraFeatureTokens nfc = good;
  nfc.count = 1;
  nfc.ids = {5};
  nfc.normalization = GlintraFeatureNormalization::nfc;
  nfc.text_bytes = 3;
  nfc.rendered = "\xC3\xA9";
  nfc.rendered_bytes = 2;
  nfc.spans = std::vector<GlintraFeatureTokens::Span>{std::vector<std::int64_t>{0, 2}};
  EXPECT_EQ(failure([&] { requireProducerTokens(composed, 10, 1, std::string("\xC3\xA9"), nfc); }),
            "Native raw input normalization/rendering differs");
  nfc.normalization_changed = true;
  EXPECT_EQ(failure([&] { requireProducerTokens(composed, 10, 1, std::string("\xC3\xA9"), nfc); }), "<no error>");

  const auto ids = GlintraFeatureText::tokenIDList({3, 4});
  GlintraFeatureTokens echoed;
  echoed.framing = F::tokenIDs;
  echoed.count = 2;
  echoed.ids = {3, 4};
  echoed.bos_prepended = true;
  EXPECT_EQ(failure([&] { requireProducerTokens(ids, 10, 1, std::nullopt, echoed); }), "Token-ID framing changed its input");
}

TEST(GlintraFeatureChecks, PayloadsAndShapes) {
  std::vector<std::uint8_t> payload(4096, 0);
  EXPECT_NO_THROW(requireFiniteFeaturePayload(payload, 4096));
  payload[10] = 0x80;
  payload[11] = 0x7F;
  EXPECT_EQ(failure([&] { requireFiniteFeaturePayload(payload, 4096); }), "Completed native feature is nonfinite at element5");
  EXPECT_EQ(failure([&] { requireFiniteFeaturePayload(std::span(payload).first(4094).subspan(0), 4096); }),
            "Completed native feature is nonfinite at element5");
  payload[11] = 0;
  EXPECT_EQ(failure([&] { requireFiniteFeaturePayload(std::span(payload).first(4094), 4096); }),
            "Actual feature payload size differs");
  EXPECT_EQ(featureElementCount({}), 1);
  EXPECT_EQ(featureElementCount({3, 4}), 12);
  EXPECT_EQ(failure([] { featureElementCount({0}); }), "Native feature shape exceeds representable storage");
  EXPECT_EQ(failure([] { featureElementCount({1LL << 40, 1LL << 40}); }), "Native feature shape exceeds representable storage");
  EXPECT_EQ(widenInt32Values(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}),
            (std::vector<std::int64_t>{-1, 7}));
}

}  // namespace
}  // namespace LumoraInference
