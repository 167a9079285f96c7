#pragma once
#include <filesystem>
#include <string>

namespace TestSupport {

// A fresh directory under the system's temporary folder, removed with everything in it when
// the value is destroyed.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix = "lumora-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& contents);
std::string readFile(const std::filesystem::path& path);

}  // namespace TestSupport
