#pragma once
// Every failure of the GPU layer is an `mtl::Error`. OpenCL failures carry the domain "OpenCL",
// the status code and the name of the call; the layer's own refusals carry the domain "mtl" and
// an `ErrorCode`. `what()` is one line naming the call and the reason.
#include <cstdint>
#include <string>

#include "Platform/Foundation/Error.h"

namespace mtl {

inline constexpr const char* kOpenCLDomain = "OpenCL";
inline constexpr const char* kLayerDomain = "mtl";

// Codes of the layer's own refusals (domain "mtl").
enum class ErrorCode : int64_t {
  invalidArgument = 1,     // a value the call does not accept (sizes, indices, offsets, shapes)
  unsupported = 2,         // the layer or device does not offer what was asked for
  invalidState = 3,        // a call made in the wrong order (encoding after end, committing twice)
  functionNotFound = 4,    // a library has no function of that name
  pipelineRefused = 5,     // a pipeline cannot run with the threads per threadgroup it asks for
  bindingMismatch = 6,     // a kernel's arguments do not match the bindings of its dispatch
  archiveCorrupt = 7,      // a pipeline archive file is not well formed
  executionFailed = 8,     // a command failed while the device ran it
  outOfMemory = 9,         // a heap or allocation has no room left
};

class Error : public Platform::Error {
 public:
  Error(std::string domain, int64_t code, std::string call, std::string description);

  // A refusal of the layer itself.
  static Error layer(ErrorCode code, std::string call, std::string description);
  // A failed OpenCL call; `detail` (optional) is appended after the status.
  static Error openCL(int32_t status, std::string call, std::string detail = {});

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& call() const { return call_; }
  // The reason without the call's name.
  const std::string& description() const { return description_; }

 private:
  std::string domain_;
  int64_t code_;
  std::string call_;
  std::string description_;
};

}  // namespace mtl
