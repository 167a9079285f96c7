#pragma once
// The text size and appearance forced on the studio window in test mode. Without
// "--studio-test-mode" in the launch arguments the profile is empty and the window follows the
// desktop.
#include <optional>
#include <string>
#include <vector>

namespace Lumora {

enum class StudioColorScheme { light, dark };

struct StudioAccessibilityProfile {
  // Accessibility size 3 of 5 when forced; the shell scales the window's font by it.
  std::optional<int> accessibilityTextSize;
  std::optional<StudioColorScheme> colorScheme;
  bool operator==(const StudioAccessibilityProfile&) const = default;

  static constexpr int forcedAccessibilityTextSize = 3;

  // `arguments` starts with the program path, as the process received it.
  static StudioAccessibilityProfile fromLaunchArguments(const std::vector<std::string>& arguments);
};

// The argument after the last occurrence of `flag`; none when absent or only last.
std::optional<std::string> launchArgumentValue(const std::string& flag, const std::vector<std::string>& arguments);

}  // namespace Lumora
