#include "LumoraApp/NativeModelPackTransferRetirementError.h"

#include "LumoraApp/MacStudioError.h"

namespace Lumora {

namespace {

std::string describe(const std::exception_ptr& primary, const std::vector<std::exception_ptr>& retirementErrors) {
  std::string text = userFacingMessage(primary);
  for (const auto& error : retirementErrors) text += "\nTransfer retirement: " + userFacingMessage(error);
  return text;
}

}  // namespace

NativeModelPackTransferRetirementError::NativeModelPackTransferRetirementError(
    std::exception_ptr primary, std::vector<std::exception_ptr> retirementErrors)
    : Error(describe(primary, retirementErrors)),
      primary_(std::move(primary)),
      retirementErrors_(std::move(retirementErrors)) {}

}  // namespace Lumora
