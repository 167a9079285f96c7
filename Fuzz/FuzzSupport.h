#pragma once
// Shared by the fuzz targets: readers that open files get the input through one file per process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace LumoraFuzz {

// Writes the input to this process's scratch file (replaced on every call) and returns its path.
inline const std::filesystem::path& scratchFile(const std::uint8_t* data, std::size_t size, const char* extension) {
  static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                            ("lumora-fuzz-" + std::to_string(::getpid()) + extension);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

}  // namespace LumoraFuzz
