#include "LumoraMetal/LumoraMetalWeightArchive.h"

#include <unistd.h>

#include <cstring>
#include <limits>

#include "LumoraWeights/LumoraClosedTensorKeys.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/Tensor.h"

namespace LumoraMetal {

using LumoraWeights::LumoraWeightArchiveEntry;
using LumoraWeights::LumoraWeightArchiveReader;
using LumoraWeights::LumoraWeightStorageEncoding;

LumoraMetalWeightArchive::LumoraMetalWeightArchive(std::shared_ptr<const LumoraWeightArchiveReader> reader,
                                                   std::shared_ptr<mtl::Device> device, bool closedNaming)
    : reader_(std::move(reader)),
      device_(std::move(device)),
      closedNaming_(closedNaming),
      pageSize_(static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE))) {}

LumoraMetalWeightArchive::LumoraMetalWeightArchive(const std::filesystem::path& url, std::shared_ptr<mtl::Device> device,
                                                   bool closedNaming)
    : LumoraMetalWeightArchive(std::make_shared<const LumoraWeightArchiveReader>(url), std::move(device),
                               closedNaming) {}

std::string LumoraMetalWeightArchive::storedName(std::string_view name) const {
  if (closedNaming_) return LumoraWeights::LumoraClosedTensorKeys::closedName(name);
  return std::string(name);
}

LumoraMetalWeight LumoraMetalWeightArchive::weight(std::string_view name) {
  const std::string key = storedName(name);
  {
    std::lock_guard guard(lock_);
    if (auto found = buffers_.find(key); found != buffers_.end()) return found->second;
  }
  LumoraWeightArchiveEntry entry = reader_->entry(key);
  const std::int64_t length = static_cast<std::int64_t>(entry.payloadLength);
  if (length == 0) throw LumoraMetalWeightArchiveError::emptyTensor(key);
  if (length < 0 || length > std::numeric_limits<std::int64_t>::max() - (pageSize_ - 1)) {
    throw LumoraMetalWeightArchiveError::lengthOverflow(key);
  }
  const std::int64_t rounded = (length + pageSize_ - 1) / pageSize_ * pageSize_;
  std::shared_ptr<mtl::Buffer> buffer = reader_->withPayload(key, [&](std::span<const std::uint8_t> payload) {
    return makeBuffer(payload.data(), rounded, entry, length, key);
  });
  std::lock_guard guard(lock_);
  auto [slot, inserted] = buffers_.try_emplace(key, LumoraMetalWeight{std::move(entry), std::move(buffer)});
  return slot->second;
}

std::shared_ptr<mtl::Buffer> LumoraMetalWeightArchive::makeBuffer(const std::uint8_t* start, std::int64_t rounded,
                                                                  const LumoraWeightArchiveEntry& entry,
                                                                  std::int64_t length, const std::string& key) const {
  if (start == nullptr) throw LumoraMetalWeightArchiveError::noCopyBufferCreationFailed(key, rounded);
  const std::uint64_t fileSize = reader_->fileSize();
  const bool spanInsideFile = fileSize >= entry.payloadOffset &&
                              fileSize - entry.payloadOffset >= static_cast<std::uint64_t>(rounded);
  if (spanInsideFile && !noCopyRefused_) {
    try {
      // The deallocator only keeps the reader, and with it the mapping, alive.
      auto keepAlive = reader_;
      auto buffer = device_->makeBufferNoCopy(start, static_cast<std::uint64_t>(rounded), [keepAlive] {});
      buffer->setLabel(key);
      return buffer;
    } catch (const mtl::Error&) {
      // The device cannot wrap this span (an unaligned payload, for one); copy it instead.
    }
  }
  try {
    auto buffer = device_->makeBuffer(static_cast<std::uint64_t>(length));
    std::memcpy(buffer->contents(), start, static_cast<std::size_t>(length));
    buffer->setLabel(key + kCopiedSuffix);
    return buffer;
  } catch (const mtl::Error&) {
    throw LumoraMetalWeightArchiveError::noCopyBufferCreationFailed(key, rounded);
  }
}

