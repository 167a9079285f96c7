#pragma once
// Helpers shared by the application module's tests: records with pictures on disk, and a file
// manager that fails chosen operations on purpose.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LumoraDomain/RenderRecord.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/FileSystemError.h"
#include "Platform/Foundation/UUID.h"

namespace AppTesting {

inline LumoraDomain::RenderRecord record(const std::string& picture, double createdAt,
                                         const std::string& description = "a lighthouse at dusk") {
  return LumoraDomain::RenderRecord::make(LumoraDomain::RenderRecordID{Platform::UUID::random()},
                                          LumoraDomain::OutputAssetReference{picture}, Platform::Date{createdAt},
                                          description, std::nullopt, LumoraDomain::PixelDimensions{64, 48},
                                          std::nullopt, std::nullopt, LumoraDomain::RenderMigrationMetadata::current());
}

// Passes everything to the real file system unless a test arms a failure.
class FaultyFileManager : public Platform::FileManager {
 public:
  // Fail the next atomic writes (when set, with this errno).
  std::optional<int> writeFailure;
  // Fail moves whose source is this path.
  std::optional<std::filesystem::path> failMovesFrom;
  // Let the Trash take the item but report no location.
  bool trashWithoutLocation = false;
  int writes = 0;

  void writeAtomically(const std::filesystem::path& path, std::string_view bytes) override {
    ++writes;
    if (writeFailure) throw Platform::FileSystemError("rename", path.string(), *writeFailure);
    FileManager::writeAtomically(path, bytes);
  }
  void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination) override {
    if (failMovesFrom && *failMovesFrom == source) throw Platform::FileSystemError("rename", source.string(), EIO);
    FileManager::moveItem(source, destination);
  }
  std::optional<std::filesystem::path> trashItem(const std::filesystem::path& path) override {
    auto location = FileManager::trashItem(path);
    if (trashWithoutLocation) return std::nullopt;
    return location;
  }
};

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
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The error a call throws, as the given type; a failure when it throws nothing or something else.
template <class E, class F>
std::optional<E> errorOf(F&& operation) {
  try {
    operation();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "unexpected error: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error thrown";
  return std::nullopt;
}

// The sentence of whatever a call throws; empty (and a failure) when it throws nothing.
template <class F>
std::string messageOf(F&& operation) {
  try {
    operation();
  } catch (const std::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error thrown";
  return {};
}

}  // namespace AppTesting
