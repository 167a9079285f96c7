#include "Platform/Metal/Compiler.h"

#include <algorithm>
#include <sstream>

#include "Platform/Log/Log.h"
#include "Platform/Metal/Binding.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Library.h"
#include "Platform/Metal/OpenCL.h"
#include "Platform/Metal/PipelineArchive.h"

namespace mtl {

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger instance("Lumora", "GPU");
  return instance;
}

std::string buildLog(cl_program program, cl_device_id device) {
  size_t size = 0;
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) != CL_SUCCESS) return {};
  std::string log(size, '\0');
  if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr) != CL_SUCCESS) return {};
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

// Builds `program`; on failure throws with the build log.
void build(cl_program program, const Device& device, const std::string& options) {
  cl_device_id id = device.clDevice();
  cl_int status = clBuildProgram(program, 1, &id, options.c_str(), nullptr, nullptr);
  if (status != CL_SUCCESS) throw Error::openCL(status, "clBuildProgram", buildLog(program, id));
}

std::vector<uint8_t> programBinary(cl_program program) {
  size_t size = 0;
  opencl::check(clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr), "clGetProgramInfo");
  std::vector<uint8_t> binary(size);
  unsigned char* pointers[1] = {binary.data()};
  opencl::check(clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof pointers, pointers, nullptr), "clGetProgramInfo");
  return binary;
}

opencl::Handle<cl_program> programFromBinary(const Device& device, const std::vector<uint8_t>& binary,
                                             const std::string& options) {
  cl_device_id id = device.clDevice();
  size_t size = binary.size();
  const unsigned char* data = binary.data();
  cl_int binaryStatus = CL_SUCCESS;
  cl_int status = CL_SUCCESS;
  opencl::Handle<cl_program> program(
      clCreateProgramWithBinary(device.clContext(), 1, &id, &size, &data, &binaryStatus, &status));
  opencl::check(status, "clCreateProgramWithBinary");
  opencl::check(binaryStatus, "clCreateProgramWithBinary");
  build(program.get(), device, options);
  return program;
}

bool carriable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\''; });
}

ArgumentKind argumentKind(cl_kernel kernel, cl_uint index) {
  cl_kernel_arg_address_qualifier qualifier = 0;
  if (clGetKernelArgInfo(kernel, index, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof qualifier, &qualifier, nullptr) !=
      CL_SUCCESS) {
    return ArgumentKind::unknown;
  }
  if (qualifier == CL_KERNEL_ARG_ADDRESS_GLOBAL || qualifier == CL_KERNEL_ARG_ADDRESS_CONSTANT) {
    return ArgumentKind::globalPointer;
  }
  if (qualifier == CL_KERNEL_ARG_ADDRESS_LOCAL) return ArgumentKind::localPointer;
  size_t size = 0;
  if (clGetKernelArgInfo(kernel, index, CL_KERNEL_ARG_TYPE_NAME, 0, nullptr, &size) != CL_SUCCESS) {
    return ArgumentKind::unknown;
  }
  std::string type(size, '\0');
  if (clGetKernelArgInfo(kernel, index, CL_KERNEL_ARG_TYPE_NAME, size, type.data(), nullptr) != CL_SUCCESS) {
    return ArgumentKind::unknown;
  }
  while (!type.empty() && type.back() == '\0') type.pop_back();
  if (type == "ulong") return ArgumentKind::ulongValue;
  if (type == "ulong16") return ArgumentKind::ulong16Value;
  if (type == "uint4") return ArgumentKind::uint4Value;
  return ArgumentKind::otherValue;
}

std::string sizeText(Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + "x" + std::to_string(size.depth);
}

}  // namespace

