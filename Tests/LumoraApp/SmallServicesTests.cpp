#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "AppTesting.h"
#include "LumoraApp/BriefTokenizerProvider.h"
#include "LumoraApp/HostedEditService.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraApp/MacStudioError.h"
#include "LumoraTokenizer/TextBPETokenizer.h"
#include "LumoraTokenizer/TextTokenizerError.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Lumora::BriefTokenizerProvider;
using LumoraTokenizer::TextTokenizerError;

// A byte-level tokenizer without merges: every UTF-8 byte of the brief is one token.
std::string byteTokenizerJSON() {
  const auto symbols = LumoraTokenizer::TextBPETokenizer::makeByteSymbols();
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (std::size_t b = 0; b < symbols.size(); ++b) vocab[symbols[b]] = b;
  nlohmann::ordered_json doc;
  doc["model"] = {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::ordered_json::array()}};
  return doc.dump();
}

TEST(HostedEditServiceTests, EveryGenerationFailsWithTheClosedLaneSentence) {
  Lumora::HostedEditService service;
  const LumoraDomain::GenerationRequest request{LumoraDomain::GenerationRequest::Fields{}};
  for (int i = 0; i < 2; ++i) {
    const auto error = errorOf<Lumora::MacStudioError>([&] { service.generate(Platform::UUID::random(), request); });
    ASSERT_TRUE(error);
    EXPECT_EQ(Lumora::MacStudioError::Kind::engineFailure, error->kind());
    EXPECT_STREQ("Cloud Beta is not available yet.", error->what());
  }
  EXPECT_NO_THROW(service.cancel(Platform::UUID::random()));
  EXPECT_NO_THROW(service.prepare(request));
  EXPECT_NO_THROW(service.invalidatePreparedRequest());
}

TEST(BriefTokenizerProviderTests, LooksForThePackUntilACountSucceedsThenKeepsTheTokenizer) {
  TestSupport::TemporaryDirectory dir;
  const fs::path tokenizer = dir / "tokenizer.json";
  std::optional<fs::path> installed;
  int lookups = 0;
  bool lookupFails = false;
  BriefTokenizerProvider provider([&]() -> std::optional<fs::path> {
    ++lookups;
    if (lookupFails) throw std::runtime_error("The Standard pack manifest is damaged");
    return installed;
  });

  // No Standard pack: the count is unknown, and every call looks again.
  EXPECT_EQ(std::nullopt, provider.tokenCount("a cat"));
  EXPECT_EQ(std::nullopt, provider.tokenCount("a cat"));
  EXPECT_EQ(2, lookups);

  // A lookup failure is the caller's to see.
  lookupFails = true;
  EXPECT_THROW(provider.tokenCount("a cat"), std::runtime_error);
  lookupFails = false;

  // The pack names a tokenizer file that cannot be read: the error names the file, nothing is kept.
  installed = tokenizer;
  const auto unreadable = errorOf<TextTokenizerError>([&] { provider.tokenCount("a cat"); });
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(TextTokenizerError::Kind::unreadableTokenizer, unreadable->kind());
  EXPECT_EQ(tokenizer.string(), unreadable->textPayload());
  EXPECT_FALSE(provider.hasTokenizer());

  // A damaged file fails to build, and is tried again next time.
  TestSupport::writeFile(tokenizer, "{\"model\":");
  EXPECT_THROW(provider.tokenCount("a cat"), TextTokenizerError);
  EXPECT_FALSE(provider.hasTokenizer());

  TestSupport::writeFile(tokenizer, byteTokenizerJSON());
  EXPECT_EQ(5, provider.tokenCount("a cat"));
  // The brief is put in composed form first: "e" + COMBINING ACUTE (3 bytes) counts as "é" (2 bytes).
  EXPECT_EQ(2, provider.tokenCount("e\u0301"));

  // From now on the kept tokenizer answers, even when the pack is gone.
  const int lookupsWhenLoaded = lookups;
  installed.reset();
  fs::remove(tokenizer);
  EXPECT_EQ(3, provider.tokenCount("dog"));
  EXPECT_EQ(lookupsWhenLoaded, lookups);
  EXPECT_EQ(541, BriefTokenizerProvider::briefTokenBudget);
}

TEST(StorageLocationsTests, SupportAndOutputsFollowTheUserFolders) {
  TestSupport::TemporaryDirectory dir;
  ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnvironment pictures("XDG_PICTURES_DIR", (dir / "Bilder").string());
  const Lumora::MacStorageLocations locations;
  EXPECT_EQ(dir / "data" / "Lumora", locations.support);
  EXPECT_EQ(dir / "Bilder" / "Lumora", locations.outputs);
  EXPECT_FALSE(fs::exists(locations.support));
  EXPECT_FALSE(fs::exists(locations.outputs));
}

}  // namespace
