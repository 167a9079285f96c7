#include "SafeTensorsKit/SafeTensorsMapping.h"

namespace SafeTensorsKit {

std::shared_ptr<const SafeTensorsMapping> SafeTensorsMapping::open(const std::filesystem::path& url) {
  try {
    return std::shared_ptr<const SafeTensorsMapping>(new SafeTensorsMapping(Platform::MappedFile(url)));
  } catch (const Platform::MappedFile::Failure& failure) {
    switch (failure.step()) {
      case Platform::MappedFile::Step::open: throw SafeTensorsError::fileOpenFailed(url.string(), failure.code());
      case Platform::MappedFile::Step::stat: throw SafeTensorsError::fileStatFailed(url.string(), failure.code());
      case Platform::MappedFile::Step::map: throw SafeTensorsError::mappingFailed(url.string(), failure.code());
    }
    throw;
  }
}

std::span<const std::uint8_t> SafeTensorsMapping::checkedSpan(HalfOpenRange<std::int64_t> range) const {
  if (range.lowerBound < 0 || range.lowerBound > range.upperBound || range.upperBound > count()) {
    throw SafeTensorsError::invalidDataRange(range);
  }
  if (range.lowerBound == range.upperBound) return {};
  return storage().subspan(static_cast<std::size_t>(range.lowerBound),
                           static_cast<std::size_t>(range.upperBound - range.lowerBound));
}

MappedBytes SafeTensorsMapping::data(HalfOpenRange<std::int64_t> range) const {
  std::span<const std::uint8_t> span = checkedSpan(range);
  return MappedBytes(shared_from_this(), span);
}

}  // namespace SafeTensorsKit
