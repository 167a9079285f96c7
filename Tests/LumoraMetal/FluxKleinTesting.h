#pragma once
// What the FLUX projection and operator tests share: the FLUX kernel library and a runtime,
// each made once per test program, shaped tensors filled from host vectors, and the sentence of
// a refused call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "LumoraMetal/FluxKleinProjectionError.h"
#include "LumoraMetal/LumoraTensorBuffer.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Support/GpuTesting.h"

namespace FluxKleinTesting {

using LumoraMetal::LumoraTensorBuffer;
using LumoraMetal::LumoraTensorElement;

inline std::shared_ptr<LumoraMetal::Metal4KernelLibrary> library() {
  static auto* shared = new std::shared_ptr<LumoraMetal::Metal4KernelLibrary>(
      LumoraMetal::makeFluxKleinKernelLibrary(TestSupport::gpuDevice()));
  return *shared;
}

inline LumoraMetal::Metal4Runtime& runtime() {
  static auto* shared = new LumoraMetal::Metal4Runtime(TestSupport::gpuDevice(), 3, false);
  return *shared;
}

inline void commit(std::vector<LumoraMetal::Metal4DispatchOperation> operations) {
  runtime().commit(std::move(operations), std::string("flux.test"));
}

inline std::shared_ptr<LumoraMetal::FluxKlein4BProjectionWorkspace> workspace(int64_t tokens = 512,
                                                                                int64_t columns = 12288) {
  return std::make_shared<LumoraMetal::FluxKlein4BProjectionWorkspace>(TestSupport::gpuDevice(), tokens, columns);
}

inline LumoraTensorBuffer tensor(int64_t rows, int64_t columns,
                                 LumoraTensorElement element = LumoraTensorElement::bfloat16) {
  return LumoraTensorBuffer(TestSupport::gpuDevice(), {rows, columns}, element, mtl::ResourceOptions{},
                            std::string("flux.test"));
}

template <class T>
LumoraTensorBuffer tensor(int64_t rows, int64_t columns, const std::vector<T>& values,
                          LumoraTensorElement element = LumoraTensorElement::bfloat16) {
  auto result = tensor(rows, columns, element);
  result.write(values);
  return result;
}

template <class T>
std::shared_ptr<mtl::Buffer> buffer(const std::vector<T>& values) {
  return TestSupport::gpuDevice()->makeBuffer(values.data(), values.size() * sizeof(T));
}

inline std::shared_ptr<mtl::Buffer> zeros(size_t bytes) {
  auto result = TestSupport::gpuDevice()->makeBuffer(bytes);
  std::memset(result->contents(), 0, bytes);
  return result;
}

inline void setFlag(const LumoraMetal::FluxKlein4BProjectionWorkspace& workspace, uint32_t value) {
  std::memcpy(workspace.invalid()->contents(), &value, sizeof value);
}

// The sentence `body` was refused with, or no value when it succeeded.
inline std::optional<std::string> refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const LumoraMetal::FluxKleinProjectionError& error) {
    return error.reason();
  }
  return std::nullopt;
}

inline std::string kernelOf(const LumoraMetal::Metal4DispatchOperation& operation) {
  return operation.pipeline->functionName();
}

}  // namespace FluxKleinTesting
