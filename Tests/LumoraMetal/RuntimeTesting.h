#pragma once
// What the runtime tests share: a small kernel library compiled once per test program, buffers
// of ints, and an error catcher.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "LumoraMetal/Metal4DispatchOperation.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Support/ErrorPrinting.h"
#include "Support/GpuTesting.h"

namespace RuntimeTesting {

// Every kernel runs 4 threads per threadgroup: PoCL compiles a kernel once per shape.
inline constexpr mtl::Size kThreads{4, 1, 1};
inline constexpr mtl::Size kOneGroup{1, 1, 1};

inline const char* kSource = R"CL(
__kernel void add_one(LUMORA_BUFFER(int, data)) {
  LUMORA_BIND(int, data);
  data[get_global_id(0)] += 1;
}
__kernel void double_into(LUMORA_BUFFER(const int, in), LUMORA_BUFFER(int, out)) {
  LUMORA_BIND(const int, in);
  LUMORA_BIND(int, out);
  out[get_global_id(0)] = 2 * in[get_global_id(0)];
}
__kernel void tensor_extent(LUMORA_TENSOR(t), LUMORA_BUFFER(int, out)) {
  LUMORA_BIND(int, out);
  out[get_global_id(0)] = (int)t_shape.s0;
}
)CL";

// The library of the test program, compiled on first use.
inline std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library() {
  static auto* shared =
      new std::shared_ptr<LumoraMetal::Metal4KernelLibrary>(LumoraMetal::Metal4KernelLibrary::fromSource(
          TestSupport::gpuDevice(), kSource, "RuntimeTests"));
  return *shared;
}

inline std::shared_ptr<mtl::ComputePipelineState> pipeline(const char* function) {
  return library()->pipeline(function, kThreads.width, kThreads.height, kThreads.depth);
}

inline LumoraMetal::Metal4ResourceBinding at(const std::shared_ptr<mtl::Buffer>& buffer, int64_t offset = 0) {
  return LumoraMetal::Metal4ResourceBinding::buffer(buffer, offset);
}

// One threadgroup of 4 threads over `bindings`.
inline LumoraMetal::Metal4DispatchOperation operation(const char* function,
                                                      std::vector<LumoraMetal::Metal4ResourceBinding> bindings) {
  return LumoraMetal::Metal4DispatchOperation(pipeline(function), std::move(bindings), kOneGroup, kThreads, 0, true, false);
}

// A zeroed buffer of `count` ints.
inline std::shared_ptr<mtl::Buffer> ints(size_t count) {
  auto buffer = TestSupport::gpuDevice()->makeBuffer(count * sizeof(int));
  std::memset(buffer->contents(), 0, count * sizeof(int));
  return buffer;
}

inline std::vector<int> read(const std::shared_ptr<mtl::Buffer>& buffer) {
  std::vector<int> values(buffer->length() / sizeof(int));
  std::memcpy(values.data(), buffer->contents(), values.size() * sizeof(int));
  return values;
}

// The error `body` throws, or no value.
template <class E>
std::optional<E> errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace RuntimeTesting
