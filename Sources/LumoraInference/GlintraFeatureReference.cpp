#include "LumoraInference/GlintraFeatureReference.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Foundation/Text.h"

namespace LumoraInference {

namespace fs = std::filesystem;
using Files = FluxKlein4BCurrentFiles;
using Json = Platform::Json::Value;
using Path = Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;

namespace {

constexpr const char* contractMessage = "Current Glintra feature/lane contract is missing or unsupported; no serving substitute";

bool isCommit(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isExecutableFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string fillBlock(const std::string& block, std::string_view placeholder, const std::string& value) {
  const auto first = block.find(placeholder);
  if (first == std::string::npos || block.find(placeholder, first + placeholder.size()) != std::string::npos) {
    throw GlintraFeatureError::invalid("Current producer framing must hold " + std::string(placeholder) +
                                       " exactly once");
  }
  return block.substr(0, first) + value + block.substr(first + placeholder.size());
}

}  // namespace

GlintraFeatureReference::Manifest::Component GlintraFeatureReference::Manifest::Component::fromJson(const Json& v,
                                                                                                   const Path& p) {
  KeyedReader r(v, p);
  return {r.optional<std::string>("target"), r.optional<std::string>("reference"), r.optional<std::string>("protocol"),
          r.optional<std::string>("source_commit"), r.optional<std::string>("seal")};
}

Json GlintraFeatureReference::Manifest::Component::toJson() const {
  KeyedWriter w;
  w.optional("target", target)
      .optional("reference", reference)
      .optional("protocol", protocol)
      .optional("source_commit", source_commit)
      .optional("seal", seal);
  return w.take();
}

GlintraFeatureReference::Manifest GlintraFeatureReference::Manifest::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::string>("schema"), r.required<std::map<std::string, Component>>("components")};
}

GlintraFeatureReference::Card::Lane GlintraFeatureReference::Card::Lane::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::string>("target"), r.optional<bool>("default")};
}

Json GlintraFeatureReference::Card::Lane::toJson() const {
  KeyedWriter w;
  w.required("target", target).optional("default", isDefault);
  return w.take();
}

GlintraFeatureReference::Card::Framing GlintraFeatureReference::Card::Framing::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::string>("system"), r.required<std::string>("user"),
          r.required<std::string>("assistant_prefix"), r.required<std::int64_t>("bos_token_id")};
}

Json GlintraFeatureReference::Card::Framing::toJson() const {
  KeyedWriter w;
  w.required("system", system)
      .required("user", user)
      .required("assistant_prefix", assistant_prefix)
      .required("bos_token_id", bos_token_id);
  return w.take();
}

GlintraFeatureReference::Card GlintraFeatureReference::Card::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  return {r.required<std::string>("schema"), r.required<std::map<std::string, Lane>>("lanes"),
          r.required<Framing>("chat_framing")};
}

GlintraFeatureReference::Seal GlintraFeatureReference::Seal::fromJson(const Json& v, const Path& p) {
  KeyedReader r(v, p);
  Seal s;
  s.schema = r.required<std::string>("schema");
  s.implementation_commit = r.required<std::string>("implementation_commit");
  KeyedReader binary = r.nested("binary");
  s.built_from = binary.required<std::string>("built_from");
  s.source_dirty_inputs = binary.required<std::int64_t>("source_dirty_inputs");
  s.build_inputs_count = r.nested("build_inputs").required<std::int64_t>("count");
  return s;
}

