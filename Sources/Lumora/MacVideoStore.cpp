#include "Lumora/MacVideoStore.h"

namespace Lumora {

void UnavailableVideoStore::setFailure(std::optional<std::string> text) {
  if (failure_ == text) return;
  failure_ = std::move(text);
  changed();
}

LumoraCore::Async<bool> UnavailableVideoStore::loadIfNeeded() { co_return true; }
LumoraCore::Async<void> UnavailableVideoStore::cancelActiveWork() { co_return; }
LumoraCore::Async<void> UnavailableVideoStore::refreshAvailability() { co_return; }

}  // namespace Lumora
