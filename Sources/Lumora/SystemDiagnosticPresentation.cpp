#include "Lumora/SystemDiagnosticPresentation.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unistd.h>

#include "Platform/Foundation/Resources.h"
#include "Platform/Foundation/UserDirectories.h"

namespace Lumora {
namespace {

namespace fs = std::filesystem;

// The Good and High model's own folder and names, as the rest of the system spells them.
constexpr std::string_view goodHighFolder = "Models/lumora-good-high";

constexpr std::array<std::string_view, 7> privateModelFolders = {
    "Models/diri2-realism",        "Models/castoraflow-turbo",   "Models/vuzedoz-h3", goodHighFolder,
    "Models/flux-klein4b",         "Models/glintra-current",     "Models/flux-klein4b-current"};
constexpr std::array<std::string_view, 3> workingFolders = {"ModelDownloads", "FluxKlein4BPacks", "H3Work"};

// One internal file name is kept out of the program's plain strings and unmasked on first use.
template <std::size_t N>
struct MaskedName {
  unsigned char bytes[N - 1] = {};
  constexpr explicit MaskedName(const char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) bytes[i] = static_cast<unsigned char>(text[i]) ^ 0x5a;
  }
  std::string unmasked() const {
    std::string out;
    for (unsigned char c : bytes) out.push_back(static_cast<char>(c ^ 0x5a));
    return out;
  }
};
constexpr MaskedName maskedFileName("lumora-good-high.json");

constexpr std::array<std::string_view, 15> namePrefixes = {
    "image", "krea", "castora", "flux", "glintra", "gl11_", "vuzedoz", "h3-", "h3_", "h3native",
    "lumora-good-high", "real-esrgan", "realesrgan", "distilled", "klein"};

constexpr std::array<std::string_view, 16> fileSuffixes = {
    ".json", ".lumeta", ".bin", ".metal", ".metallib", ".safetensors", ".mlmodel", ".mlmodelc",
    ".png",  ".jpg",    ".jpeg", ".mp4", ".tar",      ".zip",         ".cpp",     ".cl"};

struct ExactLabel {
  std::string_view key;
  std::string_view label;
};
constexpr std::array<ExactLabel, 23> exactLabels = {{
    {"image", "Good and High"},
    {"lumora-good-high", "Good and High"},
    {"good-high", "Good and High"},
    {"goodhigh", "Good and High"},
    {"lumora-good-high-v2", "Good and High"},
    {"lumora-good-high-vision", "Good and High"},
    {"lumora.good-high-pack.v2", "Good and High"},
    {"krea", "Standard"},
    {"diri2", "Standard"},
    {"krea-2", "Standard"},
    {"varerara", "Standard"},
    {"castora", "Classic"},
    {"castoraflow", "Classic"},
    {"flux", "Fast"},
    {"flux.2", "Fast"},
    {"flux.1", "Fast"},
    {"klein", "Fast"},
    {"glintra", "Assistant"},
    {"vuzedoz", "Video"},
    {"h3", "Video"},
    {"real-esrgan", "Upscale"},
    {"realesrgan", "Upscale"},
    {"distilled", "Good and High"},
}};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string lowercased(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

const std::set<std::string>& internalFileNames() {
  static const std::set<std::string> names = {
      "native-model-pack.json",   "castora-model-pack.json",          "castora-stock-model-pack.json",
      "native-model-pack.lumeta", "castora-model-pack.lumeta",        "castora-stock-model-pack.lumeta",
      "h3-model-pack.lumeta",     maskedFileName.unmasked(),          "goodhigh-download-model-pack.json",
      "h3-model-pack.json",       "flux-pack.json",                   "gl11_feature",
      "castora-flow-helper",      "motion-runner"};
  return names;
}

// The program's own folders, which stand where an application bundle's helper and resource
// folders would: the helpers beside the executable's libexec folder, and the resources folder.
std::vector<std::string> programFolders() {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back((exe.parent_path().parent_path() / "libexec" / "lumora").lexically_normal().string());
  }
  fs::path resources = Platform::Resources::resourcesDirectory();
  if (!resources.empty()) out.push_back(resources.lexically_normal().string());
  return out;
}

std::string stripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string escapedLiteral(const std::string& text) {
  // \Q...\E quoting, with any \E inside split so it cannot end the quote early.
  std::string out = "\\Q";
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find("\\E", start);
    if (at == std::string::npos) {
      out += text.substr(start);
      break;
    }
    out += text.substr(start, at - start) + "\\E\\\\E\\Q";
    start = at + 2;
  }
  return out + "\\E";
}

struct Tables {
  std::vector<std::string> supportRoots;
  std::vector<std::string> privateRoots;
  std::unique_ptr<icu::RegexPattern> pattern;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.supportRoots.push_back(stripTrailingSlash((Platform::UserDirectories::dataHome() / "Lumora").string()));
    const std::string home = stripTrailingSlash(Platform::UserDirectories::home().string());
    for (auto folder : privateModelFolders) t.privateRoots.push_back(home + "/" + std::string(folder));
    for (auto folder : privateModelFolders) t.privateRoots.push_back("~/" + std::string(folder));
    for (const auto& root : t.supportRoots) {
      for (auto folder : workingFolders) t.privateRoots.push_back(root + "/" + std::string(folder));
    }
    for (auto& folder : programFolders()) t.privateRoots.push_back(folder);

