#pragma once
// The error of kernel sources, compilation and dispatch checks. Each case renders one sentence.
// Sentences that name a shader file name the ".cl" source (the kernels are OpenCL C here).
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"
#include "Platform/Metal/Types.h"

namespace LumoraMetal {

class Metal4KernelRuntimeError : public LumoraCore::Error {
 public:
  enum class Kind {
    missingBundledSource,
    sourceUnreadable,
    libraryCompilationFailed,
    pipelineCompilationFailed,
    invalidBindingOffset,
    invalidDispatch,
    compilerCreationFailed,
  };

  static Metal4KernelRuntimeError missingBundledSource(std::string name);
  static Metal4KernelRuntimeError sourceUnreadable(std::string path, std::string message);
  static Metal4KernelRuntimeError libraryCompilationFailed(std::string message);
  static Metal4KernelRuntimeError pipelineCompilationFailed(std::string function, std::string message);
  static Metal4KernelRuntimeError invalidBindingOffset(int64_t index, int64_t offset, int64_t length);
  static Metal4KernelRuntimeError invalidDispatch(mtl::Size size);
  static Metal4KernelRuntimeError compilerCreationFailed();

  Kind kind() const { return kind_; }
  // Payloads: the resource or function name, the file path, the message, the binding numbers,
  // the dispatch size (each meaningful for its cases only).
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  int64_t index() const { return index_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }
  mtl::Size size() const { return size_; }

  bool operator==(const Metal4KernelRuntimeError& other) const;

 private:
  Metal4KernelRuntimeError(Kind kind, std::string sentence);

  Kind kind_;
  std::string name_;
  std::string path_;
  std::string detail_;
  int64_t index_ = 0;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  mtl::Size size_;
};

}  // namespace LumoraMetal
