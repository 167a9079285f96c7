#pragma once
// A failure followed by further failures while giving up resources afterwards (closing a
// partial file, releasing a download workspace). `what()` is the primary's sentence, then one
// line "Transfer retirement: <sentence>" per retirement error.
#include <exception>
#include <vector>

#include "LumoraCore/Error.h"

namespace Lumora {

class NativeModelPackTransferRetirementError : public LumoraCore::Error {
 public:
  NativeModelPackTransferRetirementError(std::exception_ptr primary, std::vector<std::exception_ptr> retirementErrors);
  const std::exception_ptr& primary() const { return primary_; }
  const std::vector<std::exception_ptr>& retirementErrors() const { return retirementErrors_; }

 private:
  std::exception_ptr primary_;
  std::vector<std::exception_ptr> retirementErrors_;
};

}  // namespace Lumora
