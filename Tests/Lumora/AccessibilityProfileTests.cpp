// The launch arguments that force text size and appearance in test mode.
#include <gtest/gtest.h>

#include "Lumora/StudioAccessibilityProfile.h"

namespace {

using Lumora::StudioAccessibilityProfile;
using Lumora::StudioColorScheme;

TEST(StudioAccessibilityProfile, ReadsTheLaunchArgumentsOnlyInTestMode) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<int> textSize;
    std::optional<StudioColorScheme> scheme;
  };
  const std::vector<Case> cases = {
      {{"Lumora", "--studio-accessibility-text", "--studio-dark"}, std::nullopt, std::nullopt},
      {{"Lumora", "--studio-test-mode"}, std::nullopt, std::nullopt},
      {{"Lumora", "--studio-test-mode", "--studio-accessibility-text"}, 3, std::nullopt},
      {{"Lumora", "--studio-test-mode", "--studio-appearance", "dark", "--studio-light"}, std::nullopt,
       StudioColorScheme::light},
      {{"Lumora", "--studio-test-mode", "--studio-appearance", "Dark"}, std::nullopt, std::nullopt},
      {{"Lumora", "--studio-test-mode", "--studio-appearance", "Light", "--studio-dark"}, std::nullopt,
       StudioColorScheme::dark},
      {{"Lumora", "--studio-test-mode", "--studio-appearance", "light", "--studio-appearance", "dark"}, std::nullopt,
       StudioColorScheme::dark},
      {{"Lumora", "--studio-test-mode", "--studio-appearance"}, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto profile = StudioAccessibilityProfile::fromLaunchArguments(cases[i].arguments);
    EXPECT_EQ(cases[i].textSize, profile.accessibilityTextSize) << "case " << i;
    EXPECT_EQ(cases[i].scheme, profile.colorScheme) << "case " << i;
  }
}

TEST(StudioAccessibilityProfile, TheValueAfterAFlagIsTheLastOccurrences) {
  EXPECT_EQ("b", Lumora::launchArgumentValue("--x", {"p", "--x", "a", "--x", "b"}));
  EXPECT_FALSE(Lumora::launchArgumentValue("--x", {"p", "--x"}).has_value());
  EXPECT_FALSE(Lumora::launchArgumentValue("--x", {"p"}).has_value());
}

}  // namespace
