#include <gtest/gtest.h>

#include "LumoraApp/MacStudioError.h"
#include "PackTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Lumora::FailedOutputCustodyError;
using Lumora::MacStudioError;
using Kind = MacStudioError::Kind;

TEST(MacStudioError, EveryCaseHasItsSentence) {
  const std::vector<std::pair<Kind, const char*>> sentences = {
      {Kind::incompleteArtifacts, "Lumora needs its picture-making files."},
      {Kind::castoraVudeUnavailable, "Classic is not ready. Install the Classic model pack in Setup."},
      {Kind::castoraPackIdentityDrift, "The Classic model pack changed while Lumora was using it. Try creating again."},
      {Kind::upscaleUnavailable, "Upscale needs its model from the Standard pack."},
      {Kind::upscaleOutputUndecodable, "Upscale could not read the saved picture."},
      {Kind::orbitQuantUnavailable, "This picture-making option isn\u2019t ready yet. Choose Standard in More options."},
      {Kind::nativeReferenceUnavailable, "Guide pictures require a native Metal encoder, which is unavailable."},
      {Kind::missingRecord, "The selected image is no longer available."},
      {Kind::invalidImage, "The selected file is not a readable image."},
  };
  for (const auto& [kind, sentence] : sentences) EXPECT_STREQ(MacStudioError(kind).what(), sentence);
  const auto own = MacStudioError::engineFailure("Only Standard requests can use the Standard runtime.");
  EXPECT_STREQ(own.what(), "Only Standard requests can use the Standard runtime.");
  EXPECT_EQ(own, MacStudioError::engineFailure("Only Standard requests can use the Standard runtime."));
  EXPECT_NE(own, MacStudioError::engineFailure("Another sentence."));
  EXPECT_EQ(MacStudioError(Kind::invalidImage), MacStudioError(Kind::invalidImage));
}

class Custody : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory folder{"custody"};
  fs::path output() const { return folder / "picture.png"; }
  std::exception_ptr failure = std::make_exception_ptr(MacStudioError::engineFailure("The engine stopped."));
};

TEST_F(Custody, WithoutAnOutputTheSameErrorIsReported) {
  EXPECT_EQ(Lumora::retainFailedOutputImage(failure, output()), failure);
}

TEST_F(Custody, AnOutputFileIsMovedAsideAndNamed) {
  TestSupport::writeFile(output(), "half a picture");
  const auto reported = Lumora::retainFailedOutputImage(failure, output());
  const fs::path failed = folder / "failed-picture.png";
  try {
    std::rethrow_exception(reported);
  } catch (const FailedOutputCustodyError& error) {
    EXPECT_EQ(std::string(error.what()), "The engine stopped.. Failed image retained at " + failed.string() + ".");
    EXPECT_EQ(error.underlying(), failure);
    EXPECT_EQ(error.filePath(), failed.string());
  }
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_EQ(TestSupport::readFile(failed), "half a picture");

  TestSupport::writeFile(output(), "second attempt");
  const std::string second = Lumora::userFacingMessage(Lumora::retainFailedOutputImage(failure, output()));
  EXPECT_EQ(second, "The engine stopped.. Failed image custody at " + output().string() + ": Image transfer " +
                        output().string() + " to " + failed.string() + ": File exists")
      << "an earlier failed picture is never overwritten";
  EXPECT_EQ(TestSupport::readFile(failed), "half a picture");
  EXPECT_EQ(TestSupport::readFile(output()), "second attempt");
}

TEST_F(Custody, AFolderOrLinkAtTheOutputStaysWhereItIs) {
  fs::create_directory(output());
  auto reported = Lumora::retainFailedOutputImage(failure, output());
  EXPECT_EQ(Lumora::userFacingMessage(reported), "The engine stopped.. Failed image custody at " + output().string() +
                                                     ": The item at " + output().string() + " is not a regular file.");
  try {
    std::rethrow_exception(reported);
  } catch (const FailedOutputCustodyError& error) {
    EXPECT_EQ(error.underlying(), failure);
    EXPECT_TRUE(error.custodyFailure());
  }
  EXPECT_TRUE(fs::is_directory(output()));

  fs::remove(output());
  fs::create_symlink(folder / "elsewhere.png", output());
  Lumora::retainFailedOutputImage(failure, output());
  EXPECT_TRUE(fs::is_symlink(output()));
  EXPECT_FALSE(fs::exists(folder / "failed-picture.png"));
}

TEST_F(Custody, RequireNoItemRefusesEvenADanglingLink) {
  EXPECT_NO_THROW(Lumora::requireNoItem(output()));
  fs::create_symlink(folder / "nowhere", output());
  auto error = PackTest::expectThrows<Lumora::FileItemError>([&] { Lumora::requireNoItem(output()); });
  EXPECT_EQ(error, Lumora::FileItemError(Lumora::FileItemError::Kind::itemExists, output().string()));
}

TEST_F(Custody, ExclusiveMovesNeverReplace) {
  TestSupport::writeFile(folder / "a.png", "a");
  TestSupport::writeFile(folder / "b.png", "b");
  auto error = PackTest::expectThrows<Lumora::ImageTransferError>(
      [&] { Lumora::moveImageExclusively(folder / "a.png", folder / "b.png"); });
  EXPECT_EQ(error.code(), EEXIST);
  EXPECT_EQ(TestSupport::readFile(folder / "b.png"), "b");
  Lumora::moveImageExclusively(folder / "a.png", folder / "c.png");
  EXPECT_EQ(TestSupport::readFile(folder / "c.png"), "a");
}

TEST_F(Custody, RemovingAMissingItemIsNoError) {
  EXPECT_NO_THROW(Lumora::removeItemIfPresent(folder / "absent"));
  PackTest::writeSized(folder / "tree/nested/file", 3);
  Lumora::removeItemIfPresent(folder / "tree");
  EXPECT_FALSE(fs::exists(folder / "tree"));
}

}  // namespace
