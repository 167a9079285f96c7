#include "Lumora/StudioAccessibilityProfile.h"

#include <algorithm>

namespace Lumora {

std::optional<std::string> launchArgumentValue(const std::string& flag, const std::vector<std::string>& arguments) {
  for (std::size_t i = arguments.size(); i-- > 1;) {
    if (arguments[i - 1] == flag) return arguments[i];
  }
  return std::nullopt;
}

StudioAccessibilityProfile StudioAccessibilityProfile::fromLaunchArguments(const std::vector<std::string>& arguments) {
  auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
  StudioAccessibilityProfile profile;
  if (!has("--studio-test-mode")) return profile;
  if (has("--studio-accessibility-text")) profile.accessibilityTextSize = forcedAccessibilityTextSize;
  const auto appearance = launchArgumentValue("--studio-appearance", arguments);
  if (appearance == "light" || has("--studio-light")) {
    profile.colorScheme = StudioColorScheme::light;
  } else if (appearance == "dark" || has("--studio-dark")) {
    profile.colorScheme = StudioColorScheme::dark;
  }
  return profile;
}

}  // namespace Lumora
