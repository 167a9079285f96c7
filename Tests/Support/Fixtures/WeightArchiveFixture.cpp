#include "Support/Fixtures/WeightArchiveFixture.h"

#include <algorithm>
#include <memory>

#include "Support/Fixtures/SeededValues.h"

namespace TestFixtures {

using namespace LumoraWeights;

LumoraWeightByteProducer bytesProducer(std::vector<std::uint8_t> bytes) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  auto position = std::make_shared<std::size_t>(0);
  return LumoraWeightByteProducer{[data, position](std::int64_t budget) -> std::optional<std::vector<std::uint8_t>> {
    if (*position >= data->size()) return std::nullopt;
    const std::size_t take = std::min(data->size() - *position, static_cast<std::size_t>(budget));
    std::vector<std::uint8_t> chunk(data->begin() + static_cast<std::ptrdiff_t>(*position),
                                    data->begin() + static_cast<std::ptrdiff_t>(*position + take));
    *position += take;
    return chunk;
  }};
}

LumoraWeightArchiveTensorInput payloadInput(LumoraWeightTensorDescriptor descriptor, std::vector<std::uint8_t> bytes) {
  descriptor.payloadLength = bytes.size();
  return LumoraWeightArchiveTensorInput{std::move(descriptor), bytesProducer(std::move(bytes))};
}

LumoraWeightArchiveTensorInput rawInput(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                        std::vector<std::int64_t> shape, const std::vector<float>& values,
                                        std::optional<std::uint32_t> alignment) {
  std::vector<std::uint8_t> bytes = encodeElements(dtype, values);
  LumoraWeightTensorDescriptor descriptor(name, dtype, std::move(shape), bytes.size(), LumoraWeightStorageEncoding::raw,
                                          std::nullopt, alignment);
  return payloadInput(std::move(descriptor), std::move(bytes));
}

LumoraWeightArchiveTensorInput seededRawInput(const std::string& name, SafeTensorsKit::SafeTensorDType dtype,
                                              std::vector<std::int64_t> shape, std::uint64_t seed, float scale) {
  std::int64_t count = 1;
  for (std::int64_t d : shape) count *= d;
  SeededValues random(seed);
  return rawInput(name, dtype, std::move(shape), random.uniforms(static_cast<std::size_t>(count), scale));
}

void writeArchive(const std::filesystem::path& path, const std::vector<LumoraWeightArchiveTensorInput>& inputs,
                  const std::string& revision, std::uint32_t payloadAlignment) {
  LumoraWeightArchiveWriter(revision, payloadAlignment, 4096).write(inputs, path);
}

std::uint64_t readLittleEndian(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, int byteCount) {
  std::uint64_t value = 0;
  for (int i = byteCount - 1; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<std::uint64_t>(i));
  return value;
}

void patchLittleEndian(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t value, int byteCount) {
  for (int i = 0; i < byteCount; ++i) bytes.at(offset + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t archiveIndexOffset(const std::vector<std::uint8_t>& archive) {
  return readLittleEndian(archive, ArchiveHeaderField::indexOffset, 8);
}

std::uint64_t archiveEntryOffset(const std::vector<std::uint8_t>& archive, std::size_t i) {
  std::uint64_t offset = archiveIndexOffset(archive) + 16;
  for (std::size_t k = 0; k < i; ++k) offset += readLittleEndian(archive, offset, 8);
  return offset;
}

}  // namespace TestFixtures
