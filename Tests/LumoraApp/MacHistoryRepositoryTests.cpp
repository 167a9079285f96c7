#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTesting.h"
#include "LumoraApp/FileError.h"
#include "LumoraApp/HistoryCleanupError.h"
#include "LumoraApp/MacHistoryRepository.h"
#include "LumoraDomain/PersistenceEnvelopes.h"
#include "Platform/Json/Json.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace AppTesting;
using Lumora::FileError;
using Lumora::HistoryCleanupError;
using Lumora::HistoryDeletion;
using Lumora::MacHistoryRepository;
using LumoraDomain::RenderRecord;
using TestSupport::readFile;
using TestSupport::writeFile;

class HistoryRepositoryTests : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root_{"lumora-history"};
  // Each test has its own Trash, on the same file system as its pictures.
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", (root_.path() / "data").string()};
  fs::path url_ = root_.path() / "data" / "Lumora" / "history-v2.json";
  fs::path pictures_ = root_.path() / "Pictures" / "Lumora";
  fs::path trashFiles_ = root_.path() / "data" / "Trash" / "files";
  fs::path trashInfo_ = root_.path() / "data" / "Trash" / "info";
  FaultyFileManager files_;
  MacHistoryRepository repository_{url_, files_};

  std::string picture(const std::string& name, const std::string& contents = "png bytes") {
    writeFile(pictures_ / name, contents);
    return (pictures_ / name).string();
  }
  RenderRecord stored(const std::string& name, double createdAt) {
    RenderRecord made = record(picture(name), createdAt);
    repository_.saveRecord(made);
    return made;
  }
  std::vector<RenderRecord> history() { return repository_.loadRecords(); }
  std::string rawHistory() { return readFile(url_); }
  void writeEnvelope(const std::vector<RenderRecord>& records, std::int64_t version) {
    LumoraDomain::RenderPersistenceEnvelope envelope{version, records};
    writeFile(url_, Platform::Json::dump(envelope.toJson()));
  }
};

TEST_F(HistoryRepositoryTests, SavesNewestFirstAndReplacesAnEntryWithTheSameID) {
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(fs::exists(url_.parent_path()));

  RenderRecord first = stored("first.png", 100);
  const auto document = Platform::Json::parse(rawHistory());
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ((std::vector<std::string>{"version", "records"}),
            (std::vector<std::string>{document.begin().key(), std::next(document.begin()).key()}));
  EXPECT_EQ(2, document["version"]);
  EXPECT_EQ(1u, document["records"].size());

  RenderRecord second = stored("second.png", 50);  // saved later, so first, whatever its date
  EXPECT_EQ((std::vector<RenderRecord>{second, first}), history());

  RenderRecord changed = first;
  changed.imageDescription = "a lighthouse at dawn";
  repository_.saveRecord(changed);
  EXPECT_EQ((std::vector<RenderRecord>{changed, second}), history());
}

TEST_F(HistoryRepositoryTests, AnyStoredVersionLoadsItsRecordsInFileOrder) {
  const RenderRecord older = record("/p/older.png", 1);
  const RenderRecord newer = record("/p/newer.png", 2);
  for (std::int64_t version : {1, 2, 7}) {
    // Loading never reorders, even a file that is not newest first.
    writeEnvelope({older, newer}, version);
    EXPECT_EQ((std::vector<RenderRecord>{older, newer}), history()) << version;
  }
}

