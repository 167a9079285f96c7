#include "LumoraPresentation/StudioStates.h"

namespace LumoraPresentation {

std::optional<StudioJobID> StudioGenerationState::jobID() const {
  if (auto p = as<Preparing>()) return p->jobID;
  if (auto r = as<Running>()) return r->jobID;
  if (auto c = as<Cancelling>()) return c->jobID;
  return std::nullopt;
}

Platform::UUID PresentationItem::id() const {
  return std::visit([](const auto& item) { return item.id; }, value);
}

std::optional<std::string> HistoryDeletion::recoveryReference() const {
  if (auto trashed = std::get_if<Trashed>(&recovery)) return trashed->path;
  return std::nullopt;
}

std::optional<std::string> StudioStorageState::failure() const {
  if (auto failed = std::get_if<Failed>(&value)) return failed->message;
  return std::nullopt;
}

}  // namespace LumoraPresentation
