#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "LumoraApp/NativeModelPackDownloadWorkspace.h"
#include "LumoraApp/NativeModelPackError.h"
#include "PackTestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Lumora::NativeModelPackDownloadWorkspace;
using Lumora::NativeModelPackError;
using PackTest::expectThrows;

// The lock holder program run as a child through posix_spawn, with pipes on its standard input
// and output.
class LockHolder {
 public:
  LockHolder(const fs::path& folder, const std::string& manifest) {
    int input[2];
    int output[2];
    EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = LUMORA_APP_LOCK_HOLDER;
    std::string path = folder.string();
    std::string data = manifest;
    char* argv[] = {program.data(), path.data(), data.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toChild_ = input[1];
    fromChild_ = output[0];
  }
  ~LockHolder() {
    if (pid_ > 0) finish();
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  // The child's first line, waiting for it to be written.
  std::string firstLine() {
    std::string line;
    char c;
    while (::read(fromChild_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Ends the child's input and returns its exit status.
  int finish() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

class Workspace : public ::testing::Test {
 protected:
  TestSupport::TemporaryDirectory root{"workspace"};
  fs::path folder() const { return root / "store" / ".downloading-v1"; }
  fs::path snapshot() const { return root / "store" / "..downloading-v1.manifest-snapshot"; }
  const std::string manifest = R"({"version":"v1"})";
};

TEST_F(Workspace, OpeningCreatesTheFolderAndPinsTheManifest) {
  NativeModelPackDownloadWorkspace workspace(folder(), manifest);
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(NativeModelPackDownloadWorkspace::manifestSnapshotURL(folder()), snapshot())
      << "a dotted folder's snapshot begins with two dots";
  EXPECT_EQ(TestSupport::readFile(snapshot()), manifest);
  EXPECT_GE(workspace.descriptor(), 0);
  EXPECT_EQ(PackTest::permissionsOf(root / "store"), 0700u) << "created parents are private";
  EXPECT_EQ(PackTest::permissionsOf(folder()), 0700u);
  workspace.close();
  EXPECT_EQ(workspace.descriptor(), -1);
}

TEST_F(Workspace, ASecondOpenerInTheSameProcessFailsAtOnce) {
  std::optional<NativeModelPackDownloadWorkspace> first;
  first.emplace(folder(), manifest);
  auto error = expectThrows<Platform::FileSystemError>([&] { NativeModelPackDownloadWorkspace second(folder(), manifest); });
  EXPECT_EQ(error.code(), EWOULDBLOCK);
  EXPECT_EQ(error.path(), folder().string());
  first.reset();
  EXPECT_NO_THROW(NativeModelPackDownloadWorkspace again(folder(), manifest));
}

TEST_F(Workspace, ALockHeldByAnotherProcessRefusesThisOne) {
  LockHolder holder(folder(), manifest);
  ASSERT_EQ(holder.firstLine(), "locked");
  auto error = expectThrows<Platform::FileSystemError>([&] { NativeModelPackDownloadWorkspace mine(folder(), manifest); });
  EXPECT_EQ(error.code(), EWOULDBLOCK);
  EXPECT_EQ(error.path(), folder().string());
  EXPECT_EQ(holder.finish(), 0);
  EXPECT_NO_THROW(NativeModelPackDownloadWorkspace mine(folder(), manifest)) << "the lock ends with its process's release";
}

TEST_F(Workspace, ALockHeldHereRefusesAnotherProcess) {
  NativeModelPackDownloadWorkspace mine(folder(), manifest);
  LockHolder other(folder(), manifest);
  EXPECT_EQ(other.firstLine(), "busy");
  EXPECT_EQ(other.finish(), 2);
  mine.close();
  LockHolder later(folder(), manifest);
  EXPECT_EQ(later.firstLine(), "locked");
  EXPECT_EQ(later.finish(), 0);
}

TEST_F(Workspace, ManifestDataMustMatchTheSnapshot) {
  { NativeModelPackDownloadWorkspace first(folder(), manifest); }
  const auto before = fs::last_write_time(snapshot());
  { NativeModelPackDownloadWorkspace again(folder(), manifest); }
  EXPECT_EQ(fs::last_write_time(snapshot()), before) << "an equal snapshot is left alone";

  PackTest::writeSized(folder() / "weights.bin.download", 3);
  std::string changed = manifest;
  changed[3] = 'V';
  EXPECT_EQ(expectThrows<NativeModelPackError>([&] { NativeModelPackDownloadWorkspace other(folder(), changed); }),
            NativeModelPackError::manifestMismatch());
  EXPECT_EQ(TestSupport::readFile(snapshot()), manifest) << "never overwritten";
  EXPECT_TRUE(fs::exists(folder() / "weights.bin.download")) << "nothing in the workspace is touched";
  EXPECT_NO_THROW(NativeModelPackDownloadWorkspace relock(folder(), manifest)) << "a failed opening left no lock";
}

TEST_F(Workspace, SnapshotsThatAreNotSingleRegularFilesAreRefused) {
  fs::create_directories(folder());
  TestSupport::writeFile(root / "store/elsewhere", manifest);
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"hard link", [&] { fs::create_hard_link(root / "store/elsewhere", snapshot()); }},
      {"folder", [&] { fs::create_directory(snapshot()); }},
      {"symbolic link", [&] { fs::create_symlink(root / "store/elsewhere", snapshot()); }},
  };
  for (const auto& [name, make] : cases) {
    fs::remove_all(snapshot());
    make();
    EXPECT_EQ(expectThrows<NativeModelPackError>([&] { NativeModelPackDownloadWorkspace w(folder(), manifest); }),
              NativeModelPackError::invalidInventory())
        << name;
  }
}

TEST_F(Workspace, BadPathsAndDataSizesAreRefused) {
  const auto refused = [](const fs::path& path, const std::string& data) {
    return expectThrows<NativeModelPackError>([&] { NativeModelPackDownloadWorkspace w(path, data); });
  };
  EXPECT_EQ(refused(folder(), ""), NativeModelPackError::invalidInventory());
  EXPECT_EQ(refused(folder(), std::string(1048577, 'x')), NativeModelPackError::invalidInventory());
  EXPECT_FALSE(fs::exists(folder())) << "refused before any folder is created";
  EXPECT_NO_THROW(NativeModelPackDownloadWorkspace w(folder(), std::string(1048576, 'x')));
  EXPECT_EQ(refused("/", manifest), NativeModelPackError::invalidInventory());
  EXPECT_EQ(refused("relative/folder", manifest), NativeModelPackError::invalidInventory());

  TestSupport::writeFile(root / "a-file", "x");
  EXPECT_EQ(refused(root / "a-file/child", manifest), NativeModelPackError::invalidInventory());

  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  EXPECT_EQ(refused(root / "linked", manifest), NativeModelPackError::symbolicLink((root / "linked").string()));
  EXPECT_EQ(refused(root / "linked/inner", manifest), NativeModelPackError::symbolicLink((root / "linked").string()));
  EXPECT_FALSE(fs::exists(root / "real/inner")) << "nothing is created behind a link";
}

TEST_F(Workspace, CreatingFoldersKeepsExistingPermissions) {
  fs::create_directories(root / "open");
  fs::permissions(root / "open", fs::perms(0755));
  Lumora::createDirectoryRecursively(root / "open/a/b");
  EXPECT_EQ(PackTest::permissionsOf(root / "open"), 0755u);
  EXPECT_EQ(PackTest::permissionsOf(root / "open/a"), 0700u);
  EXPECT_EQ(PackTest::permissionsOf(root / "open/a/b"), 0700u);
}

}  // namespace