// A history that cannot be read is never taken for an empty one: every operation fails and the
// file and the pictures stay exactly as they were.
TEST_F(HistoryRepositoryTests, UnreadableHistoryFailsEveryOperationAndIsNeverOverwritten) {
  const std::string victim = picture("victim.png");
  const RenderRecord entry = record(victim, 10);
  const std::string valid = Platform::Json::dump(LumoraDomain::RenderPersistenceEnvelope{2, {entry}}.toJson());
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"not JSON", "{\"version\": 2, \"records\": ["},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"records of the wrong type", R"({"version":2,"records":{}})"},
      {"no records", R"({"version":2})"},
      {"a record without its id", R"({"version":2,"records":[{"outputAsset":"/x"}]})"},
  };
  const auto operations = std::vector<std::pair<std::string, std::function<void()>>>{
      {"load", [&] { repository_.loadRecords(); }},
      {"save", [&] { repository_.saveRecord(record(picture("new.png"), 20)); }},
      {"discard", [&] { repository_.discardCompletedOutput(entry); }},
      {"delete", [&] { repository_.deleteRecord(entry); }},
      {"restore", [&] { repository_.restore(HistoryDeletion{entry, HistoryDeletion::MetadataOnly{}}); }},
  };
  for (const auto& [label, contents] : damaged) {
    writeFile(url_, contents);
    for (const auto& [operation, run] : operations) {
      EXPECT_ANY_THROW(run()) << label << ": " << operation;
      EXPECT_EQ(contents, rawHistory()) << label << ": " << operation;
      EXPECT_EQ("png bytes", readFile(victim)) << label << ": " << operation;
    }
  }
  // The discard says the picture was kept, with the reading failure underneath.
  writeFile(url_, "garbage");
  const auto error = errorOf<HistoryCleanupError>([&] { repository_.discardCompletedOutput(entry); });
  ASSERT_TRUE(error);
  EXPECT_EQ(HistoryCleanupError::rollbackFailedOutputRetained, error->cleanupMessage());
  EXPECT_EQ(victim, error->path());
  EXPECT_EQ("History rollback failed; output retained at " + victim + ": The given data was not valid JSON.",
            std::string(error->what()));

  // A folder in the file's place fails at reading.
  fs::remove(url_);
  fs::create_directories(url_);
  EXPECT_ANY_THROW(repository_.loadRecords());
  EXPECT_ANY_THROW(repository_.saveRecord(entry));
  EXPECT_TRUE(fs::is_directory(url_));
  EXPECT_EQ(0, files_.writes);
}

TEST_F(HistoryRepositoryTests, DiscardRemovesTheEntryAndItsPicture) {
  const RenderRecord keep = stored("keep.png", 1);
  const RenderRecord done = stored("done.png", 2);
  repository_.discardCompletedOutput(done);
  EXPECT_EQ(std::vector<RenderRecord>{keep}, history());
  EXPECT_FALSE(fs::exists(done.outputAsset.rawValue));
  EXPECT_TRUE(fs::exists(keep.outputAsset.rawValue));

  // Never stored and already gone: nothing to do, and the file is not rewritten.
  const int writesBefore = files_.writes;
  repository_.discardCompletedOutput(record((pictures_ / "gone.png").string(), 3));
  EXPECT_EQ(writesBefore, files_.writes);

  // Never stored at all: no history file appears.
  TestSupport::TemporaryDirectory other;
  MacHistoryRepository empty(other / "history-v2.json", files_);
  empty.discardCompletedOutput(record((pictures_ / "gone.png").string(), 3));
  EXPECT_FALSE(fs::exists(other / "history-v2.json"));
}

TEST_F(HistoryRepositoryTests, DiscardRefusesAPictureOtherEntriesStillClaim) {
  const RenderRecord owner = stored("shared.png", 1);
  RenderRecord sameID = stored("mine.png", 2);
  RenderRecord changedCopy = sameID;
  changedCopy.imageDescription = "edited elsewhere";
  const RenderRecord intruder = record(owner.outputAsset.rawValue, 3);  // another id, the same picture
  const std::string before = rawHistory();

  for (const RenderRecord& target : {intruder, changedCopy}) {
    const auto error = errorOf<HistoryCleanupError>([&] { repository_.discardCompletedOutput(target); });
    ASSERT_TRUE(error);
    EXPECT_EQ("History rollback failed; output retained at " + target.outputAsset.rawValue +
                  ": Completed output ownership conflicts with stored history",
              std::string(error->what()));
    try {
      std::rethrow_exception(error->underlying());
    } catch (const FileError& underlying) {
      EXPECT_EQ(FileError::Code::fileWriteFileExists, underlying.code());
    }
    EXPECT_EQ(before, rawHistory());
    EXPECT_TRUE(fs::exists(target.outputAsset.rawValue));
  }
}

TEST_F(HistoryRepositoryTests, DiscardKeepsThePictureWhenTheHistoryCannotBeWritten) {
  const RenderRecord done = stored("done.png", 1);
  const std::string before = rawHistory();
  files_.writeFailure = ENOSPC;
  const auto error = errorOf<HistoryCleanupError>([&] { repository_.discardCompletedOutput(done); });
  ASSERT_TRUE(error);
  EXPECT_EQ(HistoryCleanupError::rollbackFailedOutputRetained, error->cleanupMessage());
  EXPECT_EQ(before, rawHistory());
  EXPECT_TRUE(fs::exists(done.outputAsset.rawValue));
}

