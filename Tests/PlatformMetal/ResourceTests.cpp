// Devices, buffers, heaps and tensors of the layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Platform/Metal/Error.h"
#include "Platform/Metal/Heap.h"
#include "Platform/Metal/Tensor.h"
#include "Support/GpuTesting.h"
#include "Support/TemporaryDirectory.h"

namespace {

using TestSupport::gpuDevice;

TEST(MetalDevice, DefaultDeviceDescribesItself) {
  auto device = gpuDevice();
  EXPECT_EQ(device, mtl::Device::systemDefault());
  EXPECT_FALSE(device->name().empty());
  EXPECT_NE(device->registryID(), 0u);
  EXPECT_GT(device->recommendedMaxWorkingSetSize(), 0u);
  EXPECT_GE(device->maxTotalThreadsPerThreadgroup(), 64);
  EXPECT_GT(device->maxThreadgroupMemoryLength(), 0u);
  EXPECT_TRUE(device->supportsFamily(mtl::GPUFamily::metal4));
  EXPECT_EQ(device->timestampFrequency(), 1'000'000'000u);
  EXPECT_EQ(device->sizeOfCounterHeapEntry(mtl::CounterHeapType::timestamp), 8u);
}

TEST(MetalDevice, TheDeviceChoiceNamesADeviceOrFailsClearly) {
  // Whatever device runs the tests, the choice rule finds it again by its position, and the
  // default rule prefers a GPU.
  auto any = mtl::Device::choose("0:0");
  ASSERT_NE(any, nullptr);
  auto chosenDefault = mtl::Device::choose("");
  ASSERT_NE(chosenDefault, nullptr);
  if (auto gpu = [] {
        try {
          return mtl::Device::choose("gpu");
        } catch (const mtl::Error&) {
          return std::shared_ptr<mtl::Device>();
        }
      }()) {
    EXPECT_FALSE(gpu->isCPU());
    EXPECT_EQ(chosenDefault->name(), gpu->name());
  }
  auto byName = mtl::Device::choose(any->name().substr(0, 3));
  ASSERT_NE(byName, nullptr);
  try {
    mtl::Device::choose("no-such-opencl-device");
    ADD_FAILURE() << "an unknown device was accepted";
  } catch (const mtl::Error& error) {
    EXPECT_NE(std::string(error.what()).find("LUMORA_OPENCL_DEVICE \"no-such-opencl-device\" matches none"),
              std::string::npos)
        << error.what();
  }
}

TEST(MetalBuffer, SharedBuffersAreZeroedHostMemoryAndCopiesAreExact) {
  auto device = gpuDevice();
  auto buffer = device->makeBuffer(10000);
  EXPECT_EQ(buffer->length(), 10000u);
  ASSERT_NE(buffer->contents(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->contents()) % 4096, 0u);
  std::vector<uint8_t> zeros(10000, 0);
  EXPECT_EQ(std::memcmp(buffer->contents(), zeros.data(), zeros.size()), 0);
  const char text[] = "lumora";
  auto copy = device->makeBuffer(text, sizeof text);
  EXPECT_STREQ(static_cast<const char*>(copy->contents()), "lumora");
  buffer->setLabel("flux.klein.scratch");
  EXPECT_EQ(buffer->label(), "flux.klein.scratch");
  auto hidden = device->makeBuffer(64, {mtl::StorageMode::private_});
  EXPECT_EQ(hidden->contents(), nullptr);
  EXPECT_THROW(device->makeBuffer(0), mtl::Error);
  EXPECT_THROW(device->makeBuffer(device->maxBufferLength() + 1), mtl::Error);
}

TEST(MetalBuffer, NoCopyBufferUsesTheMappingInPlaceAndReleasesIt) {
  auto device = gpuDevice();
  TestSupport::TemporaryDirectory folder;
  std::string bytes(8192, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  TestSupport::writeFile(folder / "weights.bin", bytes);
  int fd = ::open((folder / "weights.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapping = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapping, MAP_FAILED);
  bool released = false;
  {
    auto buffer = device->makeBufferNoCopy(mapping, bytes.size(), [&] {
      ::munmap(mapping, bytes.size());
      released = true;
    });
    EXPECT_TRUE(buffer->isReadOnly());
    EXPECT_EQ(buffer->contents(), mapping);
    EXPECT_EQ(std::memcmp(buffer->contents(), bytes.data(), bytes.size()), 0);
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);
  // Only page-aligned memory can be used in place.
  std::vector<uint8_t> unaligned(100);
  EXPECT_THROW(device->makeBufferNoCopy(unaligned.data() + 1, 64), mtl::Error);
}

TEST(MetalHeap, AutomaticHeapsReuseTheRangesOfDestroyedBuffers) {
  auto device = gpuDevice();
  auto heap = device->makeHeap({4096, mtl::StorageMode::shared, mtl::HeapType::automatic});
  auto first = heap->makeBuffer(1000);
  auto second = heap->makeBuffer(1000);
  EXPECT_EQ(first->memory(), second->memory());
  EXPECT_EQ(first->memoryOffset(), 0u);
  EXPECT_EQ(second->memoryOffset(), 1024u);
  EXPECT_EQ(static_cast<char*>(second->contents()) - static_cast<char*>(first->contents()), 1024);
  auto third = heap->makeBuffer(2048);
  EXPECT_EQ(heap->availableSize(), 0u);
  EXPECT_THROW(heap->makeBuffer(1), mtl::Error);
  first.reset();
  auto again = heap->makeBuffer(512);
  EXPECT_EQ(again->memoryOffset(), 0u);
  // The heap lives as long as its buffers.
  std::weak_ptr<mtl::Heap> weak = heap;
  heap.reset();
  EXPECT_FALSE(weak.expired());
  second.reset();
  third.reset();
  again.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(MetalHeap, PlacementHeapsPutBuffersWhereTheyAreAsked) {
  auto device = gpuDevice();
  auto heap = device->makeHeap({16384, mtl::StorageMode::private_, mtl::HeapType::placement});
  EXPECT_EQ(heap->makeBuffer(100, 512)->memoryOffset(), 512u);
  EXPECT_THROW(heap->makeBuffer(100, 100), mtl::Error);     // not aligned
  EXPECT_THROW(heap->makeBuffer(1024, 15872), mtl::Error);  // leaves the heap
  EXPECT_THROW(heap->makeBuffer(100), mtl::Error);          // placement heaps need an offset
  EXPECT_EQ(mtl::toString(mtl::HeapType::placement), "placement");
}

mtl::TensorExtents extents(std::vector<int64_t> values) { return *mtl::TensorExtents::make(values); }

TEST(MetalTensor, OwningTensorsAllocatePackedDataAndScales) {
  auto device = gpuDevice();
  struct Case {
    std::vector<int64_t> dims;
    mtl::TensorDataType type;
    uint64_t bytes;
  };
  for (const Case& c : std::vector<Case>{{{2, 3}, mtl::TensorDataType::bfloat16, 12},
                                         {{33}, mtl::TensorDataType::int4, 17},
                                         {{5, 2}, mtl::TensorDataType::int2, 3},
                                         {{4, 4, 4}, mtl::TensorDataType::float32, 256}}) {
    mtl::TensorDescriptor descriptor;
    descriptor.dimensions = extents(c.dims);
    descriptor.dataType = c.type;
    auto tensor = device->makeTensor(descriptor);
    EXPECT_EQ(tensor->data().buffer->length(), c.bytes);
    EXPECT_EQ(tensor->auxiliaryPlaneCount(), 0);
  }
  mtl::TensorDescriptor scaled;
  scaled.dimensions = extents({64, 3});
  scaled.dataType = mtl::TensorDataType::fp8E4M3;
  scaled.auxiliaryPlanes[1] = {mtl::TensorDataType::ue8m0, extents({32, 1})};
  auto tensor = device->makeTensor(scaled);
  EXPECT_EQ(tensor->auxiliaryPlaneCount(), 1);
  EXPECT_EQ(tensor->scales()->buffer->length(), 6u);
  EXPECT_EQ(tensor->strides(), extents({1, 64}));
}

TEST(MetalTensor, RefusesWhatItCannotHold) {
  auto device = gpuDevice();
  auto data = device->makeBuffer(100);
  mtl::TensorDescriptor base;
  base.dimensions = extents({10, 10});
  base.dataType = mtl::TensorDataType::uint8;
  auto with = [&](auto change) {
    auto descriptor = base;
    change(descriptor);
    return descriptor;
  };
  struct Case {
    const char* name;
    mtl::TensorDescriptor descriptor;
    std::vector<mtl::TensorAttachment> attachments;
    const char* message;
  };
  std::vector<Case> cases = {
      {"fits exactly but one byte too far", base, {{0, data, 1}}, "needs 100 bytes at offset 1 of a 100-byte buffer"},
      {"strides reach past the end", with([&](auto& d) { d.strides = extents({1, 11}); }), {{0, data, 0}},
       "needs 109 bytes"},
      {"unknown data type", with([](auto& d) { d.dataType = static_cast<mtl::TensorDataType>(146); }), {{0, data, 0}},
       "unknown tensor data type 146"},
      {"zero extent", with([&](auto& d) { d.dimensions = extents({10, 0}); }), {{0, data, 0}}, "at least 1"},
      {"no data plane", base, {}, "needs its data buffer"},
      {"scale descriptor without its buffer",
       with([&](auto& d) { d.auxiliaryPlanes[1] = {mtl::TensorDataType::ue8m0, extents({32, 1})}; }),
       {{0, data, 0}},
       "needs both"},
      {"scales for a wide type",
       with([&](auto& d) {
         d.dataType = mtl::TensorDataType::float32;
         d.auxiliaryPlanes[1] = {mtl::TensorDataType::ue8m0, extents({32, 1})};
       }),
       {{0, data, 0}, {1, data, 0}},
       "at most 8 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      device->makeTensor(c.descriptor, c.attachments);
      ADD_FAILURE() << "accepted";
    } catch (const mtl::Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  EXPECT_FALSE(mtl::TensorExtents::make(std::vector<int64_t>{}).has_value());
  EXPECT_FALSE(mtl::TensorExtents::make(std::vector<int64_t>(9, 1)).has_value());
  EXPECT_FALSE(mtl::TensorExtents::make(std::vector<int64_t>{4, -1}).has_value());
}

}  // namespace
