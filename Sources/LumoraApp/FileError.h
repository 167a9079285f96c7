#pragma once
// A file operation the application's services refuse themselves (as opposed to a failed system
// call, which is a `Platform::FileSystemError`). The code says which kind of refusal it is, with
// the numbers the stored messages and logs have always used; `what()` is the sentence.
#include <optional>
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

class FileError : public LumoraCore::Error {
 public:
  enum class Code : int {
    fileReadCorruptFile = 259,  // the item is not what it must be
    fileWriteUnknown = 512,     // the stored state does not allow the change
    fileWriteFileExists = 516,  // something else already holds the place
  };

  FileError(Code code, std::string description, std::optional<std::string> filePath = std::nullopt)
      : Error(std::move(description)), code_(code), filePath_(std::move(filePath)) {}

  Code code() const { return code_; }
  // The path the refusal is about, when it names one.
  const std::optional<std::string>& filePath() const { return filePath_; }

  bool operator==(const FileError& other) const {
    return code_ == other.code_ && message() == other.message() && filePath_ == other.filePath_;
  }

 private:
  Code code_;
  std::optional<std::string> filePath_;
};

}  // namespace Lumora
