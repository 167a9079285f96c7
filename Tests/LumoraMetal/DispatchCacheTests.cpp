// The dispatch cache on its own: which graphs stay cached, the entry counts, releases since a
// mark, identities that survive address reuse, and the churn line.
#include <gtest/gtest.h>

#include "LumoraMetal/Metal4DispatchCache.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/ResidencySet.h"
#include "Platform/Metal/Tensor.h"
#include "RuntimeTesting.h"
#include "Platform/Json/Json.h"

namespace {

using LumoraMetal::Metal4DispatchCache;
using LumoraMetal::Metal4DispatchCacheRelease;
using LumoraMetal::Metal4DispatchOperation;
using RuntimeTesting::at;
using RuntimeTesting::operation;
using Operations = std::vector<Metal4DispatchOperation>;

// What the runtime would hand back after committing `operations` (fresh tables and set).
Metal4DispatchCache::Joined joined(const Operations& operations, bool hit) {
  auto device = TestSupport::gpuDevice();
  Metal4DispatchCache::Joined result;
  result.operations = operations;
  std::vector<std::shared_ptr<mtl::Buffer>> buffers;
  std::vector<std::shared_ptr<mtl::Tensor>> tensors;
  for (const auto& op : operations) {
    result.key.tables.push_back(Metal4DispatchCache::tableKey(op));
    result.tables.push_back(device->makeArgumentTable({static_cast<uint32_t>(op.bindings.size()), true, ""}));
    for (const auto& binding : op.bindings) {
      if (const auto* buffer = binding.asBuffer()) {
        if (std::find(buffers.begin(), buffers.end(), buffer->buffer) == buffers.end()) buffers.push_back(buffer->buffer);
      } else if (std::find(tensors.begin(), tensors.end(), binding.asTensor()->tensor) == tensors.end()) {
        tensors.push_back(binding.asTensor()->tensor);
      }
    }
  }
  result.key.residency = Metal4DispatchCache::residencyKey(buffers, tensors);
  result.residency = device->makeResidencySet({});
  for (const auto& buffer : buffers) result.residencyObjects.push_back(buffer);
  for (const auto& tensor : tensors) result.residencyObjects.push_back(tensor);
  result.hit = hit;
  return result;
}

class DispatchCacheTest : public ::testing::Test {
 protected:
  // Commits as the runtime would: a hit when every table and the set are found.
  bool commit(const Operations& operations) {
    auto graph = joined(operations, false);
    auto found = cache.lookup(graph.key.tables, graph.key.residency);
    graph.hit = found.residency != nullptr &&
                std::all_of(found.tables.begin(), found.tables.end(), [](const auto& table) { return table != nullptr; });
    cache.keep(graph);
    return graph.hit;
  }
  int64_t count(const Metal4DispatchOperation& op) { return cache.tableCount(Metal4DispatchCache::tableKey(op)).value_or(0); }

