#include "SafeTensorsKit/SafeTensorsFile.h"

#include <algorithm>
#include <limits>

#include "SafeTensorsKit/DocumentReader.h"
#include "SafeTensorsKit/JSONDuplicateKeyValidator.h"
#include "SafeTensorsKit/TextKey.h"
#include "Platform/Json/Json.h"

namespace SafeTensorsKit {

namespace {

constexpr std::uint64_t maximumHeaderLength = 0x7FFFFFFFFFFFFFF7ULL;  // 8 + N stays a signed 64-bit value
constexpr std::string_view metadataKey = "__metadata__";

std::uint64_t readLittleEndian64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  return value;
}

SafeTensorDescriptor checkTensor(const std::string& name, const SafeTensorsFile::RawTensor& raw,
                                 std::int64_t dataSectionOffset, std::int64_t fileSize) {
  std::optional<SafeTensorDType> dtype = safeTensorDTypeFromRawValue(raw.dtype);
  if (!dtype) throw SafeTensorsError::unsupportedDType(raw.dtype);

  std::uint64_t elementCount = 1;
  for (std::int64_t dimension : raw.shape) {
    if (dimension < 0) throw SafeTensorsError::invalidDimension(name, dimension);
    if (__builtin_mul_overflow(elementCount, static_cast<std::uint64_t>(dimension), &elementCount)) {
      throw SafeTensorsError::sizeOverflow(name);
    }
  }
  std::uint64_t byteCount = 0;
  if (__builtin_mul_overflow(elementCount, elementSize(*dtype), &byteCount)) throw SafeTensorsError::sizeOverflow(name);

  if (raw.dataOffsets.size() != 2 || raw.dataOffsets[1] < raw.dataOffsets[0]) {
    throw SafeTensorsError::invalidOffsets(name);
  }
  const std::uint64_t begin = raw.dataOffsets[0];
  const std::uint64_t end = raw.dataOffsets[1];
  if (end - begin != byteCount) throw SafeTensorsError::sizeMismatch(name, byteCount, end - begin);

  const std::uint64_t dataSectionSize = static_cast<std::uint64_t>(fileSize - dataSectionOffset);
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  if (end > dataSectionSize ||
      begin > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(dataSectionOffset, static_cast<std::int64_t>(begin), &lower) ||
      __builtin_add_overflow(dataSectionOffset, static_cast<std::int64_t>(end), &upper)) {
    throw SafeTensorsError::tensorOutOfBounds(name);
  }

  SafeTensorDescriptor descriptor;
  descriptor.name = name;
  descriptor.dtype = *dtype;
  descriptor.shape = raw.shape;
  descriptor.dataOffsets = {begin, end};
  descriptor.dataRange = {lower, upper};
  descriptor.elementCount = elementCount;
  descriptor.byteCount = byteCount;
  return descriptor;
}

void checkOverlaps(const std::vector<const SafeTensorDescriptor*>& descriptors) {
  std::vector<const SafeTensorDescriptor*> sorted = descriptors;
  std::sort(sorted.begin(), sorted.end(), [](const SafeTensorDescriptor* a, const SafeTensorDescriptor* b) {
    if (a->dataRange.lowerBound != b->dataRange.lowerBound) return a->dataRange.lowerBound < b->dataRange.lowerBound;
    if (a->dataRange.upperBound != b->dataRange.upperBound) return a->dataRange.upperBound < b->dataRange.upperBound;
    return a->name < b->name;
  });
  if (sorted.empty()) return;
  const SafeTensorDescriptor* reaching = sorted.front();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const SafeTensorDescriptor* next = sorted[i];
    if (next->dataRange.lowerBound < reaching->dataRange.upperBound) {
      throw SafeTensorsError::overlappingTensors(reaching->name, next->name);
    }
    if (next->dataRange.upperBound > reaching->dataRange.upperBound) reaching = next;
  }
}

SafeTensorsFile::RawTensor decodeRawTensor(const DocumentReader::Document& value, const Platform::Json::CodingPath& path) {
  DocumentReader::requireObject(value, path);
  SafeTensorsFile::RawTensor raw;
  raw.dtype = DocumentReader::decodeString(DocumentReader::required(value, "dtype", path), Platform::Json::childPath(path, "dtype"));
  raw.shape = DocumentReader::decodeInt64Array(DocumentReader::required(value, "shape", path), Platform::Json::childPath(path, "shape"));
  raw.dataOffsets = DocumentReader::decodeUInt64Array(DocumentReader::required(value, "data_offsets", path),
                                                      Platform::Json::childPath(path, "data_offsets"));
  return raw;
}

