#pragma once
// The only form in which student features are accepted: a producer's "done" reply verified
// against the request, the greeting, the admitted folder reference and the published file.
#include <filesystem>
#include <memory>
#include <vector>

#include "LumoraInference/GlintraFeatureDone.h"
#include "LumoraInference/GlintraFeatureReference.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

namespace LumoraInference {

class GlintraFeatureResult {
 public:
  // Verifies everything or throws; the file is never touched here.
  GlintraFeatureResult(const GlintraFeatureDone& done, const GlintraFeatureRequest& request,
                       const std::filesystem::path& url, const GlintraFeatureReady& ready,
                       const GlintraFeatureReference& reference);

  const std::filesystem::path& url() const { return url_; }
  const GlintraFeatureDone& metadata() const { return metadata_; }
  const SafeTensorsKit::SafeTensorsFile& archive() const { return archive_; }
  const std::vector<std::int64_t>& inputIDs() const { return inputIDs_; }
  const std::vector<std::int64_t>& positions() const { return positions_; }
  const std::vector<std::int64_t>& validMask() const { return validMask_; }

  // The file is removed once the last copy of this result is gone (the mapping stays valid
  // until then), unless `keepFile()` is called on any copy first.
  void removeFileWhenReleased();
  void keepFile();

 private:
  struct Disposal {
    std::filesystem::path path;
    bool keep = false;
    ~Disposal();
  };
  std::filesystem::path url_;
  GlintraFeatureDone metadata_;
  // Filled while `archive_` is verified, so declared before it.
  std::vector<std::int64_t> inputIDs_;
  std::vector<std::int64_t> positions_;
  std::vector<std::int64_t> validMask_;
  SafeTensorsKit::SafeTensorsFile archive_;
  std::shared_ptr<Disposal> disposal_;
};

}  // namespace LumoraInference
