#pragma once
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.h"

namespace Platform {

// A failed system call on a file or folder: which operation, on which path, and the `errno`
// it reported. `what()` reads "<operation> failed at <path>: <system description>".
class FileSystemError : public Platform::Error {
 public:
  FileSystemError(std::string operation, std::string path, int code);

  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  int code() const { return code_; }
  // The system's description of `code` alone ("No such file or directory").
  std::string systemDescription() const;

  bool operator==(const FileSystemError& other) const {
    return operation_ == other.operation_ && path_ == other.path_ && code_ == other.code_;
  }

 private:
  std::string operation_;
  std::string path_;
  int code_;
};

// The system's description of an `errno` value.
std::string describeErrno(int code);

}  // namespace Platform
