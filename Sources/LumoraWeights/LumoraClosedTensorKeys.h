#pragma once
#include <string>
#include <string_view>

namespace LumoraWeights {

// Closed tensor naming: some archives store their tensors under names whose components are
// replaced through one fixed table. Whoever writes such an archive and whoever reads it must
// use this same table.
struct LumoraClosedTensorKeys {
  // The number of (open component, closed component) pairs in the table.
  static constexpr int tableSize = 74;

  // Splits an optional "#scale" or "#wino" suffix off, cuts the rest at every "." and "_"
  // (dropping empty pieces), replaces each word the table knows (canonical non-negative
  // numbers pass unchanged), and joins the pieces with "." before the suffix. Never fails;
  // safe from any thread.
  static std::string closedName(std::string_view name);

  // The table's closed component for `component`, or the component itself.
  static std::string_view closedComponent(std::string_view component);
};

}  // namespace LumoraWeights