// `order` lists the top-level member names in header order, as the duplicate scan found them.
SafeTensorsFile::Header decodeHeader(const DocumentReader::Document& document, const std::vector<std::string>& order) {
  DocumentReader::requireObject(document, {});
  SafeTensorsFile::Header header;
  header.tensors.reserve(order.size());
  for (const std::string& name : order) {
    auto it = document.find(name);
    if (it == document.end()) continue;
    if (name == metadataKey) {
      header.metadata = DocumentReader::decodeStringMap(*it, name);
    } else {
      header.tensors.emplace_back(name, decodeRawTensor(*it, name));
    }
  }
  return header;
}

}  // namespace

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path& url) {
  auto state = std::make_shared<State>();
  state->url = url;
  state->mapping = SafeTensorsMapping::open(url);
  const std::span<const std::uint8_t> file = state->mapping->storage();
  const std::int64_t size = state->mapping->count();

  if (size < 8) throw SafeTensorsError::fileTooSmall(size);
  const std::uint64_t headerLength = readLittleEndian64(file.first(8));
  if (headerLength > maximumHeaderLength) throw SafeTensorsError::headerLengthOverflow(headerLength);
  if (headerLength > static_cast<std::uint64_t>(size - 8)) throw SafeTensorsError::truncatedHeader(headerLength, size - 8);
  const std::span<const std::uint8_t> headerBytes = file.subspan(8, static_cast<std::size_t>(headerLength));
  if (!isValidUTF8(headerBytes)) throw SafeTensorsError::invalidUTF8Header();

  JSONDuplicateKeyValidator scan(headerBytes);
  scan.recordMemberNames({});
  scan.recordDuplicatesUpToDepth(0);
  try {
    scan.parseValue({});
    scan.skipWhitespace();
    if (!scan.atEnd()) throw JSONDuplicateKeyValidator::ValidationError(JSONDuplicateKeyValidator::ValidationError::Kind::malformed);
  } catch (const JSONDuplicateKeyValidator::ValidationError& failure) {
    throw SafeTensorsError::invalidJSON(failure.what());
  } catch (const Platform::Json::DecodingError& failure) {
    throw SafeTensorsError::invalidJSON(failure.fullDescription());
  }
  for (const auto& duplicate : scan.duplicates()) {
    if (duplicate.path.empty() && duplicate.key != metadataKey) throw SafeTensorsError::duplicateTensorName(duplicate.key);
  }

  Header header;
  try {
    header = decodeHeader(DocumentReader::parse(headerBytes), scan.recordedMemberNames());
  } catch (const Platform::Json::DecodingError& failure) {
    throw SafeTensorsError::invalidJSON(failure.fullDescription());
  }

  state->dataSectionOffset = static_cast<std::int64_t>(8 + headerLength);
  state->fileSize = size;
  state->metadata = std::move(header.metadata);
  std::vector<const SafeTensorDescriptor*> checked;
  checked.reserve(header.tensors.size());
  state->tensors.reserve(header.tensors.size());
  for (const auto& [name, raw] : header.tensors) {
    auto [it, inserted] = state->tensors.emplace(name, checkTensor(name, raw, state->dataSectionOffset, size));
    if (inserted) checked.push_back(&it->second);
  }
  checkOverlaps(checked);
  for (const auto& [name, descriptor] : state->tensors) state->namesByTextKey.emplace(textKey(name), name);
  state_ = std::move(state);
}

const SafeTensorDescriptor& SafeTensorsFile::lookup(std::string_view name) const {
  auto it = state_->tensors.find(std::string(name));
  if (it != state_->tensors.end()) return it->second;
  auto key = state_->namesByTextKey.find(textKey(name));
  if (key != state_->namesByTextKey.end()) return state_->tensors.at(key->second);
  throw SafeTensorsError::tensorNotFound(std::string(name));
}

SafeTensorDescriptor SafeTensorsFile::descriptor(std::string_view name) const { return lookup(name); }

MappedBytes SafeTensorsFile::data(std::string_view name) const { return data(lookup(name)); }

MappedBytes SafeTensorsFile::data(const SafeTensorDescriptor& descriptor) const {
  auto it = state_->tensors.find(descriptor.name);
  if (it == state_->tensors.end() || !(it->second == descriptor)) {
    throw SafeTensorsError::tensorNotFound(descriptor.name);
  }
  return state_->mapping->data(descriptor.dataRange);
}

}  // namespace SafeTensorsKit