TEST_F(HistoryRepositoryTests, DiscardThatCannotDeleteThePictureSaysSoAndKeepsTheHistoryChange) {
  // A folder at the picture path (a record damaged by hand) is never removed with its contents.
  const fs::path folder = pictures_ / "folder.png";
  writeFile(folder / "precious.txt", "keep me");
  const RenderRecord done = record(folder.string(), 1);
  repository_.saveRecord(done);
  const auto error = errorOf<HistoryCleanupError>([&] { repository_.discardCompletedOutput(done); });
  ASSERT_TRUE(error);
  EXPECT_EQ("History removed; output deletion failed at " + folder.string() +
                ": The saved picture path is not a file: " + folder.string(),
            std::string(error->what()));
  EXPECT_TRUE(history().empty());
  EXPECT_EQ("keep me", readFile(folder / "precious.txt"));
}

TEST_F(HistoryRepositoryTests, DeleteMovesThePictureToTheTrashAndRestoreBringsItBack) {
  const RenderRecord older = stored("older.png", 1);
  const RenderRecord target = stored("target.png", 2);
  const RenderRecord newer = stored("newer.png", 3);

  const HistoryDeletion deletion = repository_.deleteRecord(target);
  EXPECT_EQ(target, deletion.record);
  ASSERT_TRUE(deletion.recoveryReference());
  const fs::path trashed = *deletion.recoveryReference();
  EXPECT_EQ(trashFiles_ / "target.png", trashed);
  EXPECT_EQ("png bytes", readFile(trashed));
  EXPECT_TRUE(fs::exists(trashInfo_ / "target.png.trashinfo"));
  EXPECT_FALSE(fs::exists(target.outputAsset.rawValue));
  EXPECT_EQ((std::vector<RenderRecord>{newer, older}), history());

  repository_.restore(deletion);
  EXPECT_EQ((std::vector<RenderRecord>{newer, target, older}), history());
  EXPECT_EQ("png bytes", readFile(target.outputAsset.rawValue));
  EXPECT_FALSE(fs::exists(trashed));
  EXPECT_FALSE(fs::exists(trashInfo_ / "target.png.trashinfo"));

  // A second restore of the same deletion finds the identical copy, then fails on the move
  // because the Trash item is gone; the history is not written.
  const std::string before = rawHistory();
  EXPECT_ANY_THROW(repository_.restore(deletion));
  EXPECT_EQ(before, rawHistory());
}

TEST_F(HistoryRepositoryTests, DeleteRefusesEntriesThatNoLongerMatch) {
  const RenderRecord target = stored("target.png", 1);
  RenderRecord edited = target;
  edited.imageDescription = "something else";
  const RenderRecord neverStored = record(picture("loose.png"), 2);
  // The same entry stored twice also no longer matches one selection.
  TestSupport::TemporaryDirectory other;
  MacHistoryRepository twice(other / "history-v2.json", files_);
  LumoraDomain::RenderPersistenceEnvelope doubled{2, {target, target}};
  writeFile(other / "history-v2.json", Platform::Json::dump(doubled.toJson()));

  struct Case {
    const char* label;
    MacHistoryRepository* repository;
    RenderRecord record;
  };
  for (const Case& c : {Case{"edited", &repository_, edited}, Case{"never stored", &repository_, neverStored},
                        Case{"stored twice", &twice, target}}) {
    const std::string before = readFile(c.repository->url());
    const auto error = errorOf<FileError>([&] { c.repository->deleteRecord(c.record); });
    ASSERT_TRUE(error) << c.label;
    EXPECT_EQ(FileError::Code::fileWriteUnknown, error->code()) << c.label;
    EXPECT_STREQ("Stored history no longer matches the selected entry.", error->what()) << c.label;
    EXPECT_EQ(before, readFile(c.repository->url())) << c.label;
  }
  EXPECT_TRUE(fs::exists(target.outputAsset.rawValue));
}

TEST_F(HistoryRepositoryTests, DeleteOfAMissingPictureRemovesOnlyTheRecord) {
  const RenderRecord target = stored("target.png", 1);
  // Another entry naming the same (missing) path does not matter on this path.
  const RenderRecord sibling = record(target.outputAsset.rawValue, 2);
  repository_.saveRecord(sibling);
  fs::remove(target.outputAsset.rawValue);

  const HistoryDeletion deletion = repository_.deleteRecord(target);
  EXPECT_EQ((HistoryDeletion{target, HistoryDeletion::MetadataOnly{}}), deletion);
  EXPECT_FALSE(deletion.recoveryReference());
  EXPECT_EQ(std::vector<RenderRecord>{sibling}, history());
}