  Metal4DispatchCache cache;
  std::shared_ptr<mtl::Buffer> a = RuntimeTesting::ints(16);
  std::shared_ptr<mtl::Buffer> b = RuntimeTesting::ints(16);
  Operations graph{operation("add_one", {at(a)}), operation("double_into", {at(a), at(b, 16)})};
  Operations other{operation("add_one", {at(b)})};
};

TEST_F(DispatchCacheTest, AGraphCommittedOnceIsHeldByLastOnly) {
  EXPECT_FALSE(commit(graph));
  EXPECT_EQ(count(graph[0]), 1);
  EXPECT_EQ(count(graph[1]), 1);
  auto shape = Metal4DispatchCache::shape(graph);
  EXPECT_EQ(cache.last()->creation, 1u);
  EXPECT_FALSE(cache.recurring(shape).has_value());
  // The next graph takes `last`; nothing else held the first.
  EXPECT_FALSE(commit(other));
  EXPECT_EQ(count(graph[1]), 0);
  EXPECT_EQ(cache.cachedArgumentTableCount(), 1);
  EXPECT_EQ(cache.cachedResidencySetCount(), 1);
}

TEST_F(DispatchCacheTest, ARepeatedGraphRecursAndASteadyLoopChangesNothing) {
  commit(graph);
  EXPECT_TRUE(commit(graph));
  auto shape = Metal4DispatchCache::shape(graph);
  ASSERT_TRUE(cache.recurring(shape).has_value());
  EXPECT_EQ(cache.recurring(shape)->creation, 2u);
  EXPECT_EQ(count(graph[0]), 2);
  EXPECT_EQ(cache.residencyCount(Metal4DispatchCache::residencyKey(std::vector{a, b}, {})), 2);
  EXPECT_TRUE(commit(graph));
  EXPECT_EQ(cache.mark().creation, 2u);  // no creation number spent
  EXPECT_EQ(count(graph[0]), 2);

  // A mark taken now, then identical commits only: the release frees nothing.
  auto mark = cache.mark();
  commit(graph);
  auto release = cache.release(mark.creation);
  EXPECT_EQ(release, (Metal4DispatchCacheRelease{0, 0, 0, 2, 2, 1}));

  // Another graph takes `last`; the recurring one stays with count 1.
  commit(other);
  EXPECT_EQ(count(graph[0]), 1);
  EXPECT_TRUE(commit(graph));
}

TEST_F(DispatchCacheTest, ReleasingSinceZeroDropsEverythingAndUnpinsTheResources) {
  std::weak_ptr<mtl::Buffer> watched = b;
  commit(graph);
  commit(graph);
  commit(other);
  auto release = cache.release(0);
  // `last` (other) and the recurring graph; 3 tables (other's add_one(b) is its own key) and 2 sets.
  EXPECT_EQ(release, (Metal4DispatchCacheRelease{2, 3, 2, 0, 0, 0}));
  EXPECT_FALSE(cache.last().has_value());

  // While cached, the entries keep their resources alive.
  commit(graph);
  graph.clear();
  other.clear();
  b.reset();
  EXPECT_FALSE(watched.expired());
  cache.release(0);
  EXPECT_TRUE(watched.expired());
}

TEST_F(DispatchCacheTest, ASignatureSeenBeforeMakesAMissRecurring) {
  commit(graph);
  cache.release(0);
  // All entries are gone, so this is a miss; its signature equals the previous one of its shape.
  EXPECT_FALSE(commit(graph));
  EXPECT_TRUE(cache.recurring(Metal4DispatchCache::shape(graph)).has_value());

  // One offset changed: another table key and another signature, so not recurring.
  Operations moved{operation("add_one", {at(a)}), operation("double_into", {at(a), at(b, 20)})};
  EXPECT_NE(Metal4DispatchCache::tableKey(moved[1]), Metal4DispatchCache::tableKey(graph[1]));
  EXPECT_NE(Metal4DispatchCache::signature(moved), Metal4DispatchCache::signature(graph));
  cache.release(0);
  Metal4DispatchCache fresh;
  auto first = joined(moved, false);
  fresh.keep(joined(graph, false));
  fresh.keep(first);
  EXPECT_FALSE(fresh.recurring(Metal4DispatchCache::shape(moved)).has_value());
}

TEST_F(DispatchCacheTest, OperationsWithOneTableKeyShareOneEntry) {
  Operations twice{operation("add_one", {at(a)}), operation("add_one", {at(a)})};
  commit(twice);
  EXPECT_EQ(count(twice[0]), 2);
  EXPECT_EQ(cache.cachedArgumentTableCount(), 1);
  EXPECT_EQ(cache.release(0), (Metal4DispatchCacheRelease{1, 1, 1, 0, 0, 0}));
}

TEST_F(DispatchCacheTest, KeysOfANewBufferNeverMatchAFreedOne) {
  auto device = TestSupport::gpuDevice();
  auto old = device->makeBuffer(64);
  const void* address = old.get();
  Operations before{operation("add_one", {at(old)})};
  auto oldKey = Metal4DispatchCache::tableKey(before[0]);
  auto oldSignature = Metal4DispatchCache::signature(before);
  before.clear();
  old.reset();
  // The allocator usually hands the same address to the next buffer of the same size.
  bool reused = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto fresh = device->makeBuffer(64);
    reused = reused || fresh.get() == address;
    Operations after{operation("add_one", {at(fresh)})};
    EXPECT_NE(Metal4DispatchCache::tableKey(after[0]), oldKey);
    EXPECT_NE(Metal4DispatchCache::signature(after), oldSignature);
  }
  if (!reused) GTEST_LOG_(INFO) << "no address was reused in this run";
}

TEST_F(DispatchCacheTest, TensorsAreKeyedApartFromBuffersAndCountedInTheChurnLine) {
  mtl::TensorDescriptor descriptor;
  descriptor.dimensions = *mtl::TensorExtents::make(std::vector<int64_t>{8});
  auto tensor = TestSupport::gpuDevice()->makeTensor(descriptor);
  Operations withTensor{operation("tensor_extent", {LumoraMetal::Metal4ResourceBinding::tensor(tensor), at(a)})};
  auto key = Metal4DispatchCache::tableKey(withTensor[0]);
  ASSERT_EQ(key.bindings.size(), 2u);
  EXPECT_EQ(key.bindings[0].kind, Metal4DispatchCache::BindingKey::Kind::tensor);
  EXPECT_EQ(Metal4DispatchCache::signature(withTensor).layout, (std::vector<int64_t>{2, -1, 0}));

  testing::internal::CaptureStderr();
  cache.reportResourceChurn(std::vector{a, b}, std::vector{tensor});
  cache.reportResourceChurn(std::vector{b, RuntimeTesting::ints(4)}, std::vector{tensor});
  cache.reportResourceChurn(std::vector<std::shared_ptr<mtl::Buffer>>{}, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "METAL_RESOURCE_CHURN buffers=2 stable=0 tensors=1 stable_tensors=0\n"
            "METAL_RESOURCE_CHURN buffers=2 stable=1 tensors=1 stable_tensors=1\n"
            "METAL_RESOURCE_CHURN buffers=0 stable=0 tensors=0 stable_tensors=0\n");
}

TEST(DispatchCacheRelease, JsonNamesEveryFieldAndRequiresAll) {
  Metal4DispatchCacheRelease release{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Platform::Json::dump(release.toJson()),
            R"({"releasedGraphs":1,"releasedArgumentTables":2,"releasedResidencySets":3,"cachedGraphs":4,)"
            R"("cachedArgumentTables":5,"cachedResidencySets":6})");
  EXPECT_EQ(Platform::Json::decode<Metal4DispatchCacheRelease>(release.toJson()), release);
  auto partial = release.toJson();
  partial.erase("cachedResidencySets");
  EXPECT_THROW(Platform::Json::decode<Metal4DispatchCacheRelease>(partial), Platform::Json::DecodingError);
}

}  // namespace
