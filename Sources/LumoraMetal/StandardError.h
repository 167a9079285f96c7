#pragma once
// Diagnostic lines for developers ("[op-envelope]", "METAL_RESOURCE_CHURN", ...) go to standard
// error, each text in one write so that lines of concurrent commits never mix inside a text.
#include <string_view>

namespace LumoraMetal {

// Writes `text` to standard error in one write call (continuing after a partial write).
void writeStandardError(std::string_view text) noexcept;

}  // namespace LumoraMetal
