#include "LumoraMetal/Metal4DispatchCache.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "LumoraMetal/StandardError.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/ResidencySet.h"
#include "Platform/Metal/Tensor.h"
#include "Platform/Json/Json.h"

namespace LumoraMetal {

namespace {

void combine(size_t& hash, uint64_t value) {
  hash ^= std::hash<uint64_t>{}(value) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2);
}

template <class Pointer>
std::vector<uint64_t> sortedSerials(std::span<const Pointer> objects) {
  std::vector<uint64_t> serials;
  serials.reserve(objects.size());
  for (const auto& object : objects) serials.push_back(object->serial());
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  return serials;
}

int64_t commonCount(const std::vector<uint64_t>& left, const std::vector<uint64_t>& right) {
  int64_t count = 0;
  auto a = left.begin();
  auto b = right.begin();
  while (a != left.end() && b != right.end()) {
    if (*a < *b) {
      ++a;
    } else if (*b < *a) {
      ++b;
    } else {
      ++count;
      ++a;
      ++b;
    }
  }
  return count;
}

// An entry's strong references: the pipeline, then the bound resources in binding order.
std::vector<std::shared_ptr<const void>> pinnedBy(const Metal4DispatchOperation& operation) {
  std::vector<std::shared_ptr<const void>> pinned;
  pinned.reserve(operation.bindings.size() + 1);
  if (operation.isPrimitive()) {
    pinned.push_back(operation.performancePrimitive);
  } else {
    pinned.push_back(operation.pipeline);
  }
  for (const auto& binding : operation.bindings) {
    if (const auto* buffer = binding.asBuffer()) {
      pinned.push_back(buffer->buffer);
    } else {
      pinned.push_back(binding.asTensor()->tensor);
    }
  }
  return pinned;
}

}  // namespace

Metal4DispatchCacheRelease Metal4DispatchCacheRelease::fromJson(const Platform::Json::Value& value,
                                                                const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  Metal4DispatchCacheRelease release;
  release.releasedGraphs = reader.required<int64_t>("releasedGraphs");
  release.releasedArgumentTables = reader.required<int64_t>("releasedArgumentTables");
  release.releasedResidencySets = reader.required<int64_t>("releasedResidencySets");
  release.cachedGraphs = reader.required<int64_t>("cachedGraphs");
  release.cachedArgumentTables = reader.required<int64_t>("cachedArgumentTables");
  release.cachedResidencySets = reader.required<int64_t>("cachedResidencySets");
  return release;
}

Platform::Json::Value Metal4DispatchCacheRelease::toJson() const {
  Platform::Json::KeyedWriter writer;
  writer.required("releasedGraphs", releasedGraphs)
      .required("releasedArgumentTables", releasedArgumentTables)
      .required("releasedResidencySets", releasedResidencySets)
      .required("cachedGraphs", cachedGraphs)
      .required("cachedArgumentTables", cachedArgumentTables)
      .required("cachedResidencySets", cachedResidencySets);
  return writer.take();
}

size_t Metal4DispatchCache::TableKeyHash::operator()(const TableKey& key) const {
  size_t hash = 0;
  combine(hash, key.pipeline);
  for (const auto& binding : key.bindings) {
    // The discriminator keeps a buffer and a tensor of equal serials apart.
    combine(hash, binding.kind == BindingKey::Kind::buffer ? 0 : 1);
    combine(hash, binding.identity);
    if (binding.kind == BindingKey::Kind::buffer) combine(hash, static_cast<uint64_t>(binding.offset));
  }
  return hash;
}

size_t Metal4DispatchCache::ResidencyKeyHash::operator()(const ResidencyKey& key) const {
  size_t hash = 0;
  for (uint64_t id : key.buffers) combine(hash, id);
  combine(hash, ~uint64_t{0});
  for (uint64_t id : key.tensors) combine(hash, id);
  return hash;
}

size_t Metal4DispatchCache::ShapeHash::operator()(const Shape& shape) const {
  size_t hash = 0;
  for (uint64_t id : shape.pipelines) combine(hash, id);
  return hash;
}

