#pragma once
// A current feature-model folder in a temporary directory whose "runtime/gl11_feature" is the
// fake producer, with a private artifact directory beside it.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "LumoraInference/GlintraFeatureRequest.h"
#include "Support/TemporaryDirectory.h"

namespace FeatureFixtures {

namespace fs = std::filesystem;

inline constexpr const char* commit = "0123456789abcdef0123456789abcdef01234567";

struct FeatureFolder {
  TestSupport::TemporaryDirectory temp{"lumora-feature"};
  fs::path root = temp.path() / "Models" / "glintra-current";
  fs::path seal = temp.path() / "seal" / "seal.json";
  fs::path artifacts = temp.path() / "artifacts";

  FeatureFolder() {
    fs::create_directories(root / "runtime");
    fs::create_directories(artifacts);
    fs::permissions(artifacts, fs::perms(0700));
    writeManifest(manifest());
    writeCard(card());
    TestSupport::writeFile(root / "text.bin", "weights");
    TestSupport::writeFile(root / "text-q8.bin", "q8 weights");
    TestSupport::writeFile(root / "tokenizer.json", "{\"model\":{}}");
    fs::create_symlink(LUMORA_FAKE_FEATURE_PRODUCER, root / "runtime" / "gl11_feature");
    TestSupport::writeFile(seal, nlohmann::json{{"schema", "glintra.feature.seal.v1"},
                                                {"implementation_commit", commit},
                                                {"binary", {{"built_from", commit}, {"source_dirty_inputs", 0}}},
                                                {"build_inputs", {{"count", 3}}}}
                                     .dump());
  }

  nlohmann::json manifest() const {
    return {{"schema", "glintra.current.v1"},
            {"components",
             {{"text.bin", {{"target", "text.bin"}}},
              {"text-q8.bin", {{"target", "text-q8.bin"}}},
              {"tokenizer.json", {{"target", "tokenizer.json"}, {"what", "tokenizer"}}},
              {"feature_runtime",
               {{"protocol", "glintra.feature.v1"},
                {"reference", "runtime/gl11_feature"},
                {"source_commit", commit},
                {"seal", seal.string()}}}}}};
  }
  nlohmann::json card() const {
    return {{"schema", "glintra.generation.v1"},
            {"chat_framing",
             {{"system", "<s>{system}</s>"}, {"user", "<u>{user}</u>"}, {"assistant_prefix", "<a>"},
              {"bos_token_id", 1}}},
            {"lanes", {{"bf16", {{"target", "text.bin"}, {"default", true}}}, {"q8", {{"target", "text-q8.bin"}}}}}};
  }
  void writeManifest(const nlohmann::json& m) const { TestSupport::writeFile(root / "MANIFEST.json", m.dump()); }
  void writeCard(const nlohmann::json& c) const { TestSupport::writeFile(root / "generation.json", c.dump()); }
  void script(const nlohmann::json& s) const { TestSupport::writeFile(root / "runtime" / "fake-script.json", s.dump()); }

  LumoraInference::GlintraFeatureConfiguration configuration(bool tokenizerOnly = false,
                                                             std::vector<std::int64_t> taps = {2, 4, 6}) const {
    return {std::move(taps), "bf16", 64, 32, tokenizerOnly, root};
  }
};

}  // namespace FeatureFixtures
