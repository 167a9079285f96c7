#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "Platform/Foundation/MappedFile.h"
#include "Support/TemporaryDirectory.h"

using Platform::MappedFile;

TEST(MappedFile, MapsTheWholeFileReadOnly) {
  TestSupport::TemporaryDirectory dir;
  TestSupport::writeFile(dir / "f", "hello");
  MappedFile file(dir / "f");
  ASSERT_EQ(file.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data()), file.size()), "hello");
  // Moving hands the mapping over; the source is left empty.
  MappedFile moved = std::move(file);
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.data(), nullptr);
}

TEST(MappedFile, EmptyFileMapsNothing) {
  TestSupport::TemporaryDirectory dir;
  TestSupport::writeFile(dir / "empty", "");
  MappedFile file(dir / "empty");
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.data(), nullptr);
  EXPECT_TRUE(file.bytes().empty());
}

TEST(MappedFile, FailuresNameTheStepPathAndErrorNumber) {
  TestSupport::TemporaryDirectory dir;
  try {
    MappedFile file(dir / "missing");
    FAIL();
  } catch (const MappedFile::Failure& failure) {
    EXPECT_EQ(failure.step(), MappedFile::Step::open);
    EXPECT_EQ(failure.code(), ENOENT);
    EXPECT_EQ(failure.path(), (dir / "missing").string());
  }
  try {
    MappedFile file(dir.path());
    FAIL();
  } catch (const MappedFile::Failure& failure) {
    EXPECT_EQ(failure.step(), MappedFile::Step::map);
  }
}
