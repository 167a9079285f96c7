#include "LumoraDomain/GoodHighPackError.h"

namespace LumoraDomain {

namespace {

std::string describe(GoodHighPackError::Kind kind, const std::optional<std::string>& payload) {
  using Kind = GoodHighPackError::Kind;
  const std::string text = payload.value_or("");
  switch (kind) {
    case Kind::unsupportedSchema: return "Unsupported pack schema: " + text + ".";
    case Kind::invalidInventory: return "The pack inventory is invalid: " + text + ".";
    case Kind::componentMismatch: return "The pack component does not match: " + text + ".";
    case Kind::missingFile: return "The model pack is missing " + text + ".";
    case Kind::symbolicLink: return "The pack contains a symbolic link: " + text + ".";
    case Kind::fileSizeMismatch: return "The pack file has an unexpected size: " + text + ".";
    case Kind::unexpectedFile: return "The pack contains an unexpected file: " + text + ".";
    case Kind::invalidRuntime: return "The pack engine or native runtime is invalid.";
    case Kind::invalidMetadata: return "The pack metadata is invalid.";
    case Kind::invalidRecipes: return "The pack recipes are invalid.";
    case Kind::byteCountOverflow: return "The pack byte count exceeds its supported range.";
    case Kind::totalBytesMismatch: return "The pack total byte count does not match its inventory.";
    case Kind::manifestSnapshotMismatch: return "The staged manifest differs from the chosen pack.";
  }
  return {};
}

}  // namespace

GoodHighPackError::GoodHighPackError(Kind kind, std::optional<std::string> payload)
    : Error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

GoodHighPackReadError::GoodHighPackReadError(GoodHighPackError primary, std::string closeFailure)
    : Error(primary.message() + "\n" + closeFailure), primary_(std::move(primary)), closeFailure_(std::move(closeFailure)) {}

}  // namespace LumoraDomain