TEST_F(HistoryRepositoryTests, DeleteChecksWhatLiesAtThePicturePath) {
  // A folder is not a picture.
  const fs::path folder = pictures_ / "folder.png";
  fs::create_directories(folder);
  const RenderRecord inFolder = record(folder.string(), 1);
  repository_.saveRecord(inFolder);
  auto error = errorOf<FileError>([&] { repository_.deleteRecord(inFolder); });
  ASSERT_TRUE(error);
  EXPECT_EQ(FileError::Code::fileReadCorruptFile, error->code());
  EXPECT_EQ("The saved picture path is not a file: " + folder.string(), std::string(error->what()));
  EXPECT_TRUE(fs::is_directory(folder));

  // A picture another entry owns stays put.
  const RenderRecord owner = stored("shared.png", 2);
  const RenderRecord claimant = record(owner.outputAsset.rawValue, 3);
  repository_.saveRecord(claimant);
  const std::string before = rawHistory();
  error = errorOf<FileError>([&] { repository_.deleteRecord(claimant); });
  ASSERT_TRUE(error);
  EXPECT_EQ(FileError::Code::fileWriteFileExists, error->code());
  EXPECT_EQ("Another history entry owns this picture: " + owner.outputAsset.rawValue, std::string(error->what()));
  EXPECT_EQ(before, rawHistory());
  EXPECT_TRUE(fs::exists(owner.outputAsset.rawValue));

  // A symbolic link passes the check and goes to the Trash as a link; its target is untouched.
  writeFile(root_ / "elsewhere.png", "linked");
  fs::create_symlink(root_ / "elsewhere.png", pictures_ / "link.png");
  const RenderRecord linked = record((pictures_ / "link.png").string(), 4);
  repository_.saveRecord(linked);
  const HistoryDeletion deletion = repository_.deleteRecord(linked);
  ASSERT_TRUE(deletion.recoveryReference());
  EXPECT_TRUE(fs::is_symlink(*deletion.recoveryReference()));
  EXPECT_EQ("linked", readFile(root_ / "elsewhere.png"));
}

TEST_F(HistoryRepositoryTests, DeleteWithoutATrashLocationLeavesTheHistoryUnchanged) {
  const RenderRecord target = stored("target.png", 1);
  const std::string before = rawHistory();
  files_.trashWithoutLocation = true;
  const auto error = errorOf<FileError>([&] { repository_.deleteRecord(target); });
  ASSERT_TRUE(error);
  EXPECT_EQ(FileError::Code::fileWriteUnknown, error->code());
  EXPECT_EQ("Picture moved to Trash without a recovery location; history unchanged: " + target.outputAsset.rawValue,
            std::string(error->what()));
  EXPECT_EQ(before, rawHistory());
}

TEST_F(HistoryRepositoryTests, FailedHistoryWriteAfterTrashingMovesThePictureBack) {
  const RenderRecord target = stored("target.png", 1);
  const std::string before = rawHistory();
  files_.writeFailure = ENOSPC;
  const auto error = errorOf<Platform::FileSystemError>([&] { repository_.deleteRecord(target); });
  ASSERT_TRUE(error);
  EXPECT_EQ(ENOSPC, error->code());
  EXPECT_EQ("png bytes", readFile(target.outputAsset.rawValue));
  EXPECT_FALSE(fs::exists(trashFiles_ / "target.png"));
  EXPECT_FALSE(fs::exists(trashInfo_ / "target.png.trashinfo"));
  EXPECT_EQ(before, rawHistory());
}

TEST_F(HistoryRepositoryTests, FailedRollbackOfADeleteSaysWhereThePictureWasLeft) {
  const RenderRecord target = stored("target.png", 1);
  const std::string before = rawHistory();
  files_.writeFailure = ENOSPC;
  files_.failMovesFrom = trashFiles_ / "target.png";
  const auto error = errorOf<HistoryCleanupError>([&] { repository_.deleteRecord(target); });
  ASSERT_TRUE(error);
  const std::string trashed = (trashFiles_ / "target.png").string();
  const std::string writeError = "rename failed at " + url_.string() + ": No space left on device";
  EXPECT_EQ("History write failed (" + writeError + "); picture retained in Trash at " + trashed + "; rollback failed",
            error->cleanupMessage());
  EXPECT_EQ(target.outputAsset.rawValue, error->path());
  EXPECT_EQ(error->cleanupMessage() + " at " + target.outputAsset.rawValue + ": rename failed at " + trashed +
                ": Input/output error",
            std::string(error->what()));
  // The picture is where the message says, still listed in the Trash, and the history is as before.
  EXPECT_EQ("png bytes", readFile(trashed));
  EXPECT_TRUE(fs::exists(trashInfo_ / "target.png.trashinfo"));
  EXPECT_EQ(before, rawHistory());
}