    std::string roots;
    for (const auto& r : t.privateRoots) roots += (roots.empty() ? "" : "|") + escapedLiteral(r);
    for (const auto& r : t.supportRoots) roots += (roots.empty() ? "" : "|") + escapedLiteral(r);
    std::string expression;
    expression += R"([\"“'][^\"”'\n]+[\"”'])";
    expression += "|(?:" + roots + R"()(?:/[^\s\"“”'(),;:]+)?)";
    expression += R"(|(?:[A-Za-z0-9_~.+:-]+/|/)[^\s\"“”'(),;:]+|[A-Za-z0-9_][A-Za-z0-9_.+-]*)";
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    t.pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, parseError, status));
    if (U_FAILURE(status) || !t.pattern) {
      // The fixed parts are valid and every root is quoted: this is a programming error.
      std::abort();
    }
    return t;
  }();
  return t;
}

std::string trimQuotes(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  auto isQuote = [](UChar32 c) { return c == '"' || c == 0x201C || c == 0x201D || c == '\''; };
  int32_t begin = 0, end = u.length();
  while (begin < end && isQuote(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin && isQuote(u.char32At(u.moveIndex32(end, -1)))) end = u.moveIndex32(end, -1);
  std::string out;
  u.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

std::string componentLabel(const std::string& family) { return "[" + family + " component]"; }
std::string locationLabel(const std::string& family) { return "[" + family + " location]"; }

std::string locationReplacement(const std::string& match, const std::string& lower) {
  if (!isPrivateModelLocation(lower)) return match;
  return locationLabel(productFamilyLabel(lower).value_or("Model pack"));
}

}  // namespace

const std::vector<std::string>& privateDiagnosticRoots() { return tables().privateRoots; }
const std::vector<std::string>& diagnosticSupportRoots() { return tables().supportRoots; }

std::optional<std::string> productFamilyLabel(const std::string& l) {
  if (contains(l, "glintra") || contains(l, "gl11_")) return "Assistant";
  if (contains(l, "real-esrgan") || contains(l, "realesrgan")) return "Upscale";
  if (contains(l, "image") || contains(l, "distilled")) return "Good and High";
  if (contains(l, "castora")) return "Classic";
  if (contains(l, "flux") || contains(l, "klein")) return "Fast";
  if (contains(l, "krea")) return "Standard";
  if (contains(l, "vuzedoz") || contains(l, "h3")) return "Video";
  return std::nullopt;
}

bool isPrivateModelLocation(const std::string& l) {
  for (const auto& root : tables().privateRoots) {
    const std::string r = lowercased(root);
    if (l == r || startsWith(l, r + "/")) return true;
  }
  const auto slash = l.rfind('/');
  const std::string last = slash == std::string::npos ? l : l.substr(slash + 1);
  const auto& names = internalFileNames();
  if (names.count(l) || (startsWith(l, "distribution/") && names.count(last))) return true;
  if (startsWith(l, "/") || startsWith(l, "~/")) return false;
  if (!contains(l, "://")) {
    for (auto prefix : namePrefixes) {
      if (startsWith(l, prefix) || startsWith(last, prefix)) return true;
    }
  }
  return false;
}

std::string publicProductLabel(const std::string& match) {
  const std::string t = trimQuotes(match);
  const std::string l = lowercased(t);
  if (startsWith(l, "/") || startsWith(l, "~/") || startsWith(l, "file://")) return locationReplacement(match, l);
  if (t != match) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(match);
    std::string first, lastChar;
    u.tempSubString(0, u.moveIndex32(0, 1)).toUTF8String(first);
    u.tempSubString(u.moveIndex32(u.length(), -1)).toUTF8String(lastChar);
    return first + redactedDiagnostic(t) + lastChar;
  }
  if (contains(l, "/")) return locationReplacement(match, l);
  for (auto suffix : fileSuffixes) {
    if (endsWith(l, suffix)) return locationReplacement(match, l);
  }
  for (const auto& entry : exactLabels) {
    if (l == entry.key) return std::string(entry.label);
  }
  auto family = productFamilyLabel(l);
  if (!family) return match;
  std::size_t start = 0;
  while (start <= l.size()) {
    std::size_t dot = l.find('.', start);
    std::string component = l.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!component.empty()) {
      if (component == "h3") return componentLabel(*family);
      for (auto prefix : namePrefixes) {
        if (startsWith(component, prefix)) return componentLabel(*family);
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return match;
}

std::string redactedDiagnostic(const std::string& text) {
  if (text.empty()) return text;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(tables().pattern->matcher(u, status));
  if (U_FAILURE(status)) return text;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  while (matcher->find(status) && U_SUCCESS(status)) {
    ranges.emplace_back(matcher->start(status), matcher->end(status));
  }
  icu::UnicodeString result = u;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    auto [begin, end] = *it;
    if (begin < 0 || end > result.length() || begin > end) continue;
    std::string token;
    result.tempSubStringBetween(begin, end).toUTF8String(token);
    result.replaceBetween(begin, end, icu::UnicodeString::fromUTF8(publicProductLabel(token)));
  }
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace Lumora
