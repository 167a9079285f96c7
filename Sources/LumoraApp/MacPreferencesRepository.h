#pragma once
// The studio's current draft in one JSON file ("draft-v1.json" in the support folder, holding a
// version-2 envelope), so the studio reopens with the settings it was closed with. Only an absent
// file means "no draft"; a file that cannot be read or decoded fails the load and is left as it
// is. Each save replaces the file atomically, so a failed save keeps the previous draft.
// Main thread only.
#include <filesystem>
#include <optional>

#include "LumoraDomain/GenerationDraft.h"
#include "Platform/Foundation/FileManager.h"

namespace Lumora {

class MacPreferencesRepository {
 public:
  // `files` must outlive the repository; tests pass one that fails on purpose.
  explicit MacPreferencesRepository(std::filesystem::path url,
                                    Platform::FileManager& files = Platform::FileManager::defaultManager())
      : url_(std::move(url)), files_(&files) {}

  const std::filesystem::path& url() const { return url_; }

  // The stored draft, or none when there is no draft file. Any stored version that decodes is accepted.
  std::optional<LumoraDomain::GenerationDraft> loadDraft();
  // Stores `draft` as version 2, replacing the previous file.
  void saveDraft(const LumoraDomain::GenerationDraft& draft);

 private:
  std::filesystem::path url_;
  Platform::FileManager* files_;
};

}  // namespace Lumora
