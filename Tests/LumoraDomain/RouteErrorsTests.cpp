#include <gtest/gtest.h>

#include <type_traits>

#include "LumoraDomain/RouteErrors.h"

using namespace LumoraDomain;

TEST(RouteErrors, EqualityByCaseAndBareCaseNames) {
  EXPECT_EQ(GoodHighRouteError(GoodHighRouteErrorKind::duplicateAdapter),
            GoodHighRouteError(GoodHighRouteErrorKind::duplicateAdapter));
  EXPECT_FALSE(GoodHighRouteError(GoodHighRouteErrorKind::duplicateAdapter) ==
               GoodHighRouteError(GoodHighRouteErrorKind::requestMismatch));
  EXPECT_STREQ("duplicateAdapter", GoodHighRouteError(GoodHighRouteErrorKind::duplicateAdapter).what());
  EXPECT_STREQ("canvasMismatch",
               GenerationRequestCanvasError(GenerationRequestCanvasErrorKind::canvasMismatch).what());
  // The Fast and Good/High request mismatches are different types and cannot compare equal.
  static_assert(!std::is_convertible_v<FluxKlein4BRouteError, GoodHighRouteError>);
  try {
    throw FluxKlein4BRouteError(FluxKlein4BRouteErrorKind::requestMismatch);
  } catch (const GoodHighRouteError&) {
    FAIL();
  } catch (const FluxKlein4BRouteError& e) {
    EXPECT_EQ(FluxKlein4BRouteErrorKind::requestMismatch, e.kind());
  }
}
