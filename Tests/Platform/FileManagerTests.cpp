#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/Trash.h"
#include "Platform/Foundation/UserDirectories.h"
#include "Support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using Platform::FileManager;
using Platform::FileSystemError;
using TestSupport::readFile;
using TestSupport::TemporaryDirectory;
using TestSupport::writeFile;

template <class F>
int errnoOf(F&& operation) {
  try {
    operation();
  } catch (const FileSystemError& error) {
    return error.code();
  }
  ADD_FAILURE() << "no FileSystemError";
  return 0;
}

// Everything in a folder except "." and "..", by name.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets (or clears) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

FileManager& files() { return FileManager::defaultManager(); }

TEST(FileManagerTests, AtomicWriteReplacesWholeAndLeavesNoStagingFile) {
  TemporaryDirectory dir;
  const fs::path target = dir / "history.json";
  files().writeAtomically(target, "first");
  files().writeAtomically(target, "second, longer");
  EXPECT_EQ("second, longer", readFile(target));
  EXPECT_EQ(std::vector<std::string>{"history.json"}, entries(dir.path()));

  // A folder in the target's place cannot be replaced: it stays, and no staging file is left.
  fs::create_directory(dir / "taken");
  writeFile(dir / "taken" / "inside", "kept");
  EXPECT_EQ(EISDIR, errnoOf([&] { files().writeAtomically(dir / "taken", "x"); }));
  EXPECT_EQ("kept", readFile(dir / "taken" / "inside"));
  EXPECT_EQ((std::vector<std::string>{"history.json", "taken"}), entries(dir.path()));

  // A missing folder fails before anything is written.
  EXPECT_EQ(ENOENT, errnoOf([&] { files().writeAtomically(dir / "absent" / "file", "x"); }));
}

TEST(FileManagerTests, AttributesDescribeTheEntryItselfAndContentsReadOnlyFiles) {
  TemporaryDirectory dir;
  writeFile(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(0, ::mkfifo((dir / "pipe").c_str(), 0600));

  EXPECT_EQ(Platform::FileType::regular, files().attributesOfItem(dir / "file").type);
  EXPECT_EQ(5u, files().attributesOfItem(dir / "file").size);
  EXPECT_EQ(Platform::FileType::directory, files().attributesOfItem(dir / "folder").type);
  EXPECT_EQ(Platform::FileType::symbolicLink, files().attributesOfItem(dir / "dangling").type);
  EXPECT_EQ(Platform::FileType::other, files().attributesOfItem(dir / "pipe").type);
  EXPECT_EQ(ENOENT, errnoOf([&] { files().attributesOfItem(dir / "absent"); }));

  EXPECT_EQ("12345", files().contentsOfFile(dir / "file"));
  EXPECT_EQ(EISDIR, errnoOf([&] { files().contentsOfFile(dir / "folder"); }));
  EXPECT_EQ(ENOENT, errnoOf([&] { files().contentsOfFile(dir / "dangling"); }));
  // A named pipe with no writer would block a plain read forever.
  EXPECT_EQ(EINVAL, errnoOf([&] { files().contentsOfFile(dir / "pipe"); }));
}

TEST(FileManagerTests, MoveNeverReplacesAnExistingDestination) {
  TemporaryDirectory dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  EXPECT_EQ(EEXIST, errnoOf([&] { files().moveItem(dir / "a", dir / "b"); }));
  EXPECT_EQ("A", readFile(dir / "a"));
  EXPECT_EQ("B", readFile(dir / "b"));

  files().moveItem(dir / "a", dir / "c");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ("A", readFile(dir / "c"));
  EXPECT_EQ(ENOENT, errnoOf([&] { files().moveItem(dir / "a", dir / "d"); }));
}

class TrashTests : public ::testing::Test {
 protected:
  // Each test gets a Trash of its own inside a fresh data folder.
  TemporaryDirectory home_{"lumora-trash"};
  ScopedEnvironment dataHome_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  fs::path trash_ = home_.path() / "data" / "Trash";
};

TEST_F(TrashTests, TrashedItemCarriesItsInformationEntry) {
  const fs::path picture = home_ / "Pictures" / "my picture é.png";
  writeFile(picture, "png");
  EXPECT_EQ(trash_, Platform::Trash::homeTrashDirectory());

  const auto location = files().trashItem(picture);
  ASSERT_TRUE(location);
  EXPECT_EQ(trash_ / "files" / "my picture é.png", *location);
  EXPECT_FALSE(fs::exists(picture));
  EXPECT_EQ("png", readFile(*location));
  EXPECT_TRUE(Platform::Trash::isTrashedLocation(*location));
  EXPECT_FALSE(Platform::Trash::isTrashedLocation(picture));

  const std::string info = readFile(trash_ / "info" / "my picture é.png.trashinfo");
  const std::string escaped = (home_.path() / "Pictures").string() + "/my%20picture%20%C3%A9.png";
  const std::string head = "[Trash Info]\nPath=" + escaped + "\nDeletionDate=";
  ASSERT_EQ(head, info.substr(0, head.size())) << info;
  // "YYYY-MM-DDThh:mm:ss" and a line feed.
  const std::string date = info.substr(head.size());
  ASSERT_EQ(20u, date.size()) << info;
  for (std::size_t i = 0; i < 19; ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << info;
    } else {
      EXPECT_EQ(expected, date[i]) << info;
    }
  }
  EXPECT_EQ('\n', date[19]);

  EXPECT_EQ(0, Platform::Trash::discardInformation(*location));
  EXPECT_FALSE(fs::exists(trash_ / "info" / "my picture é.png.trashinfo"));
  EXPECT_EQ(0, Platform::Trash::discardInformation(*location));  // already gone is fine
}

