#pragma once
// Redaction of diagnostic text before a view shows it: paths inside the user's model folders,
// the studio's working folders and the installed program's own folders become location labels,
// and internal model, engine and file names become the product family labels the user knows
// ("Standard", "Classic", "Fast", "Good and High", "Video", "Upscale", "Assistant").
//
// Pure functions over tables built once per process on first use (thread-safe); a later change of
// HOME or of the data folder is not seen. Tokens are matched on UTF-16 ranges.
#include <optional>
#include <string>
#include <vector>

namespace Lumora {

// The text with every diagnostic token replaced; never fails.
std::string redactedDiagnostic(const std::string& text);
// The replacement of one matched token (possibly the token itself).
std::string publicProductLabel(const std::string& token);
// Whether a lowercased token names a private model location.
bool isPrivateModelLocation(const std::string& lowercasedToken);
// The family label of a lowercased token, by substring, or none.
std::optional<std::string> productFamilyLabel(const std::string& lowercasedToken);

// The roots the redaction hides, in matching order (for tests and diagnostics).
const std::vector<std::string>& privateDiagnosticRoots();
const std::vector<std::string>& diagnosticSupportRoots();

}  // namespace Lumora
