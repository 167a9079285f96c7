// The GPU face of a weight archive: buffers that alias the file mapping, the copy fallback,
// caching by stored name, eviction, tensor views of native int4 weights and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "LumoraMetal/LumoraMetalWeightArchive.h"
#include "LumoraWeights/LumoraClosedTensorKeys.h"
#include "LumoraWeights/LumoraWeightArchiveError.h"
#include "LumoraWeights/LumoraWeightArchiveReader.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Tensor.h"
#include "Support/Fixtures/SeededValues.h"
#include "Support/Fixtures/WeightArchiveFixture.h"
#include "Support/Fixtures/WeightEncodings.h"
#include "Support/GpuTesting.h"
#include "Support/TemporaryDirectory.h"

namespace {

using LumoraMetal::LumoraMetalWeightArchive;
using LumoraMetal::LumoraMetalWeightArchiveError;
using LumoraWeights::LumoraWeightArchiveError;
using LumoraWeights::LumoraWeightArchiveReader;
using SafeTensorsKit::SafeTensorDType;

template <class E>
std::optional<E> errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> bufferBytes(const mtl::Buffer& buffer, std::size_t count) {
  const auto* start = static_cast<const std::uint8_t*>(buffer.contents());
  return {start, start + count};
}

class MetalWeightArchive : public ::testing::Test {
 protected:
  // Writes `tensors` and opens the archive over them.
  std::shared_ptr<LumoraMetalWeightArchive> open(const std::vector<TestFixtures::EncodedTensor>& tensors,
                                                 bool closedNaming = false, std::uint32_t payloadAlignment = 4096) {
    auto path = directory / ("archive" + std::to_string(++written) + ".bin");
    TestFixtures::writeArchive(path, TestFixtures::inputsOf(tensors), "fixture-rev", payloadAlignment);
    reader = std::make_shared<const LumoraWeightArchiveReader>(path);
    return std::make_shared<LumoraMetalWeightArchive>(reader, TestSupport::gpuDevice(), closedNaming);
  }

  std::vector<std::uint8_t> payloadOf(const std::string& name) const {
    return reader->withPayload(name, [](std::span<const std::uint8_t> bytes) {
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    });
  }

  bool insideMapping(const mtl::Buffer& buffer) const {
    const auto* start = static_cast<const std::uint8_t*>(reader->mapping()->bytes().data());
    const auto* at = static_cast<const std::uint8_t*>(buffer.contents());
    return at >= start && at < start + reader->fileSize();
  }

  TestSupport::TemporaryDirectory directory{"metal-weight-archive"};
  std::shared_ptr<const LumoraWeightArchiveReader> reader;
  int written = 0;
};

TEST_F(MetalWeightArchive, EveryEncodingAliasesTheMappingOverWholePages) {
  auto tensors = TestFixtures::everyEncoding(7);
  // A trailing tensor keeps every payload's page-rounded span inside the file.
  tensors.push_back(TestFixtures::encodeRaw("zz.tail", SafeTensorDType::u8, {8192}, std::vector<float>(8192, 1.0f)));
  auto archive = open(tensors);
  const std::int64_t page = archive->pageSize();
  for (const auto& tensor : tensors) {
    const std::string& name = tensor.descriptor.name;
    if (name == "zz.tail") continue;
    SCOPED_TRACE(name);
    auto weight = archive->weight(name);
    EXPECT_EQ(weight.entry, reader->entry(name));
    EXPECT_EQ(weight.buffer->label(), name);
    EXPECT_TRUE(weight.buffer->isReadOnly());
    EXPECT_TRUE(insideMapping(*weight.buffer)) << "the payload was copied";
    const auto length = static_cast<std::int64_t>(weight.entry.payloadLength);
    EXPECT_EQ(static_cast<std::int64_t>(weight.buffer->length()), (length + page - 1) / page * page);
    EXPECT_EQ(bufferBytes(*weight.buffer, static_cast<std::size_t>(length)), payloadOf(name));
  }
}

TEST_F(MetalWeightArchive, CachesByNameUntilEvicted) {
  auto archive = open(TestFixtures::everyEncoding(3));
  auto first = archive->weight("int8");
  EXPECT_EQ(archive->weight("int8").buffer, first.buffer);
  archive->preload({"raw.BF16", "int4"});
  EXPECT_EQ(archive->residentBufferNames(), (std::vector<std::string>{"int4", "int8", "raw.BF16"}));

  archive->evictResidentBuffers();
  EXPECT_EQ(archive->residentBufferCount(), 0);
  auto again = archive->weight("int8");
  EXPECT_NE(again.buffer, first.buffer);
  EXPECT_EQ(bufferBytes(*again.buffer, 16), bufferBytes(*first.buffer, 16));
}

TEST_F(MetalWeightArchive, ConcurrentMissesAllReceiveTheCachedWeight) {
  auto archive = open(TestFixtures::everyEncoding(12));
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<mtl::Buffer>> seen(kThreads);
  std::vector<std::shared_ptr<mtl::Tensor>> views(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = archive->weight("int4").buffer;
      views[i] = archive->nativeInt4Tensor("native_int4");
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], archive->weight("int4").buffer);
    EXPECT_EQ(views[i], archive->nativeInt4Tensor("native_int4"));
  }
  EXPECT_EQ(archive->residentBufferCount(), 2);
}

