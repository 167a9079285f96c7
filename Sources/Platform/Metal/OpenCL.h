#pragma once
// The layer's access to OpenCL: one checker through which every call's status passes, and
// move-only owning handles for OpenCL objects. Code outside the layer uses these only where it
// must talk to OpenCL itself (benchmarks comparing against a raw OpenCL path).
#include <CL/cl.h>

#include <string>
#include <utility>

#include "Platform/Metal/Error.h"

namespace mtl::opencl {

// The symbolic name of an OpenCL status ("CL_OUT_OF_RESOURCES"), or "CL_STATUS_<n>".
std::string statusName(cl_int status);

// Throws `mtl::Error` (domain "OpenCL") naming `call` when `status` is not CL_SUCCESS.
inline void check(cl_int status, const char* call) {
  if (status != CL_SUCCESS) throw Error::openCL(status, call);
}

// Logs a failed release; destructors use it because they never throw.
void logReleaseFailure(cl_int status, const char* call) noexcept;

template <class T>
struct HandleTraits;

#define MTL_OPENCL_HANDLE_TRAITS(Type, Retain, Release)                 \
  template <>                                                          \
  struct HandleTraits<Type> {                                          \
    static cl_int retain(Type object) { return Retain(object); }       \
    static cl_int release(Type object) { return Release(object); }     \
    static constexpr const char* releaseName = #Release;               \
  };
MTL_OPENCL_HANDLE_TRAITS(cl_context, clRetainContext, clReleaseContext)
MTL_OPENCL_HANDLE_TRAITS(cl_command_queue, clRetainCommandQueue, clReleaseCommandQueue)
MTL_OPENCL_HANDLE_TRAITS(cl_mem, clRetainMemObject, clReleaseMemObject)
MTL_OPENCL_HANDLE_TRAITS(cl_program, clRetainProgram, clReleaseProgram)
MTL_OPENCL_HANDLE_TRAITS(cl_kernel, clRetainKernel, clReleaseKernel)
MTL_OPENCL_HANDLE_TRAITS(cl_event, clRetainEvent, clReleaseEvent)
#undef MTL_OPENCL_HANDLE_TRAITS

// Owns one reference to an OpenCL object; move-only, released on destruction.
template <class T>
class Handle {
 public:
  Handle() = default;
  // Takes over a reference the caller owns (as returned by a clCreate... call).
  explicit Handle(T object) : object_(object) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }

  // A new owning handle that adds a reference to an object owned elsewhere.
  static Handle retained(T object) {
    if (object != nullptr) check(HandleTraits<T>::retain(object), "clRetain");
    return Handle(object);
  }

  T get() const { return object_; }
  // Gives up ownership without releasing (like unique_ptr::release).
  T release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() noexcept {
    if (object_ != nullptr) {
      cl_int status = HandleTraits<T>::release(object_);
      if (status != CL_SUCCESS) logReleaseFailure(status, HandleTraits<T>::releaseName);
      object_ = nullptr;
    }
  }

 private:
  T object_ = nullptr;
};

}  // namespace mtl::opencl