TEST_F(TrashTests, NamesInUseAreSkippedAndLinksMoveAsLinks) {
  writeFile(home_ / "one" / "render.png", "1");
  writeFile(home_ / "two" / "render.png", "2");
  // A stray entry of another program holds the third name in "files" without information.
  writeFile(trash_ / "files" / "render.3.png", "stray");
  writeFile(home_ / "three" / "render.png", "3");
  writeFile(home_ / "target.png", "target");
  fs::create_directories(home_ / "four");
  fs::create_symlink(home_ / "target.png", home_ / "four" / "render.png");

  EXPECT_EQ(trash_ / "files" / "render.png", files().trashItem(home_ / "one" / "render.png"));
  EXPECT_EQ(trash_ / "files" / "render.2.png", files().trashItem(home_ / "two" / "render.png"));
  EXPECT_EQ(trash_ / "files" / "render.4.png", files().trashItem(home_ / "three" / "render.png"));
  EXPECT_EQ(trash_ / "files" / "render.5.png", files().trashItem(home_ / "four" / "render.png"));

  EXPECT_EQ("stray", readFile(trash_ / "files" / "render.3.png"));
  EXPECT_EQ("3", readFile(trash_ / "files" / "render.4.png"));
  EXPECT_TRUE(fs::is_symlink(trash_ / "files" / "render.5.png"));
  EXPECT_EQ("target", readFile(home_ / "target.png"));
  EXPECT_EQ((std::vector<std::string>{"render.2.png.trashinfo", "render.4.png.trashinfo", "render.5.png.trashinfo",
                                      "render.png.trashinfo"}),
            entries(trash_ / "info"));
}

TEST_F(TrashTests, FailedTrashLeavesNoInformationBehind) {
  EXPECT_EQ(ENOENT, errnoOf([&] { files().trashItem(home_ / "absent.png"); }));
  EXPECT_FALSE(fs::exists(trash_ / "info") && !entries(trash_ / "info").empty());
}