Metal4DispatchCache::TableKey Metal4DispatchCache::tableKey(const Metal4DispatchOperation& operation) {
  TableKey key;
  key.pipeline = operation.operatorSerial();
  key.bindings.reserve(operation.bindings.size());
  for (const auto& binding : operation.bindings) {
    if (const auto* buffer = binding.asBuffer()) {
      key.bindings.push_back({BindingKey::Kind::buffer, buffer->buffer->serial(), buffer->offset});
    } else {
      key.bindings.push_back({BindingKey::Kind::tensor, binding.asTensor()->tensor->serial(), 0});
    }
  }
  return key;
}

Metal4DispatchCache::ResidencyKey Metal4DispatchCache::residencyKey(std::span<const std::shared_ptr<mtl::Buffer>> buffers,
                                                                    std::span<const std::shared_ptr<mtl::Tensor>> tensors) {
  return ResidencyKey{sortedSerials(buffers), sortedSerials(tensors)};
}

Metal4DispatchCache::Shape Metal4DispatchCache::shape(std::span<const Metal4DispatchOperation> operations) {
  Shape shape;
  shape.pipelines.reserve(operations.size());
  for (const auto& operation : operations) shape.pipelines.push_back(operation.operatorSerial());
  return shape;
}

Metal4DispatchCache::Signature Metal4DispatchCache::signature(std::span<const Metal4DispatchOperation> operations) {
  Signature signature;
  for (const auto& operation : operations) {
    signature.tokens.push_back(operation.operatorSerial());
    signature.layout.push_back(static_cast<int64_t>(operation.bindings.size()));
    for (const auto& binding : operation.bindings) {
      if (const auto* buffer = binding.asBuffer()) {
        signature.tokens.push_back(buffer->buffer->serial());
        signature.layout.push_back(buffer->offset);
      } else {
        signature.tokens.push_back(binding.asTensor()->tensor->serial());
        signature.layout.push_back(-1);
      }
    }
  }
  return signature;
}

Metal4DispatchCache::Lookup Metal4DispatchCache::lookup(std::span<const TableKey> tableKeys,
                                                        const ResidencyKey& residency) const {
  Lookup result;
  result.tables.reserve(tableKeys.size());
  std::lock_guard lock(lock_);
  for (const auto& key : tableKeys) {
    auto it = tables_.find(key);
    result.tables.push_back(it == tables_.end() ? nullptr : it->second.object);
  }
  if (auto it = residencySets_.find(residency); it != residencySets_.end()) result.residency = it->second.object;
  return result;
}

void Metal4DispatchCache::retainLocked(const Joined& joined) {
  for (size_t i = 0; i < joined.operations.size(); ++i) {
    const TableKey& key = joined.key.tables[i];
    if (auto it = tables_.find(key); it != tables_.end()) {
      it->second.count += 1;
    } else {
      tables_.emplace(key, Entry<mtl::ArgumentTable>{joined.tables[i], pinnedBy(joined.operations[i]), 1});
    }
  }
  if (auto it = residencySets_.find(joined.key.residency); it != residencySets_.end()) {
    it->second.count += 1;
  } else {
    residencySets_.emplace(joined.key.residency,
                           Entry<mtl::ResidencySet>{joined.residency, joined.residencyObjects, 1});
  }
}

void Metal4DispatchCache::releaseLocked(const GraphKey& key) {
  for (const auto& tableKey : key.tables) {
    auto it = tables_.find(tableKey);
    if (it == tables_.end()) continue;
    if (it->second.count > 1) {
      it->second.count -= 1;
    } else {
      tables_.erase(it);
    }
  }
  if (auto it = residencySets_.find(key.residency); it != residencySets_.end()) {
    it->second.count -= 1;
    if (it->second.count < 1) residencySets_.erase(it);
  }
}

void Metal4DispatchCache::keep(const Joined& joined) {
  Shape graphShape = shape(joined.operations);
  std::optional<Signature> missSignature;
  if (!joined.hit) missSignature = signature(joined.operations);
  const GraphKey& key = joined.key;

  std::lock_guard lock(lock_);
  bool recurs = false;
  if (joined.hit) {
    auto recurringEntry = recurring_.find(graphShape);
    if (last_ && last_->key == key && recurringEntry != recurring_.end() && recurringEntry->second.key == key) return;
    recurs = true;
  } else {
    auto previousEntry = previous_.find(graphShape);
    recurs = previousEntry != previous_.end() && previousEntry->second == *missSignature;
    previous_[graphShape] = std::move(*missSignature);
  }
  uint64_t creation = ++creations_;
  retainLocked(joined);
  if (last_) releaseLocked(last_->key);
  last_ = Kept{key, creation};
  if (!recurs) return;
  auto recurringEntry = recurring_.find(graphShape);
  if (recurringEntry != recurring_.end() && recurringEntry->second.key == key) return;
  retainLocked(joined);
  if (recurringEntry != recurring_.end()) {
    releaseLocked(recurringEntry->second.key);
    recurringEntry->second = Kept{key, creation};
  } else {
    recurring_.emplace(std::move(graphShape), Kept{key, creation});
  }
}

