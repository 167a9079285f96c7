#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "AppTesting.h"
#include "LumoraApp/MacPreferencesRepository.h"
#include "LumoraDomain/PersistenceEnvelopes.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Json/Json.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Lumora::MacPreferencesRepository;
using LumoraDomain::GenerationDraft;
using TestSupport::readFile;
using TestSupport::writeFile;

GenerationDraft sampleDraft(const std::string& brief) {
  GenerationDraft draft;
  draft.visualBrief = brief;
  using LumoraDomain::ModeControls;
  using LumoraDomain::OutputUpscaling;
  draft.standardControls = ModeControls{1024, 1024, 12, OutputUpscaling::none};
  draft.fastControls = ModeControls{512, 512, 4, OutputUpscaling::none};
  draft.goodHighControls = ModeControls{1024, 1024, 6, OutputUpscaling::none};
  draft.fluxControls = ModeControls{1024, 768, 4, OutputUpscaling::realESRGAN2x};
  draft.seedMode = LumoraDomain::SeedMode::fixed(42);
  return draft;
}

class PreferencesRepositoryTests : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root_{"lumora-draft"};
  fs::path url_ = root_.path() / "Lumora" / "draft-v1.json";
  FaultyFileManager files_;
  MacPreferencesRepository repository_{url_, files_};
};

TEST_F(PreferencesRepositoryTests, FirstSaveCreatesTheFolderAndAVersionTwoFile) {
  EXPECT_EQ(std::nullopt, repository_.loadDraft());
  EXPECT_FALSE(fs::exists(url_.parent_path()));

  const GenerationDraft draft = sampleDraft("a red kite over the dunes");
  repository_.saveDraft(draft);
  const auto document = Platform::Json::parse(readFile(url_));
  EXPECT_EQ("version", document.begin().key());
  EXPECT_EQ("draft", std::next(document.begin()).key());
  EXPECT_EQ(2, document["version"]);
  EXPECT_EQ(draft, repository_.loadDraft());

  const GenerationDraft next = sampleDraft("a blue kite");
  repository_.saveDraft(next);
  EXPECT_EQ(next, repository_.loadDraft());
}

TEST_F(PreferencesRepositoryTests, AnyStoredVersionThatDecodesLoads) {
  const GenerationDraft draft = sampleDraft("harbour at night");
  for (std::int64_t version : {1, 2, 99}) {
    writeFile(url_, Platform::Json::dump(LumoraDomain::DraftPersistenceEnvelope{version, draft}.toJson()));
    EXPECT_EQ(draft, repository_.loadDraft()) << version;
  }
}

TEST_F(PreferencesRepositoryTests, DamagedDraftFailsTheLoadUntouchedAndASaveReplacesIt) {
  writeFile(url_, "{\"version\":2,\"draft\":{");
  EXPECT_THROW(repository_.loadDraft(), Platform::Json::DecodingError);
  EXPECT_EQ("{\"version\":2,\"draft\":{", readFile(url_));

  const GenerationDraft draft = sampleDraft("after repair");
  repository_.saveDraft(draft);
  EXPECT_EQ(draft, repository_.loadDraft());
}

TEST_F(PreferencesRepositoryTests, FolderInPlaceOfTheDraftFailsAtReading) {
  fs::create_directories(url_);
  const auto error = errorOf<Platform::FileSystemError>([&] { repository_.loadDraft(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(EISDIR, error->code());
}

TEST_F(PreferencesRepositoryTests, FailedSaveKeepsThePreviousDraft) {
  const GenerationDraft draft = sampleDraft("kept");
  repository_.saveDraft(draft);
  files_.writeFailure = ENOSPC;
  EXPECT_THROW(repository_.saveDraft(sampleDraft("lost")), Platform::FileSystemError);
  EXPECT_EQ(draft, repository_.loadDraft());
}

}  // namespace