// Items on another file system go to that file system's own trash, which records their path
// below its top directory. A folder inside the temporary home stands in for such a top directory.
TEST_F(TrashTests, TopDirectoryTrashRecordsThePathBelowItsTopDirectory) {
  const fs::path topdir = home_ / "volume";
  const fs::path item = topdir / "pics" / "a b.png";
  writeFile(item, "png");
  const fs::path trash = Platform::Trash::topDirectoryTrash(topdir);
  EXPECT_EQ(topdir / (".Trash-" + std::to_string(::getuid())), trash);

  const fs::path location = Platform::Trash::trashItemInto(item, trash, topdir);
  EXPECT_EQ(trash / "files" / "a b.png", location);
  EXPECT_EQ("png", readFile(location));
  EXPECT_TRUE(Platform::Trash::isTrashedLocation(location));
  const std::string info = readFile(trash / "info" / "a b.png.trashinfo");
  EXPECT_EQ(0u, info.find("[Trash Info]\nPath=pics/a%20b.png\nDeletionDate=")) << info;
  EXPECT_EQ(fs::perms::owner_all, fs::status(trash).permissions() & fs::perms::all);
  EXPECT_EQ(0, Platform::Trash::discardInformation(location));
  EXPECT_FALSE(fs::exists(trash / "info" / "a b.png.trashinfo"));

  // A trash that is a link to somewhere else is never written into.
  fs::create_directories(home_ / "elsewhere");
  fs::create_symlink(home_ / "elsewhere", home_ / "linked-trash");
  writeFile(topdir / "c.png", "c");
  EXPECT_EQ(EPERM, errnoOf([&] { Platform::Trash::trashItemInto(topdir / "c.png", home_ / "linked-trash", topdir); }));
  EXPECT_TRUE(entries(home_ / "elsewhere").empty());
  EXPECT_EQ("c", readFile(topdir / "c.png"));

  // The top directory of a path is its topmost ancestor on the same device.
  const fs::path found = Platform::Trash::topDirectory(item.parent_path());
  EXPECT_EQ(0u, item.string().rfind(found.string(), 0)) << found;
  struct stat own {}, top {};
  ASSERT_EQ(0, ::stat(item.parent_path().c_str(), &own));
  ASSERT_EQ(0, ::stat(found.c_str(), &top));
  EXPECT_EQ(own.st_dev, top.st_dev);
  if (found != found.root_path()) {
    struct stat above {};
    ASSERT_EQ(0, ::stat(found.parent_path().c_str(), &above));
    EXPECT_NE(own.st_dev, above.st_dev);
  }
}

TEST(UserDirectoriesTests, FoldersFollowTheEnvironmentAndUserDirsFile) {
  TemporaryDirectory home;
  ScopedEnvironment homeVariable("HOME", home.path().string());
  ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
  {
    // Relative values are ignored, as the base-directory rules require.
    ScopedEnvironment data("XDG_DATA_HOME", "relative/data");
    ScopedEnvironment pictures("XDG_PICTURES_DIR", "relative/pictures");
    EXPECT_EQ(home.path() / ".local" / "share", Platform::UserDirectories::dataHome());
    EXPECT_EQ(home.path() / "Pictures", Platform::UserDirectories::pictures());
  }
  ScopedEnvironment pictures("XDG_PICTURES_DIR", std::nullopt);
  struct Case {
    std::string line;
    fs::path expected;
  };
  const Case cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home.path() / "Bilder"},
      {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_PICTURES_DIR=\"/srv/shared pictures\"\n", "/srv/shared pictures"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", home.path() / "Pictures"},
      {"XDG_PICTURES_DIR=\"$HOMEWARD\"\n", home.path() / "Pictures"},
      {"XDG_PICTURES_DIR=unquoted\n", home.path() / "Pictures"},
  };
  for (const auto& c : cases) {
    writeFile(home / ".config" / "user-dirs.dirs", c.line);
    EXPECT_EQ(c.expected, Platform::UserDirectories::pictures()) << c.line;
  }
  ScopedEnvironment absolute("XDG_PICTURES_DIR", "/elsewhere/pics");
  EXPECT_EQ(fs::path("/elsewhere/pics"), Platform::UserDirectories::pictures());
}

}  // namespace