std::string CompileOptions::buildOptions() const {
  if (languageVersion != kLanguageVersion4_1) {
    throw Error::layer(ErrorCode::unsupported, "CompileOptions",
                       "language version " + std::to_string(languageVersion) + " is not offered (only 4.1)");
  }
  // Argument information lets the layer check every dispatch against the binding convention.
  std::string options = "-cl-std=CL1.2 -cl-kernel-arg-info";
  switch (mathMode) {
    case MathMode::safe: break;
    case MathMode::relaxed: options += " -cl-unsafe-math-optimizations"; break;
    case MathMode::fast: options += " -cl-fast-relaxed-math"; break;
  }
  for (const auto& [name, value] : preprocessorMacros) {
    if (name.empty() || !carriable(name) || !carriable(value)) {
      throw Error::layer(ErrorCode::invalidArgument, "CompileOptions", "macro " + name + " cannot be passed to the build");
    }
    options += " -D" + name + (value.empty() ? "" : "=" + value);
  }
  return options;
}

std::shared_ptr<Compiler> Device::makeCompiler(const CompilerDescriptor& descriptor) {
  return std::make_shared<Compiler>(shared_from_this(), descriptor);
}

Compiler::Compiler(std::shared_ptr<Device> device, CompilerDescriptor descriptor)
    : device_(std::move(device)),
      label_(std::move(descriptor.label)),
      serializer_(std::move(descriptor.pipelineDataSetSerializer)) {}

namespace {

// The prelude comes first; #line restores the source's own line numbers in build messages.
std::string completeSource(const LibraryDescriptor& descriptor) {
  return std::string(kernelPrelude()) + "\n#line 1\n" + descriptor.source;
}

}  // namespace

ProgramKey Compiler::programKey(const LibraryDescriptor& descriptor) const {
  return mtl::programKey(device_->identity(), descriptor.options.value_or(CompileOptions{}).buildOptions(),
                         completeSource(descriptor));
}

std::shared_ptr<Library> Compiler::makeLibrary(const LibraryDescriptor& descriptor,
                                               std::span<const std::shared_ptr<Archive>> lookupArchives) {
  std::string options = descriptor.options.value_or(CompileOptions{}).buildOptions();
  std::string source = completeSource(descriptor);
  ProgramKey key = mtl::programKey(device_->identity(), options, source);

  opencl::Handle<cl_program> program;
  bool fromArchive = false;
  for (const auto& archive : lookupArchives) {
    if (!archive) continue;
    const std::vector<uint8_t>* binary = archive->binary(key);
    if (binary == nullptr) continue;
    try {
      program = programFromBinary(*device_, *binary, options);
      fromArchive = true;
      break;
    } catch (const Error& error) {
      logger().notice("Archived program of {} was refused, compiling its source: {}", descriptor.name, error.what());
    }
  }
  if (!program) {
    const char* text = source.c_str();
    size_t length = source.size();
    cl_int status = CL_SUCCESS;
    program = opencl::Handle<cl_program>(clCreateProgramWithSource(device_->clContext(), 1, &text, &length, &status));
    opencl::check(status, "clCreateProgramWithSource");
    build(program.get(), *device_, options);
  }
  if (serializer_ && serializer_->capturesBinaries()) serializer_->capture(key, programBinary(program.get()));
  return std::make_shared<Library>(device_, descriptor.name, std::move(program), fromArchive);
}

