#pragma once
// What a history deletion leaves for its undo: the deleted record and where its picture went.
#include <optional>
#include <string>
#include <variant>

#include "LumoraDomain/RenderRecord.h"

namespace Lumora {

struct HistoryDeletion {
  // The picture lies in the Trash at `path`, from where a restore moves it back.
  struct Trashed {
    std::string path;
    bool operator==(const Trashed&) const = default;
  };
  // The picture was already gone; only the record was removed.
  struct MetadataOnly {
    bool operator==(const MetadataOnly&) const = default;
  };
  using Recovery = std::variant<Trashed, MetadataOnly>;

  LumoraDomain::RenderRecord record;
  Recovery recovery;

  // The Trash path of a trashed picture; none for a metadata-only deletion.
  std::optional<std::string> recoveryReference() const {
    if (const auto* trashed = std::get_if<Trashed>(&recovery)) return trashed->path;
    return std::nullopt;
  }

  bool operator==(const HistoryDeletion&) const = default;
};

}  // namespace Lumora