TEST_F(HistoryRepositoryTests, MetadataOnlyRestorePutsTheRecordBackInDateOrder) {
  const RenderRecord a = stored("a.png", 30);
  const RenderRecord b = stored("b.png", 20);
  const RenderRecord c = stored("c.png", 10);
  // Saved in the order a, b, c, so the file holds c, b, a: restore sorts by date, newest first.
  const RenderRecord returning = record((pictures_ / "gone.png").string(), 20);
  repository_.restore(HistoryDeletion{returning, HistoryDeletion::MetadataOnly{}});
  // Equal dates keep their order: the restored record follows the stored one of the same date.
  EXPECT_EQ((std::vector<RenderRecord>{a, b, returning, c}), history());
  EXPECT_FALSE(fs::exists(pictures_ / "gone.png"));

  // An identical stored copy is replaced; a changed one is a conflict.
  repository_.restore(HistoryDeletion{returning, HistoryDeletion::MetadataOnly{}});
  EXPECT_EQ((std::vector<RenderRecord>{a, b, returning, c}), history());
  RenderRecord changed = returning;
  changed.imageDescription = "another description";
  const auto error =
      errorOf<FileError>([&] { repository_.restore(HistoryDeletion{changed, HistoryDeletion::MetadataOnly{}}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(FileError::Code::fileWriteFileExists, error->code());
  EXPECT_STREQ("Stored history conflicts with the deleted entry.", error->what());
}

TEST_F(HistoryRepositoryTests, RestoreNeverReplacesWhatNowLiesAtTheDestination) {
  const RenderRecord target = stored("target.png", 1);
  const HistoryDeletion deletion = repository_.deleteRecord(target);

  // A new file at the destination: the move fails and nothing changes.
  writeFile(target.outputAsset.rawValue, "new picture");
  std::string before = rawHistory();
  EXPECT_ANY_THROW(repository_.restore(deletion));
  EXPECT_EQ("new picture", readFile(target.outputAsset.rawValue));
  EXPECT_EQ("png bytes", readFile(*deletion.recoveryReference()));
  EXPECT_EQ(before, rawHistory());

  // Another entry now owns the destination.
  fs::remove(target.outputAsset.rawValue);
  const RenderRecord claimant = record(target.outputAsset.rawValue, 5);
  repository_.saveRecord(claimant);
  before = rawHistory();
  const auto error = errorOf<FileError>([&] { repository_.restore(deletion); });
  ASSERT_TRUE(error);
  EXPECT_EQ(FileError::Code::fileWriteFileExists, error->code());
  EXPECT_EQ("Another history entry owns the picture's destination: " + target.outputAsset.rawValue,
            std::string(error->what()));
  EXPECT_EQ(before, rawHistory());
  EXPECT_TRUE(fs::exists(*deletion.recoveryReference()));
}

TEST_F(HistoryRepositoryTests, FailedHistoryWriteAfterRestoringReturnsThePictureToTheTrash) {
  const RenderRecord target = stored("target.png", 1);
  const HistoryDeletion deletion = repository_.deleteRecord(target);
  const std::string trashed = *deletion.recoveryReference();
  const std::string before = rawHistory();

  files_.writeFailure = EIO;
  const auto error = errorOf<Platform::FileSystemError>([&] { repository_.restore(deletion); });
  ASSERT_TRUE(error);
  EXPECT_EQ(EIO, error->code());
  EXPECT_EQ("png bytes", readFile(trashed));
  EXPECT_TRUE(fs::exists(trashInfo_ / "target.png.trashinfo"));
  EXPECT_FALSE(fs::exists(target.outputAsset.rawValue));
  EXPECT_EQ(before, rawHistory());

  // When the picture cannot go back either, the error says where it is.
  files_.failMovesFrom = target.outputAsset.rawValue;
  const auto stuck = errorOf<HistoryCleanupError>([&] { repository_.restore(deletion); });
  ASSERT_TRUE(stuck);
  const std::string writeError = "rename failed at " + url_.string() + ": Input/output error";
  EXPECT_EQ("History restore failed (" + writeError + "); picture retained at destination; rollback to " + trashed +
                " failed",
            stuck->cleanupMessage());
  EXPECT_EQ(target.outputAsset.rawValue, stuck->path());
  EXPECT_EQ("png bytes", readFile(target.outputAsset.rawValue));
  EXPECT_EQ(before, rawHistory());
}

}  // namespace