std::shared_ptr<ComputePipelineState> Compiler::makeComputePipelineState(const ComputePipelineDescriptor& descriptor) {
  const char* call = "makeComputePipelineState";
  const auto& library = descriptor.function.library;
  const std::string& name = descriptor.function.name;
  if (!library) throw Error::layer(ErrorCode::invalidArgument, call, "the function descriptor names no library");
  if (!library->hasFunction(name)) {
    auto names = library->functionNames();
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& each : names) list += (list.empty() ? "" : ", ") + each;
    throw Error::layer(ErrorCode::functionNotFound, call,
                       "function " + name + " is absent from library " + library->name() + " (available: " + list + ")");
  }
  cl_int status = CL_SUCCESS;
  opencl::Handle<cl_kernel> kernel(clCreateKernel(library->program(), name.c_str(), &status));
  opencl::check(status, "clCreateKernel");

  cl_uint count = 0;
  opencl::check(clGetKernelInfo(kernel.get(), CL_KERNEL_NUM_ARGS, sizeof count, &count, nullptr), "clGetKernelInfo");
  std::vector<ArgumentKind> arguments;
  for (cl_uint i = 0; i < count; ++i) arguments.push_back(argumentKind(kernel.get(), i));

  cl_device_id id = device_->clDevice();
  size_t kernelLimit = 0;
  opencl::check(clGetKernelWorkGroupInfo(kernel.get(), id, CL_KERNEL_WORK_GROUP_SIZE, sizeof kernelLimit, &kernelLimit,
                                         nullptr),
                "clGetKernelWorkGroupInfo");
  size_t declared[3] = {0, 0, 0};
  opencl::check(clGetKernelWorkGroupInfo(kernel.get(), id, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof declared,
                                         declared, nullptr),
                "clGetKernelWorkGroupInfo");
  Size declaredShape{static_cast<int64_t>(declared[0]), static_cast<int64_t>(declared[1]),
                     static_cast<int64_t>(declared[2])};

  int64_t maxTotal = static_cast<int64_t>(kernelLimit);
  if (descriptor.maxTotalThreadsPerThreadgroup > 0) maxTotal = std::min(maxTotal, descriptor.maxTotalThreadsPerThreadgroup);
  Size required = descriptor.requiredThreadsPerThreadgroup;
  if (required.product() > 0) {
    if (declaredShape.product() > 0 && declaredShape != required) {
      throw Error::layer(ErrorCode::pipelineRefused, call,
                         "function " + name + " declares " + sizeText(declaredShape) +
                             " threads per threadgroup, the pipeline requires " + sizeText(required));
    }
    Size deviceLimit = device_->maxThreadsPerThreadgroup();
    if (required.product() > maxTotal || required.width > deviceLimit.width || required.height > deviceLimit.height ||
        required.depth > deviceLimit.depth) {
      throw Error::layer(ErrorCode::pipelineRefused, call,
                         "function " + name + " cannot run " + sizeText(required) + " threads per threadgroup (at most " +
                             std::to_string(maxTotal) + ")");
    }
  } else if (declaredShape.product() > 0) {
    // The kernel fixes its own shape; dispatches must use it.
    required = declaredShape;
  }
  return std::make_shared<ComputePipelineState>(library, descriptor.label, name, std::move(kernel), required, maxTotal,
                                                std::move(arguments));
}

Library::Library(std::shared_ptr<Device> device, std::string name, opencl::Handle<cl_program> program, bool fromArchive)
    : device_(std::move(device)), name_(std::move(name)), program_(std::move(program)), fromArchive_(fromArchive) {
  size_t size = 0;
  opencl::check(clGetProgramInfo(program_.get(), CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size), "clGetProgramInfo");
  std::string names(size, '\0');
  opencl::check(clGetProgramInfo(program_.get(), CL_PROGRAM_KERNEL_NAMES, size, names.data(), nullptr),
                "clGetProgramInfo");
  std::stringstream stream(names.c_str());
  for (std::string each; std::getline(stream, each, ';');) {
    if (!each.empty()) functionNames_.push_back(each);
  }
}

bool Library::hasFunction(const std::string& name) const {
  return std::find(functionNames_.begin(), functionNames_.end(), name) != functionNames_.end();
}

ComputePipelineState::ComputePipelineState(std::shared_ptr<Library> library, std::string label, std::string functionName,
                                           opencl::Handle<cl_kernel> kernel, Size requiredThreadsPerThreadgroup,
                                           int64_t maxTotalThreadsPerThreadgroup, std::vector<ArgumentKind> arguments)
    : library_(std::move(library)),
      label_(std::move(label)),
      functionName_(std::move(functionName)),
      kernel_(std::move(kernel)),
      required_(requiredThreadsPerThreadgroup),
      maxTotal_(maxTotalThreadsPerThreadgroup),
      arguments_(std::move(arguments)) {}

}  // namespace mtl
