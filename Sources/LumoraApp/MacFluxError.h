#pragma once
// The one error of the application's Fast lane: the current model folder is missing, or a
// complete sentence says what is wrong.
#include <filesystem>
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

class MacFluxError : public LumoraCore::Error {
 public:
  enum class Kind { missingCurrent, invalid };

  static MacFluxError missingCurrent(const std::filesystem::path& root) {
    return MacFluxError(Kind::missingCurrent, "FLUX model reference is missing: " + root.string(), root);
  }
  static MacFluxError invalid(std::string sentence) { return MacFluxError(Kind::invalid, std::move(sentence), {}); }

  Kind kind() const { return kind_; }
  // The missing folder of `missingCurrent`.
  const std::filesystem::path& root() const { return root_; }

  bool operator==(const MacFluxError& other) const {
    return kind_ == other.kind_ && message() == other.message() && root_ == other.root_;
  }

 private:
  MacFluxError(Kind kind, std::string text, std::filesystem::path root)
      : Error(std::move(text)), kind_(kind), root_(std::move(root)) {}
  Kind kind_;
  std::filesystem::path root_;
};

}  // namespace Lumora