std::shared_ptr<mtl::Tensor> LumoraMetalWeightArchive::nativeInt4Tensor(std::string_view name) {
  const std::string key = storedName(name);
  {
    std::lock_guard guard(lock_);
    if (auto found = nativeInt4Tensors_.find(key); found != nativeInt4Tensors_.end()) return found->second;
  }
  // The closed-key table leaves a closed key unchanged, so passing the stored key is safe.
  LumoraMetalWeight resolved = weight(key);
  const LumoraWeightArchiveEntry& entry = resolved.entry;
  const bool suitable = entry.storageEncoding == LumoraWeightStorageEncoding::nativeInt4UE8M0 &&
                        entry.quantization.has_value() && entry.quantization->groupSize == 32 &&
                        entry.quantization->scaleDType == SafeTensorsKit::SafeTensorDType::u8 &&
                        entry.originalDimensions.size() == 2 &&
                        static_cast<std::int64_t>(entry.quantization->paddedColumns) >= 0;
  if (!suitable) throw LumoraMetalWeightArchiveError::emptyTensor(key);
  const std::int64_t rows = entry.originalDimensions[0];
  const std::int64_t columns = static_cast<std::int64_t>(entry.quantization->paddedColumns);
  std::int64_t elements = 0;
  const std::string bufferLabel = resolved.buffer->label().empty() ? "native-int4" : resolved.buffer->label();
  const auto bufferLength = static_cast<std::int64_t>(resolved.buffer->length());
  if (__builtin_mul_overflow(rows, columns, &elements)) {
    throw LumoraMetalWeightArchiveError::noCopyBufferCreationFailed(bufferLabel, bufferLength);
  }

  const std::int64_t dimensions[] = {columns, rows};
  const std::int64_t strides[] = {1, columns};
  const std::int64_t blockFactors[] = {32, 1};
  auto dimensionExtents = mtl::TensorExtents::make(dimensions);
  auto strideExtents = mtl::TensorExtents::make(strides);
  auto blockExtents = mtl::TensorExtents::make(blockFactors);
  std::shared_ptr<mtl::Tensor> tensor;
  if (dimensionExtents && strideExtents && blockExtents) {
    mtl::TensorDescriptor descriptor;
    descriptor.dimensions = *dimensionExtents;
    descriptor.strides = *strideExtents;
    descriptor.dataType = mtl::TensorDataType::int4;
    descriptor.usage = mtl::TensorUsage::compute;
    descriptor.auxiliaryPlanes[1] = mtl::AuxiliaryPlaneDescriptor{mtl::TensorDataType::ue8m0, *blockExtents};
    std::vector<mtl::TensorAttachment> attachments{
        {0, resolved.buffer, 0},
        {1, resolved.buffer, static_cast<std::uint64_t>(elements / 2)},
    };
    try {
      tensor = device_->makeTensor(descriptor, attachments);
    } catch (const mtl::Error&) {
      tensor = nullptr;
    }
  }
  if (!tensor) throw LumoraMetalWeightArchiveError::noCopyBufferCreationFailed(bufferLabel, bufferLength);
  std::lock_guard guard(lock_);
  auto [slot, inserted] = nativeInt4Tensors_.try_emplace(key, std::move(tensor));
  return slot->second;
}

void LumoraMetalWeightArchive::preload(const std::vector<std::string>& names) {
  for (const auto& name : names) weight(name);
}

std::vector<std::string> LumoraMetalWeightArchive::residentBufferNames() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  names.reserve(buffers_.size());
  for (const auto& [name, weight] : buffers_) names.push_back(name);
  return names;
}

std::int64_t LumoraMetalWeightArchive::residentBufferCount() const {
  std::lock_guard guard(lock_);
  return static_cast<std::int64_t>(buffers_.size());
}

void LumoraMetalWeightArchive::evictResidentBuffers() {
  std::lock_guard guard(lock_);
  buffers_.clear();
  nativeInt4Tensors_.clear();
}

}  // namespace LumoraMetal
