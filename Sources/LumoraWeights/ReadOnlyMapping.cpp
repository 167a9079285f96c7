#include "LumoraWeights/ReadOnlyMapping.h"

#include <cerrno>

#include "LumoraWeights/LumoraWeightArchiveError.h"

namespace LumoraWeights {

std::shared_ptr<const ReadOnlyMapping> ReadOnlyMapping::open(const std::filesystem::path& url) {
  try {
    Platform::MappedFile file(url);
    if (file.size() == 0) throw LumoraWeightArchiveError::io(url.string(), EINVAL);
    return std::make_shared<const ReadOnlyMapping>(std::move(file));
  } catch (const Platform::MappedFile::Failure& failure) {
    throw LumoraWeightArchiveError::io(url.string(), failure.code() != 0 ? failure.code() : EOVERFLOW);
  }
}

}  // namespace LumoraWeights
