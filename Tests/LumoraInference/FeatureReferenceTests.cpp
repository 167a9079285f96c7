#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FeatureFolderFixture.h"
#include "LumoraInference/GlintraFeatureError.h"
#include "LumoraInference/GlintraFeatureReference.h"
#include "Support/ErrorPrinting.h"

namespace LumoraInference {
namespace {

using FeatureFixtures::FeatureFolder;
namespace fs = std::filesystem;

template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

const std::string contract = "Current Glintra feature/lane contract is missing or unsupported; no serving substitute";
const std::string changed = "Producer current reference changed during feature ownership; explicit retirement required";

TEST(GlintraFeatureReference, ResolvesAndPinsTheFolder) {
  FeatureFolder folder;
  const auto reference = GlintraFeatureReference::resolve(std::nullopt, folder.root);
  EXPECT_EQ(reference.lane, "bf16");
  EXPECT_EQ(reference.targetRole, "text.bin");
  EXPECT_EQ(reference.sourceCommit, FeatureFixtures::commit);
  EXPECT_EQ(reference.resolved.at("feature_binary"), fs::canonical(LUMORA_FAKE_FEATURE_PRODUCER));
  EXPECT_FALSE(reference.resolved.contains("chat_template.jinja"));
  EXPECT_TRUE(reference.stamps.contains("link/feature_binary"));
  EXPECT_EQ(GlintraFeatureReference::resolve(std::nullopt, folder.root), reference);
  EXPECT_NO_THROW(reference.requireUnchanged());
  EXPECT_EQ(GlintraFeatureReference::resolve("q8", folder.root).targetRole, "text-q8.bin");
  EXPECT_EQ(GlintraFeatureReference::defaultRoot(), fs::path(std::getenv("HOME")) / "Models" / "glintra-current");

  // Touching a pinned file, or rewriting the manifest with only white space added, is a change.
  ::utimensat(AT_FDCWD, (folder.root / "tokenizer.json").c_str(), nullptr, 0);
  EXPECT_EQ(failure([&] { reference.requireUnchanged(); }), changed);
  const auto again = GlintraFeatureReference::resolve(std::nullopt, folder.root);
  TestSupport::writeFile(folder.root / "MANIFEST.json", folder.manifest().dump(1));
  EXPECT_EQ(failure([&] { again.requireUnchanged(); }), changed);
}

TEST(GlintraFeatureReference, ContractSealAndLinkRules) {
  struct Case {
    const char* what;
    std::function<void(FeatureFolder&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two default lanes", [](FeatureFolder& f) {
         auto c = f.card();
         c["lanes"]["q8"]["default"] = true;
         f.writeCard(c);
       }, contract},
      {"lane fp16", [](FeatureFolder& f) {
         auto c = f.card();
         c["lanes"] = {{"fp16", {{"target", "text.bin"}, {"default", true}}}};
         f.writeCard(c);
       }, contract},
      {"no lanes", [](FeatureFolder& f) {
         auto c = f.card();
         c.erase("lanes");
         f.writeCard(c);
       }, "<decoding>"},
      {"relative seal", [](FeatureFolder& f) {
         auto m = f.manifest();
         m["components"]["feature_runtime"]["seal"] = "seal/seal.json";
         f.writeManifest(m);
       }, contract},
      {"upper-case commit", [](FeatureFolder& f) {
         auto m = f.manifest();
         m["components"]["feature_runtime"]["source_commit"] = "0123456789ABCDEF0123456789abcdef01234567";
         f.writeManifest(m);
       }, contract},
      {"dirty seal", [](FeatureFolder& f) {
         auto s = nlohmann::json::parse(TestSupport::readFile(f.seal));
         s["binary"]["source_dirty_inputs"] = 1;
         TestSupport::writeFile(f.seal, s.dump());
       }, "Current feature runtime and its actual producer seal differ"},
      {"no build inputs", [](FeatureFolder& f) {
         auto s = nlohmann::json::parse(TestSupport::readFile(f.seal));
         s["build_inputs"]["count"] = 0;
         TestSupport::writeFile(f.seal, s.dump());
       }, "Current feature runtime and its actual producer seal differ"},
      {"link differs", [](FeatureFolder& f) {
         auto m = f.manifest();
         m["components"]["tokenizer.json"]["target"] = "text.bin";
         f.writeManifest(m);
       }, "Current Glintra tokenizer.json link differs from its manifest"},
      {"undeclared target", [](FeatureFolder& f) {
         auto m = f.manifest();
         m["components"]["text.bin"].erase("target");
         f.writeManifest(m);
       }, "Missing declared Glintra target target"},
      {"not executable", [](FeatureFolder& f) {
         fs::remove(f.root / "runtime" / "gl11_feature");
         TestSupport::writeFile(f.root / "runtime" / "gl11_feature", "#!/bin/sh\n");
       }, "Current feature runtime is not executable: {root}/runtime/gl11_feature"},
      {"dangling template", [](FeatureFolder& f) {
         fs::create_symlink(f.root / "missing.jinja", f.root / "chat_template.jinja");
       }, "Resolve {root}/chat_template.jinja: No such file or directory (2)"},
  };
  for (const auto& c : cases) {
    FeatureFolder folder;
    c.change(folder);
    std::string expected = c.message;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, folder.root.string());
    if (expected == "<decoding>") {
      EXPECT_THROW(GlintraFeatureReference::resolve(std::nullopt, folder.root), Platform::Json::DecodingError);
    } else {
      EXPECT_EQ(failure([&] { GlintraFeatureReference::resolve(std::nullopt, folder.root); }), expected) << c.what;
    }
  }
  FeatureFolder q8OnText;
  auto c = q8OnText.card();
  c["lanes"]["q8"]["target"] = "text.bin";
  q8OnText.writeCard(c);
  EXPECT_EQ(GlintraFeatureReference::resolve("q8", q8OnText.root).targetRole, "text.bin");
}

