#pragma once
// The argument tables and residency sets of recent command graphs, so that a repeated graph
// finds them ready; the cache pins the pipelines, buffers and tensors they point to while they
// are cached. One cache belongs to each runtime.
//
// Keys identify objects by their serial (mtl::nextObjectSerial), never by address: an address
// can be reused by a new object once the old one is freed, a serial cannot. The recurrence
// signature uses the same serials.
//
// Which graphs stay cached: the most recent commit (`last`) and, per shape (the operations'
// pipelines in order), one recurring graph: a graph found complete in the cache, or one whose
// signature (objects and offsets in order) equals the previous miss of its shape. An entry lives
// while some kept graph uses it (`count`). A job takes a mark before it starts and releases
// everything kept since the mark when it ends.
//
// Thread-safe: one lock guards all state; keys and shapes are computed before it is taken.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "LumoraMetal/Metal4DispatchOperation.h"
#include "Platform/Json/JsonFwd.h"

namespace mtl {
class ArgumentTable;
class Buffer;
class ResidencySet;
class Tensor;
}  // namespace mtl

namespace LumoraMetal {

struct Metal4DispatchCacheMark {
  uint64_t creation = 0;
  bool operator==(const Metal4DispatchCacheMark&) const = default;
};

// JSON: an object with the six fields as required keys.
struct Metal4DispatchCacheRelease {
  int64_t releasedGraphs = 0;
  int64_t releasedArgumentTables = 0;
  int64_t releasedResidencySets = 0;
  int64_t cachedGraphs = 0;
  int64_t cachedArgumentTables = 0;
  int64_t cachedResidencySets = 0;
  bool operator==(const Metal4DispatchCacheRelease&) const = default;

  static Metal4DispatchCacheRelease fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

class Metal4DispatchCache {
 public:
  using ObjectID = uint64_t;

  struct BindingKey {
    enum class Kind { buffer, tensor };
    Kind kind = Kind::buffer;
    ObjectID identity = 0;
    int64_t offset = 0;  // 0 for a tensor
    bool operator==(const BindingKey&) const = default;
  };

  // The identity of one argument table.
  struct TableKey {
    ObjectID pipeline = 0;
    std::vector<BindingKey> bindings;
    bool operator==(const TableKey&) const = default;
  };

  // The identity of one residency set: the distinct buffers and tensors of a commit, each set
  // kept sorted so that equal sets compare and hash equal.
  struct ResidencyKey {
    std::vector<ObjectID> buffers;
    std::vector<ObjectID> tensors;
    bool operator==(const ResidencyKey&) const = default;
  };

  struct GraphKey {
    std::vector<TableKey> tables;
    ResidencyKey residency;
    bool operator==(const GraphKey&) const = default;
  };

  struct Shape {
    std::vector<ObjectID> pipelines;
    bool operator==(const Shape&) const = default;
  };

  // Per operation: the pipeline's serial then each resource's serial (tokens), and the binding
  // count then each buffer offset or -1 for a tensor (layout).
  struct Signature {
    std::vector<ObjectID> tokens;
    std::vector<int64_t> layout;
    bool operator==(const Signature&) const = default;
  };

  struct Kept {
    GraphKey key;
    uint64_t creation = 0;
  };

  // What the runtime hands back after a successful commit.
  struct Joined {
    std::vector<Metal4DispatchOperation> operations;
    GraphKey key;
    std::vector<std::shared_ptr<mtl::ArgumentTable>> tables;  // one per operation
    std::shared_ptr<mtl::ResidencySet> residency;
    std::vector<std::shared_ptr<const void>> residencyObjects;  // the buffers, then the tensors
    bool hit = false;  // the residency set and every table came from the cache
  };

  struct Lookup {
    std::vector<std::shared_ptr<mtl::ArgumentTable>> tables;  // null where not cached
    std::shared_ptr<mtl::ResidencySet> residency;             // null when not cached
  };

  struct TableKeyHash {
    size_t operator()(const TableKey& key) const;
  };
  struct ResidencyKeyHash {
    size_t operator()(const ResidencyKey& key) const;
  };
  struct ShapeHash {
    size_t operator()(const Shape& shape) const;
  };

  Metal4DispatchCache() = default;
  Metal4DispatchCache(const Metal4DispatchCache&) = delete;
  Metal4DispatchCache& operator=(const Metal4DispatchCache&) = delete;

  // Key builders (no lock).
  static TableKey tableKey(const Metal4DispatchOperation& operation);
  static ResidencyKey residencyKey(std::span<const std::shared_ptr<mtl::Buffer>> buffers,
                                   std::span<const std::shared_ptr<mtl::Tensor>> tensors);
  static Shape shape(std::span<const Metal4DispatchOperation> operations);
  static Signature signature(std::span<const Metal4DispatchOperation> operations);

  // The cached table of each key (or null) and the cached residency set (or null); counts are
  // not changed.
  Lookup lookup(std::span<const TableKey> tableKeys, const ResidencyKey& residency) const;
  // Records the graph of a finished commit.
  void keep(const Joined& joined);
  Metal4DispatchCacheMark mark() const;
  // Drops every graph kept after `creation` and reports what went and what stays.
  Metal4DispatchCacheRelease release(uint64_t creation);
  // Writes "METAL_RESOURCE_CHURN buffers=<n> stable=<n> tensors=<n> stable_tensors=<n>" to
  // standard error: how many of this commit's buffers and tensors the previous report also had.
  void reportResourceChurn(std::span<const std::shared_ptr<mtl::Buffer>> buffers,
                           std::span<const std::shared_ptr<mtl::Tensor>> tensors);

  // Inspection (for diagnostics and tests).
  std::optional<int64_t> tableCount(const TableKey& key) const;
  std::optional<int64_t> residencyCount(const ResidencyKey& key) const;
  int64_t cachedArgumentTableCount() const;
  int64_t cachedResidencySetCount() const;
  std::optional<Kept> last() const;
  std::optional<Kept> recurring(const Shape& shape) const;

 private:
  template <class T>
  struct Entry {
    std::shared_ptr<T> object;
    std::vector<std::shared_ptr<const void>> pinned;
    int64_t count = 0;
  };

  void retainLocked(const Joined& joined);
  void releaseLocked(const GraphKey& key);

  mutable std::mutex lock_;
  std::unordered_map<TableKey, Entry<mtl::ArgumentTable>, TableKeyHash> tables_;
  std::unordered_map<ResidencyKey, Entry<mtl::ResidencySet>, ResidencyKeyHash> residencySets_;
  std::optional<Kept> last_;
  std::unordered_map<Shape, Kept, ShapeHash> recurring_;
  std::unordered_map<Shape, Signature, ShapeHash> previous_;
  uint64_t creations_ = 0;
  std::vector<ObjectID> previousBufferIDs_;  // sorted
  std::vector<ObjectID> previousTensorIDs_;  // sorted
};

}  // namespace LumoraMetal