TEST_F(MetalWeightArchive, UnknownNamesPropagateTheReadersErrorAndCacheNothing) {
  auto archive = open(TestFixtures::everyEncoding(3));
  auto error = errorOf<LumoraWeightArchiveError>([&] { archive->weight("missing"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraWeightArchiveError::invalidName("missing"));
  // preload stops at the first failure: the name after it is never loaded.
  EXPECT_TRUE(errorOf<LumoraWeightArchiveError>([&] { archive->preload({"int8", "missing", "int4"}); }));
  EXPECT_EQ(archive->residentBufferNames(), std::vector<std::string>{"int8"});
}

TEST_F(MetalWeightArchive, CopiesPayloadsTheDeviceCannotWrap) {
  TestFixtures::SeededValues random(11);
  struct Case {
    const char* name;
    std::uint32_t payloadAlignment;
    bool refuseNoCopy;
  };
  const Case cases[] = {
      // The archive's last payload: its page-rounded span passes the end of the file.
      {"last payload", 4096, false},
      // Payloads that do not start on a page boundary.
      {"unaligned payload", 1, false},
      // The test hook stands in for a device that refuses every no-copy buffer.
      {"refused by the device", 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestFixtures::EncodedTensor> tensors{
        TestFixtures::encodeRaw("a.first", SafeTensorDType::f32, {5000}, random.uniforms(5000)),
        TestFixtures::encodeRaw("b.last", SafeTensorDType::bf16, {33}, random.uniforms(33)),
    };
    auto archive = open(tensors, false, c.payloadAlignment);
    archive->setNoCopyRefusedForTesting(c.refuseNoCopy);
    const std::string name = c.payloadAlignment == 1 ? "a.first" : "b.last";
    const auto entry = reader->entry(name);
    if (c.payloadAlignment == 1) {
      ASSERT_NE(entry.payloadOffset % 4096, 0u);
    }
    auto weight = archive->weight(name);
    EXPECT_EQ(weight.buffer->label(), name + ".copied");
    EXPECT_EQ(weight.buffer->length(), entry.payloadLength);
    EXPECT_FALSE(insideMapping(*weight.buffer));
    EXPECT_EQ(bufferBytes(*weight.buffer, entry.payloadLength), payloadOf(name));
  }
}

TEST_F(MetalWeightArchive, AOneBytePayloadGetsOnePage) {
  auto archive = open({TestFixtures::encodeRaw("one", SafeTensorDType::u8, {1}, {5.0f}),
                       TestFixtures::encodeRaw("two", SafeTensorDType::u8, {8192}, std::vector<float>(8192, 0.0f))});
  auto weight = archive->weight("one");
  EXPECT_EQ(static_cast<std::int64_t>(weight.buffer->length()), archive->pageSize());
  EXPECT_EQ(weight.buffer->label(), "one");
  EXPECT_EQ(static_cast<const std::uint8_t*>(weight.buffer->contents())[0], 5);
}

TEST_F(MetalWeightArchive, ClosedNamingKeysAndLabelsByTheClosedName) {
  const std::string openName = "model.layers.0.mlp.up_proj.weight";
  const std::string closed = LumoraWeights::LumoraClosedTensorKeys::closedName(openName);
  ASSERT_NE(closed, openName);
  auto archive = open({TestFixtures::encodeRaw(closed, SafeTensorDType::bf16, {4, 4}, std::vector<float>(16, 0.5f))},
                      true);
  EXPECT_EQ(archive->storedName(openName), closed);
  auto weight = archive->weight(openName);
  EXPECT_EQ(archive->residentBufferNames(), std::vector<std::string>{closed});
  EXPECT_TRUE(weight.buffer->label() == closed || weight.buffer->label() == closed + ".copied");
  // The stored key asked again is the same cache entry.
  EXPECT_EQ(archive->weight(closed).buffer, weight.buffer);
}

TEST_F(MetalWeightArchive, BuffersKeepTheMappingAliveAfterTheArchiveIsGone) {
  auto tensors = TestFixtures::everyEncoding(5);
  tensors.push_back(TestFixtures::encodeRaw("zz.tail", SafeTensorDType::u8, {8192}, std::vector<float>(8192, 1.0f)));
  auto archive = open(tensors);
  const auto expected = payloadOf("int4");
  auto buffer = archive->weight("int4").buffer;
  ASSERT_TRUE(insideMapping(*buffer));
  archive.reset();
  reader.reset();
  // The mapping is still there: reading it is sound (the sanitizer would report otherwise).
  EXPECT_EQ(bufferBytes(*buffer, expected.size()), expected);
}

TEST_F(MetalWeightArchive, NativeInt4TensorViewsCarryTheScalePlane) {
  TestFixtures::SeededValues random(9);
  auto archive = open({TestFixtures::encodeNativeInt4UE8M0("w", 3, 40, random.uniforms(120)),
                       TestFixtures::encodeRaw("raw", SafeTensorDType::bf16, {2, 2}, random.uniforms(4)),
                       TestFixtures::encodeRaw("zz.tail", SafeTensorDType::u8, {8192}, random.uniforms(8192))});
  auto tensor = archive->nativeInt4Tensor("w");
  EXPECT_EQ(archive->nativeInt4Tensor("w"), tensor);
  EXPECT_EQ(tensor->dimensions().values(), (std::vector<std::int64_t>{64, 3}));
  EXPECT_EQ(tensor->strides().values(), (std::vector<std::int64_t>{1, 64}));
  EXPECT_EQ(tensor->dataType(), mtl::TensorDataType::int4);
  auto weight = archive->weight("w");
  EXPECT_EQ(tensor->data().buffer, weight.buffer);
  EXPECT_EQ(tensor->data().offset, 0u);
  ASSERT_TRUE(tensor->scales());
  EXPECT_EQ(tensor->scales()->buffer, weight.buffer);
  EXPECT_EQ(tensor->scales()->offset, 3u * 64u / 2u);
  EXPECT_EQ(tensor->scaleBlockFactors()->values(), (std::vector<std::int64_t>{32, 1}));

  archive->evictResidentBuffers();
  EXPECT_NE(archive->nativeInt4Tensor("w"), tensor);

  // Another encoding is refused, but the weight made on the way stays cached.
  auto error = errorOf<LumoraMetalWeightArchiveError>([&] { archive->nativeInt4Tensor("raw"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraMetalWeightArchiveError::emptyTensor("raw"));
  EXPECT_EQ(archive->residentBufferNames(), (std::vector<std::string>{"raw", "w"}));
}

TEST_F(MetalWeightArchive, NativeInt4ViewsNeedGroupsOf32WithByteScales) {
  // Native int4 codes with one E8M0 byte per 64 elements: valid in the archive, not a view.
  const std::int64_t rows = 2, columns = 64;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(rows * columns / 2 + rows * columns / 64), 0x11);
  LumoraWeights::LumoraWeightTensorDescriptor descriptor(
      "g64", SafeTensorDType::bf16, {rows, columns}, payload.size(),
      LumoraWeights::LumoraWeightStorageEncoding::nativeInt4UE8M0, std::vector<std::int64_t>{rows, columns},
      std::nullopt, LumoraWeights::LumoraWeightQuantization{64, SafeTensorDType::u8, static_cast<std::uint64_t>(columns)});
  auto archive = open({TestFixtures::EncodedTensor{descriptor, payload}});
  auto error = errorOf<LumoraMetalWeightArchiveError>([&] { archive->nativeInt4Tensor("g64"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, LumoraMetalWeightArchiveError::emptyTensor("g64"));
}

}  // namespace