TEST(GlintraFeatureReference, AdmitsOnlyTheProducerItPinned) {
  FeatureFolder folder;
  const auto reference = GlintraFeatureReference::resolve("bf16", folder.root);
  GlintraFeatureIdentity identity;
  identity.model_dir = folder.root.string();
  identity.lane = "bf16";
  for (const char* name : {"MANIFEST.json", "generation.json", "tokenizer.json", "target"}) {
    const fs::path real = reference.resolved.at(name);
    identity.files[name] = {real.string(), real.string(), static_cast<std::uint64_t>(fs::file_size(real))};
  }
  identity.feature_binary = {reference.resolved.at("feature_binary").string(), FeatureFixtures::commit, 0, 3, true, {}, true, {}};
  EXPECT_NO_THROW(reference.requireAdmitted(identity, false));
  const std::string build = "Actual feature binary/closure/current identity differs from the admitted producer reference";
  struct Case {
    const char* what;
    std::function<void(GlintraFeatureIdentity&)> change;
    bool tokenizerOnly;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"host differing listed but said matching", [](auto& i) { i.feature_binary.host_inputs_differing = {"x"}; }, false, build},
      {"host mismatch without list", [](auto& i) { i.feature_binary.host_inputs_match_checkout = false; }, false, build},
      {"build inputs", [](auto& i) { i.feature_binary.build_inputs = 2; }, false, build},
      {"other folder", [](auto& i) { i.model_dir = "/elsewhere"; }, false, build},
      {"template", [](auto& i) { i.files["chat_template.jinja"] = {"/t", "/t", 1}; }, false,
       "Native feature observed an unadmitted optional template"},
      {"tokenizer bytes", [](auto& i) { i.files["tokenizer.json"].bytes += 1; }, false,
       "Native feature target/metadata/tokenizer bytes differ"},
      {"tokenizer-only with target", [](auto&) {}, true, "Tokenizer-only producer loaded a model target"},
      {"target bytes", [](auto& i) { i.files["target"].bytes = 1; }, false, "Native feature loaded a different model target"},
      {"manifest path", [](auto& i) { i.files["MANIFEST.json"].resolved = "/x"; }, false,
       "Native feature loaded a different current MANIFEST.json"},
  };
  for (const auto& c : cases) {
    auto changedIdentity = identity;
    c.change(changedIdentity);
    EXPECT_EQ(failure([&] { reference.requireAdmitted(changedIdentity, c.tokenizerOnly); }), c.message) << c.what;
  }
  auto differing = identity;
  differing.feature_binary.host_inputs_match_checkout = false;
  differing.feature_binary.host_inputs_differing = {"Makefile"};
  EXPECT_NO_THROW(reference.requireAdmitted(differing, false));
  auto tokenizerOnly = identity;
  tokenizerOnly.files.erase("target");
  EXPECT_NO_THROW(reference.requireAdmitted(tokenizerOnly, true));
}

TEST(GlintraFeatureReference, RendersChatFraming) {
  FeatureFolder folder;
  using F = GlintraFeatureFraming;
  const auto nfc = GlintraFeatureNormalization::nfc;
  const auto reference = GlintraFeatureReference::resolve(std::nullopt, folder.root);
  EXPECT_EQ(reference.renderedText(GlintraFeatureText(F::producerChat, nfc, "cat")), "<u>cat</u><a>");
  EXPECT_EQ(reference.renderedText(GlintraFeatureText(F::producerChat, nfc, "e\xCC\x81", "be brief")),
            "<s>be brief</s><u>\xC3\xA9</u><a>");
  EXPECT_EQ(reference.renderedText(GlintraFeatureText(F::rawBOS, GlintraFeatureNormalization::none, "e\xCC\x81")),
            "e\xCC\x81");
  EXPECT_FALSE(reference.renderedText(GlintraFeatureText(F::rawBOS, std::nullopt, "x")));
  EXPECT_FALSE(reference.renderedText(GlintraFeatureText::tokenIDList({1, 2})));
  auto card = folder.card();
  card["chat_framing"]["user"] = "{user}{user}";
  folder.writeCard(card);
  const auto twice = GlintraFeatureReference::resolve(std::nullopt, folder.root);
  EXPECT_EQ(failure([&] { twice.renderedText(GlintraFeatureText(F::producerChat, nfc, "cat")); }),
            "Current producer framing must hold {user} exactly once");
}

}  // namespace
}  // namespace LumoraInference
