#include <gtest/gtest.h>

#include "LumoraCore/Error.h"

TEST(LumoraCoreErrors, CancellationIsAnError) {
  try {
    throw LumoraCore::CancellationError();
  } catch (const LumoraCore::Error& e) {
    EXPECT_STREQ("CancellationError()", e.what());
  }
}
