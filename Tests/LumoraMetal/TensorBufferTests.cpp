// Shaped tensor buffers: sizes, labels and checked host copies.
#include <gtest/gtest.h>

#include "LumoraMetal/LumoraTensorBuffer.h"
#include "Platform/Metal/Error.h"
#include "Support/GpuTesting.h"

namespace {

using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorBufferError;
using LumoraMetal::LumoraTensorElement;

LumoraTensorBuffer make(std::vector<int64_t> shape, LumoraTensorElement element,
                        std::optional<std::string> label = std::nullopt, mtl::ResourceOptions options = {}) {
  return LumoraTensorBuffer(TestSupport::gpuDevice(), std::move(shape), element, options, std::move(label));
}

template <class Body>
std::optional<LumoraTensorBufferError> errorOf(Body body) {
  try {
    body();
  } catch (const LumoraTensorBufferError& error) {
    return error;
  }
  return std::nullopt;
}

TEST(LumoraTensorBuffer, SizeIsTheShapeTimesTheElementWidth) {
  struct Case {
    std::vector<int64_t> shape;
    LumoraTensorElement element;
    int64_t bytes;
  };
  for (const auto& c : std::vector<Case>{{{2, 3}, LumoraTensorElement::bfloat16, 12},
                                         {{2, 3}, LumoraTensorElement::uint32, 24},
                                         {{7}, LumoraTensorElement::int8, 7},
                                         {{1, 1, 5}, LumoraTensorElement::float16, 10},
                                         {{3, 3}, LumoraTensorElement::float32, 36},
                                         {{4}, LumoraTensorElement::uint8, 4}}) {
    auto buffer = make(c.shape, c.element);
    EXPECT_EQ(buffer.byteCount(), c.bytes);
    EXPECT_EQ(static_cast<int64_t>(buffer.buffer()->length()), c.bytes);
  }
  EXPECT_EQ(make({2}, LumoraTensorElement::float32, "flux.klein.image").buffer()->label(), "flux.klein.image");
  EXPECT_EQ(make({2}, LumoraTensorElement::float32).buffer()->label(), "");
}

TEST(LumoraTensorBuffer, InvalidShapesAllocateNothing) {
  for (const auto& shape : std::vector<std::vector<int64_t>>{{}, {4, 0}, {-1}, {int64_t{1} << 40, int64_t{1} << 40}}) {
    EXPECT_EQ(errorOf([&] { make(shape, LumoraTensorElement::float32); }), LumoraTensorBufferError::invalidShape(shape));
  }
  // A size the device cannot hold.
  int64_t huge = static_cast<int64_t>(TestSupport::gpuDevice()->maxBufferLength());
  EXPECT_EQ(errorOf([&] { make({huge}, LumoraTensorElement::float32); }), LumoraTensorBufferError::allocationFailed(huge * 4));
}

TEST(LumoraTensorBuffer, CopiesCompareByteCountsOnly) {
  auto buffer = make({2, 3}, LumoraTensorElement::float32);
  std::vector<float> six = {1, 2, 3, 4, 5, 6};
  buffer.write(six);
  EXPECT_EQ(buffer.read<float>(), six);
  EXPECT_EQ(errorOf([&] { buffer.write(std::vector<float>{1, 2, 3, 4, 5}); }),
            LumoraTensorBufferError::byteCountMismatch(24, 20));
  EXPECT_EQ(buffer.read<float>(), six);  // nothing copied

  auto half = make({6}, LumoraTensorElement::bfloat16);
  EXPECT_EQ(errorOf([&] { half.read<uint64_t>(); }), LumoraTensorBufferError::byteCountMismatch(12, 8));
  EXPECT_EQ(half.read<uint16_t>().size(), 6u);
  half.write(std::vector<uint32_t>{0x11112222, 0x33334444, 0x55556666});
  EXPECT_EQ(half.read<uint16_t>(), (std::vector<uint16_t>{0x2222, 0x1111, 0x4444, 0x3333, 0x6666, 0x5555}));

  // Device-only storage has no host contents to copy.
  auto hidden = make({2}, LumoraTensorElement::float32, std::nullopt, {mtl::StorageMode::private_});
  EXPECT_THROW(hidden.write(std::vector<float>{1, 2}), mtl::Error);
}

}  // namespace
