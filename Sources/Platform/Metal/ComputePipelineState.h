#pragma once
// A compute pipeline: one kernel function ready to dispatch, with the threads per threadgroup
// it was made for. The layer enforces the shape: a dispatch with another shape is refused.
#include <CL/cl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/Types.h"

namespace mtl {

class Library;

struct FunctionDescriptor {
  std::string name;
  std::shared_ptr<Library> library;
};

struct ComputePipelineDescriptor {
  std::string label;
  FunctionDescriptor function;
  // Enforced when all three components are at least 1; otherwise any shape within the limit.
  Size requiredThreadsPerThreadgroup;
  // 0: the kernel's own limit.
  int64_t maxTotalThreadsPerThreadgroup = 0;
};

// The kind of one kernel argument, from the kernel's argument information.
enum class ArgumentKind { globalPointer, localPointer, ulongValue, ulong16Value, uint4Value, otherValue, unknown };

class ComputePipelineState {
 public:
  ComputePipelineState(std::shared_ptr<Library> library, std::string label, std::string functionName,
                       opencl::Handle<cl_kernel> kernel, Size requiredThreadsPerThreadgroup,
                       int64_t maxTotalThreadsPerThreadgroup, std::vector<ArgumentKind> arguments);

  const std::string& label() const { return label_; }
  const std::string& functionName() const { return functionName_; }
  Size requiredThreadsPerThreadgroup() const { return required_; }
  // True when dispatches must use exactly requiredThreadsPerThreadgroup().
  bool enforcesThreadsPerThreadgroup() const { return required_.product() > 0; }
  int64_t maxTotalThreadsPerThreadgroup() const { return maxTotal_; }
  const std::vector<ArgumentKind>& arguments() const { return arguments_; }
  const std::shared_ptr<Library>& library() const { return library_; }

  // The kernel and the lock that keeps setting its arguments and enqueueing it together
  // (OpenCL kernels hold their arguments as state).
  cl_kernel kernel() const { return kernel_.get(); }
  std::mutex& enqueueLock() const { return enqueueLock_; }

 private:
  std::shared_ptr<Library> library_;
  std::string label_;
  std::string functionName_;
  opencl::Handle<cl_kernel> kernel_;
  Size required_;
  int64_t maxTotal_;
  std::vector<ArgumentKind> arguments_;
  mutable std::mutex enqueueLock_;
};

}  // namespace mtl
