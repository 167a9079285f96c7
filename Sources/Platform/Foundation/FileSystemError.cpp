#include "Platform/Foundation/FileSystemError.h"

#include <cstring>

namespace Platform {

std::string describeErrno(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text);
}

FileSystemError::FileSystemError(std::string operation, std::string path, int code)
    : Error(operation + " failed at " + path + ": " + describeErrno(code)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      code_(code) {}

std::string FileSystemError::systemDescription() const { return describeErrno(code_); }

}  // namespace Platform
