#include "LumoraMetal/Metal4KernelRuntimeError.h"

#include <utility>

namespace LumoraMetal {

Metal4KernelRuntimeError::Metal4KernelRuntimeError(Kind kind, std::string sentence)
    : LumoraCore::Error(std::move(sentence)), kind_(kind) {}

Metal4KernelRuntimeError Metal4KernelRuntimeError::missingBundledSource(std::string name) {
  Metal4KernelRuntimeError error(Kind::missingBundledSource,
                                 "Metal source resource " + name + ".cl is missing from the LumoraMetal bundle.");
  error.name_ = std::move(name);
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::sourceUnreadable(std::string path, std::string message) {
  Metal4KernelRuntimeError error(Kind::sourceUnreadable, "Unable to read Metal source at " + path + ": " + message);
  error.path_ = std::move(path);
  error.detail_ = std::move(message);
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::libraryCompilationFailed(std::string message) {
  Metal4KernelRuntimeError error(Kind::libraryCompilationFailed, "Metal 4 library compilation failed: " + message);
  error.detail_ = std::move(message);
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::pipelineCompilationFailed(std::string function, std::string message) {
  Metal4KernelRuntimeError error(Kind::pipelineCompilationFailed,
                                 "Metal 4 pipeline compilation failed for " + function + ": " + message);
  error.name_ = std::move(function);
  error.detail_ = std::move(message);
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::invalidBindingOffset(int64_t index, int64_t offset, int64_t length) {
  Metal4KernelRuntimeError error(Kind::invalidBindingOffset, "Buffer binding " + std::to_string(index) + " has offset " +
                                                                 std::to_string(offset) + " outside a " +
                                                                 std::to_string(length) + "-byte buffer.");
  error.index_ = index;
  error.offset_ = offset;
  error.length_ = length;
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::invalidDispatch(mtl::Size size) {
  Metal4KernelRuntimeError error(Kind::invalidDispatch, "Dispatch dimensions must be positive, got " +
                                                            std::to_string(size.width) + "x" + std::to_string(size.height) +
                                                            "x" + std::to_string(size.depth) + ".");
  error.size_ = size;
  return error;
}

Metal4KernelRuntimeError Metal4KernelRuntimeError::compilerCreationFailed() {
  return Metal4KernelRuntimeError(Kind::compilerCreationFailed, "mtl::Device::makeCompiler(descriptor) returned nil.");
}

bool Metal4KernelRuntimeError::operator==(const Metal4KernelRuntimeError& other) const {
  return kind_ == other.kind_ && name_ == other.name_ && path_ == other.path_ && detail_ == other.detail_ &&
         index_ == other.index_ && offset_ == other.offset_ && length_ == other.length_ && size_ == other.size_;
}

}  // namespace LumoraMetal