Metal4DispatchCacheMark Metal4DispatchCache::mark() const {
  std::lock_guard lock(lock_);
  return {creations_};
}

Metal4DispatchCacheRelease Metal4DispatchCache::release(uint64_t creation) {
  std::lock_guard lock(lock_);
  auto tablesBefore = static_cast<int64_t>(tables_.size());
  auto residencyBefore = static_cast<int64_t>(residencySets_.size());
  int64_t graphs = 0;
  if (last_ && last_->creation > creation) {
    releaseLocked(last_->key);
    last_.reset();
    ++graphs;
  }
  for (auto it = recurring_.begin(); it != recurring_.end();) {
    if (it->second.creation > creation) {
      releaseLocked(it->second.key);
      it = recurring_.erase(it);
      ++graphs;
    } else {
      ++it;
    }
  }
  Metal4DispatchCacheRelease result;
  result.releasedGraphs = graphs;
  result.releasedArgumentTables = tablesBefore - static_cast<int64_t>(tables_.size());
  result.releasedResidencySets = residencyBefore - static_cast<int64_t>(residencySets_.size());
  result.cachedGraphs = static_cast<int64_t>(recurring_.size()) + (last_ ? 1 : 0);
  result.cachedArgumentTables = static_cast<int64_t>(tables_.size());
  result.cachedResidencySets = static_cast<int64_t>(residencySets_.size());
  return result;
}

void Metal4DispatchCache::reportResourceChurn(std::span<const std::shared_ptr<mtl::Buffer>> buffers,
                                              std::span<const std::shared_ptr<mtl::Tensor>> tensors) {
  std::vector<uint64_t> bufferIDs = sortedSerials(buffers);
  std::vector<uint64_t> tensorIDs = sortedSerials(tensors);
  std::string line;
  {
    std::lock_guard lock(lock_);
    int64_t stable = commonCount(bufferIDs, previousBufferIDs_);
    int64_t stableTensors = commonCount(tensorIDs, previousTensorIDs_);
    line = "METAL_RESOURCE_CHURN buffers=" + std::to_string(bufferIDs.size()) + " stable=" + std::to_string(stable) +
           " tensors=" + std::to_string(tensorIDs.size()) + " stable_tensors=" + std::to_string(stableTensors) + "\n";
    previousBufferIDs_ = std::move(bufferIDs);
    previousTensorIDs_ = std::move(tensorIDs);
  }
  writeStandardError(line);
}

std::optional<int64_t> Metal4DispatchCache::tableCount(const TableKey& key) const {
  std::lock_guard lock(lock_);
  auto it = tables_.find(key);
  if (it == tables_.end()) return std::nullopt;
  return it->second.count;
}

std::optional<int64_t> Metal4DispatchCache::residencyCount(const ResidencyKey& key) const {
  std::lock_guard lock(lock_);
  auto it = residencySets_.find(key);
  if (it == residencySets_.end()) return std::nullopt;
  return it->second.count;
}

int64_t Metal4DispatchCache::cachedArgumentTableCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int64_t>(tables_.size());
}

int64_t Metal4DispatchCache::cachedResidencySetCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int64_t>(residencySets_.size());
}

std::optional<Metal4DispatchCache::Kept> Metal4DispatchCache::last() const {
  std::lock_guard lock(lock_);
  return last_;
}

std::optional<Metal4DispatchCache::Kept> Metal4DispatchCache::recurring(const Shape& shape) const {
  std::lock_guard lock(lock_);
  auto it = recurring_.find(shape);
  if (it == recurring_.end()) return std::nullopt;
  return it->second;
}

}  // namespace LumoraMetal
