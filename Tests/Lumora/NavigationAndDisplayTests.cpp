// The studio's navigation state and the pack setup display's equality.
#include <gtest/gtest.h>

#include <cmath>

#include "Lumora/StudioModelPackSetupDisplay.h"
#include "Lumora/StudioNavigation.h"

namespace {

using Lumora::StudioLane;
using Lumora::StudioModelPackSetupDisplay;
using D = StudioModelPackSetupDisplay;

TEST(StudioNavigation, StartsInThePictureLaneAndNotifiesOnlyRealChanges) {
  Lumora::StudioNavigation navigation;
  EXPECT_EQ(StudioLane::images, navigation.activeLane());
  EXPECT_FALSE(navigation.openingLane().has_value());
  EXPECT_FALSE(navigation.lastImageHandoffID().has_value());
  int notes = 0;
  navigation.addObserver([&] { ++notes; });
  navigation.setActiveLane(StudioLane::images);
  navigation.setOpeningLane(std::nullopt);
  EXPECT_EQ(0, notes);
  navigation.setOpeningLane(StudioLane::video);
  navigation.setActiveLane(StudioLane::video);
  EXPECT_EQ(2, notes);
  const auto a = Platform::UUID::random(), b = Platform::UUID::random();
  EXPECT_TRUE(navigation.acceptImageHandoff(a));
  EXPECT_FALSE(navigation.acceptImageHandoff(a));
  EXPECT_TRUE(navigation.acceptImageHandoff(b));
  EXPECT_TRUE(navigation.acceptImageHandoff(a));
  EXPECT_EQ(2, notes);  // handoffs notify nobody
  EXPECT_EQ(StudioLane::video, Lumora::studioLaneFromString("video"));
  EXPECT_FALSE(Lumora::studioLaneFromString("Video").has_value());
}

D working(std::optional<double> fraction, std::string detail) { return D{D::Working{fraction, std::move(detail)}}; }

TEST(StudioModelPackSetupDisplay, EqualityFollowsCaseFractionAndCanonicalText) {
  EXPECT_EQ(working(std::nullopt, "Installing"), working(std::nullopt, "Installing"));
  EXPECT_NE(working(std::nullopt, "Installing"), working(0.0, "Installing"));
  const D nan = working(std::nan(""), "Installing");
  EXPECT_NE(nan, nan);
  EXPECT_NE(D{D::Failed{"x"}}, D{D::ReadyWithCleanupFailures{"x"}});
  EXPECT_NE(D{D::Ready{}}, D{D::Removed{}});
  EXPECT_EQ(D{D::Failed{"Caf\xC3\xA9"}}, D{D::Failed{"Cafe\xCC\x81"}});
}

}  // namespace
