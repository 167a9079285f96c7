#pragma once
// A compiled library: one OpenCL program and the names of its kernel functions.
#include <CL/cl.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Metal/OpenCL.h"

namespace mtl {

class Device;

class Library {
 public:
  Library(std::shared_ptr<Device> device, std::string name, opencl::Handle<cl_program> program, bool fromArchive);

  const std::string& name() const { return name_; }
  // The kernel functions, in the order the program lists them.
  const std::vector<std::string>& functionNames() const { return functionNames_; }
  bool hasFunction(const std::string& name) const;
  // True when the program came from a pipeline archive instead of being compiled.
  bool wasLoadedFromArchive() const { return fromArchive_; }
  const std::shared_ptr<Device>& device() const { return device_; }
  cl_program program() const { return program_.get(); }

 private:
  std::shared_ptr<Device> device_;
  std::string name_;
  opencl::Handle<cl_program> program_;
  bool fromArchive_;
  std::vector<std::string> functionNames_;
};

}  // namespace mtl
