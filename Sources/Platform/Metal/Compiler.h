#pragma once
// The run-time compiler: OpenCL C sources become libraries (programs), and a library's
// functions become compute pipelines (kernels) with a fixed threadgroup shape.
//
// Every source is compiled with the kernel prelude (Binding.h) in front of it; build messages
// keep the source's own line numbers. Program binaries can be captured by a
// PipelineDataSetSerializer and supplied back from an Archive, which then replaces the build.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mtl {

class Archive;
class ComputePipelineState;
struct ComputePipelineDescriptor;
class Device;
class Library;
class PipelineDataSetSerializer;

// Math modes by raw value (Metal's numbering).
enum class MathMode : int64_t {
  safe = 0,     // IEEE arithmetic: no build option
  relaxed = 1,  // -cl-unsafe-math-optimizations (keeps infinities and NaNs)
  fast = 2,     // -cl-fast-relaxed-math
};

// Language version 4.1 (raw 0x40001) is OpenCL C 1.2, the one version every device of the
// layer compiles.
inline constexpr uint32_t kLanguageVersion4_1 = 0x40001;

struct CompileOptions {
  uint32_t languageVersion = kLanguageVersion4_1;
  MathMode mathMode = MathMode::fast;
  // -D NAME=VALUE definitions; names and values must not contain blanks or quotes.
  std::map<std::string, std::string> preprocessorMacros;

  // The OpenCL build options these stand for. Throws mtl::Error for an unknown language
  // version or a macro the build line cannot carry.
  std::string buildOptions() const;
};

struct LibraryDescriptor {
  std::string name;
  std::string source;
  // No value: default options (language 4.1, fast math).
  std::optional<CompileOptions> options;
};

struct CompilerDescriptor {
  std::string label;
  // When present, every library this compiler builds is captured into it.
  std::shared_ptr<PipelineDataSetSerializer> pipelineDataSetSerializer;
};

class Compiler {
 public:
  Compiler(std::shared_ptr<Device> device, CompilerDescriptor descriptor);

  const std::string& label() const { return label_; }
  const std::shared_ptr<Device>& device() const { return device_; }

  // Builds a library. A program binary found in one of `lookupArchives` under the library's
  // key (source, options, device) is used instead of compiling the source; a binary the device
  // refuses falls back to the source. Throws mtl::Error; a failed build carries the build log.
  std::shared_ptr<Library> makeLibrary(const LibraryDescriptor& descriptor,
                                       std::span<const std::shared_ptr<Archive>> lookupArchives = {});

  // The key under which archives hold the program of `descriptor` (PipelineArchive.h).
  std::array<uint8_t, 32> programKey(const LibraryDescriptor& descriptor) const;

  // Makes a pipeline for one function of a library. Throws mtl::Error: `functionNotFound` for an
  // unknown name; `pipelineRefused` when the required threads per threadgroup exceed the
  // kernel's limit or differ from a shape the kernel declares (reqd_work_group_size).
  std::shared_ptr<ComputePipelineState> makeComputePipelineState(const ComputePipelineDescriptor& descriptor);

 private:
  std::shared_ptr<Device> device_;
  std::string label_;
  std::shared_ptr<PipelineDataSetSerializer> serializer_;
};

}  // namespace mtl
