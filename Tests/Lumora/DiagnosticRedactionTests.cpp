// The redaction every view applies to diagnostic text before showing it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "Lumora/SystemDiagnosticPresentation.h"
#include "Platform/Foundation/UserDirectories.h"

namespace {

using Lumora::redactedDiagnostic;

std::string home() { return Platform::UserDirectories::home().string(); }
std::string support() { return (Platform::UserDirectories::dataHome() / "Lumora").string(); }

// The temporary home's random name could itself hold a family substring ("h3").
std::string downloadsFamily() {
  std::string path = support() + "/ModelDownloads/part-0001";
  for (auto& c : path) c = char(std::tolower(static_cast<unsigned char>(c)));
  return Lumora::productFamilyLabel(path).value_or("Model pack");
}

std::string helpers() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "libexec" / "lumora").lexically_normal().string();
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(DiagnosticRedaction, RedactsPathsNamesAndQuotesAsTheTablesSay) {
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain sentence", "Quit was cancelled.", "Quit was cancelled."},
      {"fast model file", "Weights are damaged: " + home() + "/Models/flux-klein4b/model.safetensors",
       "Weights are damaged: [Fast location]"},
      {"downloads folder with spaces in the root",
       "Could not stage " + support() + "/ModelDownloads/part-0001 now",
       "Could not stage [" + downloadsFamily() + " location] now"},
      {"bare pack manifest", "native-model-pack.json is missing", "[Model pack location] is missing"},
      {"bare video manifest", "h3-model-pack.json is missing", "[Video location] is missing"},
      {"distribution prefix", "distribution/native-model-pack.json is missing", "[Model pack location] is missing"},
      {"single-quoted file name", "Open 'native-model-pack.json' first", "Open '[Model pack location]' first"},
      {"quoted private path", "Missing \"" + home() + "/Models/flux-klein4b/a.bin\"", "Missing [Fast location]"},
      {"quoted outside path stays", "Missing \"/tmp/other file.bin\"", "Missing \"/tmp/other file.bin\""},
      {"quoted sentence redacted inside", "He said \"FLUX failed\" then", "He said \"Fast failed\" then"},
      {"exact keys", "Diri2 FLUX flux.2 H3 image", "Standard Fast Fast Video Good and High"},
      {"klein variant", "klein4b.v2 failed", "[Fast component] failed"},
      {"dotted flux variant", "flux-dev.q4 failed", "[Fast component] failed"},
      {"edit helper word", "castora-flow-helper exited", "[Classic component] exited"},
      {"helper inside the program folder", helpers() + "/castora-flow-helper exited", "[Classic location] exited"},
      {"tilde assistant path", "~/Models/glintra-current/x is gone", "[Assistant location] is gone"},
      {"relative model folder", "Models/flux-klein4b missing", "[Fast location] missing"},
      {"temporary file stays", "Wrote /tmp/lumora-x/report.txt", "Wrote /tmp/lumora-x/report.txt"},
      {"web address stays", "See https://example.com/flux/help", "See https://example.com/flux/help"},
      {"support root itself stays", "Folder " + support() + "/history-v2.json ok",
       "Folder " + support() + "/history-v2.json ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, redactedDiagnostic(c.input)) << c.name;
  }
}

TEST(DiagnosticRedaction, FamilyLabelsFollowTheFirstMatchingRule) {
  EXPECT_EQ("Assistant", Lumora::productFamilyLabel("glintra-image"));
  EXPECT_EQ("Upscale", Lumora::productFamilyLabel("realesrgan-x4"));
  EXPECT_EQ("Good and High", Lumora::productFamilyLabel("image-flux"));
  EXPECT_EQ("Classic", Lumora::productFamilyLabel("castora-flux"));
  EXPECT_EQ("Fast", Lumora::productFamilyLabel("flux-krea"));
  EXPECT_EQ("Standard", Lumora::productFamilyLabel("krea"));
  EXPECT_EQ("Video", Lumora::productFamilyLabel("vuzedoz"));
  EXPECT_FALSE(Lumora::productFamilyLabel("sentence").has_value());
}

TEST(DiagnosticRedaction, PrivateLocationsAreDecidedByRootThenNameThenPrefix) {
  EXPECT_TRUE(Lumora::isPrivateModelLocation("~/models/flux-klein4b/x"));
  EXPECT_TRUE(Lumora::isPrivateModelLocation("motion-runner"));
  EXPECT_FALSE(Lumora::isPrivateModelLocation("/tmp/flux"));
  EXPECT_TRUE(Lumora::isPrivateModelLocation("flux-pack.json"));
  EXPECT_TRUE(Lumora::isPrivateModelLocation("krea-weights"));
  EXPECT_FALSE(Lumora::isPrivateModelLocation("https://host/flux"));
  EXPECT_FALSE(Lumora::isPrivateModelLocation("notes.txt"));
}

}  // namespace