fs::path GlintraFeatureReference::defaultRoot() {
  fs::path home = "/";
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else if (const struct passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return home / "Models" / "glintra-current";
}

GlintraFeatureReference GlintraFeatureReference::resolve(const std::optional<std::string>& laneIn,
                                                         const std::optional<fs::path>& rootIn,
                                                         std::stop_token stop) {
  GlintraFeatureReference ref;
  ref.root = rootIn ? *rootIn : defaultRoot();
  const Files::Stamp linkRoot = Files::stamp(ref.root);
  const fs::path realRoot = Files::resolvedURL(ref.root);
  const Files::Stamp rootStamp = Files::stamp(realRoot);
  if (!rootStamp.isDirectory()) {
    throw GlintraFeatureError::invalid("Glintra current must resolve to the producer's reference directory");
  }
  ref.manifestData = Files::readMetadata(Files::resolvedURL(ref.root / "MANIFEST.json"), stop);
  ref.generationData = Files::readMetadata(Files::resolvedURL(ref.root / "generation.json"), stop);
  ref.manifest = Manifest::fromJson(Platform::Json::parse(ref.manifestData));
  ref.card = Card::fromJson(Platform::Json::parse(ref.generationData));

  std::vector<std::string> defaults;
  for (const auto& [name, card] : ref.card.lanes) {
    if (card.isDefault.value_or(false)) defaults.push_back(name);
  }
  const auto contract = [] { return GlintraFeatureError::invalid(contractMessage); };
  if (ref.manifest.schema != "glintra.current.v1" || ref.card.schema != "glintra.generation.v1") throw contract();
  if (laneIn) {
    ref.lane = *laneIn;
  } else {
    if (defaults.size() != 1) throw contract();
    ref.lane = defaults.front();
  }
  const auto laneCard = ref.card.lanes.find(ref.lane);
  if (laneCard == ref.card.lanes.end() || (ref.lane != "bf16" && ref.lane != "q8")) throw contract();
  ref.targetRole = laneCard->second.target;
  if (ref.targetRole != "text.bin" && ref.targetRole != "text-q8.bin") throw contract();
  const auto& components = ref.manifest.components;
  if (!components.contains(ref.targetRole) || !components.contains("tokenizer.json") ||
      !components.contains("feature_runtime")) {
    throw contract();
  }
  const auto& producer = components.at("feature_runtime");
  if (producer.protocol != "glintra.feature.v1" || producer.reference != "runtime/gl11_feature" ||
      !producer.source_commit || !isCommit(*producer.source_commit) || !producer.seal ||
      !producer.seal->starts_with("/")) {
    throw contract();
  }
  ref.sourceCommit = *producer.source_commit;

  const fs::path sealPath = *producer.seal;
  ref.seal = Seal::fromJson(Platform::Json::parse(Files::readMetadata(sealPath, stop)));
  if (ref.seal.schema != "glintra.feature.seal.v1" || ref.seal.implementation_commit != ref.sourceCommit ||
      ref.seal.built_from != ref.sourceCommit || ref.seal.source_dirty_inputs != 0 || ref.seal.build_inputs_count < 1) {
    throw GlintraFeatureError::invalid("Current feature runtime and its actual producer seal differ");
  }

  ref.runtime = ref.root / "runtime" / "gl11_feature";
  if (!isExecutableFile(ref.runtime)) {
    throw GlintraFeatureError::invalid("Current feature runtime is not executable: " + ref.runtime.string());
  }

  std::map<std::string, fs::path> admitted = {{"MANIFEST.json", ref.root / "MANIFEST.json"},
                                              {"generation.json", ref.root / "generation.json"},
                                              {"feature_seal", sealPath},
                                              {"feature_binary", ref.runtime},
                                              {"target", ref.root / ref.targetRole},
                                              {"tokenizer.json", ref.root / "tokenizer.json"}};
  const fs::path templatePath = ref.root / "chat_template.jinja";
  struct stat st {};
  if (::lstat(templatePath.c_str(), &st) == 0) {
    admitted["chat_template.jinja"] = templatePath;
  } else if (errno != ENOENT) {
    throw FluxKlein4BWeightError(
        Files::posixFailureMessage("Inspect optional current template", templatePath.string(), errno));
  }

  for (const auto& [role, key] : {std::pair<std::string, std::string>{"target", ref.targetRole},
                                  std::pair<std::string, std::string>{"tokenizer.json", "tokenizer.json"}}) {
    const auto& component = components.at(key);
    if (!component.target) throw GlintraFeatureError::invalid("Missing declared Glintra " + role + " target");
    const fs::path entry = Files::resolvedURL(admitted.at(role));
    const fs::path declared = Files::resolvedURL((ref.root / *component.target).lexically_normal());
    if (entry != declared) {
      throw GlintraFeatureError::invalid("Current Glintra " + role + " link differs from its manifest");
    }
  }

  ref.stamps["link/root"] = linkRoot;
  ref.stamps["root"] = rootStamp;
  for (const auto& [key, path] : admitted) {
    ref.stamps["link/" + key] = Files::stamp(path);
    const fs::path real = Files::resolvedURL(path);
    ref.resolved[key] = real;
    ref.stamps[key] = Files::nonemptyRegularStamp(real);
  }

  const Files::Stamp linkAgain = Files::stamp(ref.root);
  const fs::path realAgain = Files::resolvedURL(ref.root);
  if (linkAgain != linkRoot || realAgain != realRoot || Files::stamp(realAgain) != rootStamp) {
    throw GlintraFeatureError::currentChanged("Producer current root changed during feature admission");
  }
  return ref;
}

void GlintraFeatureReference::requireUnchanged(std::stop_token stop) const {
  if (resolve(lane, root, stop) != *this) {
    throw GlintraFeatureError::currentChanged(
        "Producer current reference changed during feature ownership; explicit retirement required");
  }
}

void GlintraFeatureReference::requireAdmitted(const GlintraFeatureIdentity& identity, bool tokenizerOnly) const {
  const auto fail = [](const std::string& text) { return GlintraFeatureError::protocolFailure(text); };
  const auto& binary = identity.feature_binary;
  const bool build = identity.model_dir == root.string() && identity.lane == lane &&
                     binary.source_commit == sourceCommit && resolved.contains("feature_binary") &&
                     binary.path == resolved.at("feature_binary").string() &&
                     binary.build_inputs == seal.build_inputs_count && binary.source_dirty_inputs == 0 &&
                     binary.host_inputs_match_checkout == binary.host_inputs_differing.empty() &&
                     binary.kernels_match_build && binary.kernels_differing.empty();
  if (!build) throw fail("Actual feature binary/closure/current identity differs from the admitted producer reference");
  for (const char* name : {"MANIFEST.json", "generation.json", "tokenizer.json"}) {
    const auto file = identity.files.find(name);
    if (file == identity.files.end() || !resolved.contains(name) || file->second.resolved != resolved.at(name).string()) {
      throw fail(std::string("Native feature loaded a different current ") + name);
    }
  }
  const auto bytesOf = [&](const char* name) -> std::optional<std::uint64_t> {
    const auto file = identity.files.find(name);
    if (file == identity.files.end()) return std::nullopt;
    return file->second.bytes;
  };
  if (bytesOf("MANIFEST.json") != manifestData.size() || bytesOf("generation.json") != generationData.size() ||
      bytesOf("tokenizer.json") != static_cast<std::uint64_t>(stamps.at("tokenizer.json").size)) {
    throw fail("Native feature target/metadata/tokenizer bytes differ");
  }
  const auto templateFile = identity.files.find("chat_template.jinja");
  if (resolved.contains("chat_template.jinja")) {
    if (templateFile == identity.files.end() ||
        templateFile->second.resolved != resolved.at("chat_template.jinja").string() ||
        templateFile->second.bytes != static_cast<std::uint64_t>(stamps.at("chat_template.jinja").size)) {
      throw fail("Native feature loaded a different optional template");
    }
  } else if (templateFile != identity.files.end()) {
    throw fail("Native feature observed an unadmitted optional template");
  }
  const auto target = identity.files.find("target");
  if (tokenizerOnly) {
    if (target != identity.files.end()) throw fail("Tokenizer-only producer loaded a model target");
  } else if (target == identity.files.end() || target->second.resolved != resolved.at("target").string() ||
             target->second.bytes != static_cast<std::uint64_t>(stamps.at("target").size)) {
    throw fail("Native feature loaded a different model target");
  }
}

std::optional<std::string> GlintraFeatureReference::renderedText(const GlintraFeatureText& input) const {
  if (input.framing == GlintraFeatureFraming::tokenIDs || !input.text || !input.normalization) return std::nullopt;
  const bool nfc = *input.normalization == GlintraFeatureNormalization::nfc;
  const auto normalize = [&](const std::string& text) { return nfc ? Platform::Text::nfc(text) : text; };
  const std::string text = normalize(*input.text);
  if (input.framing != GlintraFeatureFraming::producerChat) return text;
  std::string systemPart;
  if (input.system) systemPart = fillBlock(card.chat_framing.system, "{system}", normalize(*input.system));
  const std::string userPart = fillBlock(card.chat_framing.user, "{user}", text);
  return systemPart + userPart + card.chat_framing.assistant_prefix;
}

}  // namespace LumoraInference
