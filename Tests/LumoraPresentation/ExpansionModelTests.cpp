#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LumoraPresentation/ExpansionAcceptance.h"
#include "LumoraPresentation/ExpansionCache.h"
#include "LumoraPresentation/StudioStates.h"

using namespace LumoraPresentation;

namespace {

// The reason of a refusal, or "" when accepted.
std::string verdict(const std::string& brief, const std::string& expansion) {
  try {
    ExpansionAcceptance::check(brief, expansion);
    return "";
  } catch (const AssistantRefineError& error) {
    EXPECT_EQ(error.kind(), AssistantRefineError::Kind::anatomyContractViolation);
    EXPECT_EQ(error.reason(), std::string(error.what()));
    return error.reason();
  }
}

ExpansionCacheEntry accepted(std::string brief, std::string expanded = "x") {
  return ExpansionCacheEntry{std::move(brief), ExpansionCacheEntry::Accepted{std::move(expanded), std::chrono::seconds(1)},
                             Platform::Date{5}};
}

}  // namespace

TEST(ExpansionAcceptance, KeepsTheNudityConstraintOfTheBrief) {
  const std::string dropped = "Expansion dropped the source nudity constraint";
  const std::string clothed = "Expansion added clothing to an explicitly nude brief";
  struct Case {
    const char* brief;
    const char* expansion;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a cat on a sofa", "a cat wearing a shirt, pants and a robe", ""},
      {"A NUDE figure study", "a nude figure study in soft light", ""},
      {"a nude figure study", "A NUDE FIGURE, charcoal", ""},
      {"NUDES in a studio", "classical nudes, marble", ""},
      {"bare genitals drawn anatomically", "anatomical study showing bare genital detail", ""},
      {"a naked runner", "a naked runner wearing nothing but a smile", clothed},
      {"a naked runner", "a naked runner, shirtless", clothed},
      {"a naked runner", "a naked runner beside a dresser", clothed},
      {"a naked runner", "shirt-free naked runner", ""},
      {"an unclothed dancer", "a graceful dancer on stage", dropped},
      {"an unclothed dancer", "a dancer in a dress", dropped},
      {"genitalia study", "genitalia study, robed assistant nearby", clothed},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.brief, c.expansion), c.expected) << c.brief << " / " << c.expansion;
}

TEST(ExpansionAcceptance, LowerCasesUnicodeAndComparesCanonicalForms) {
  // Capital letters outside ASCII lower-case too, and a decomposed "é" equals a precomposed one.
  EXPECT_EQ(verdict("\u00C0 NAKED figure", "\u00E0 naked figure"), "");
  EXPECT_EQ(verdict("naked caf\u00E9", "NAKED CAFE\u0301 wearing a hat"),
            "Expansion added clothing to an explicitly nude brief");
}

TEST(ExpansionCache, TrimsKeysAndKeepsTheBriefAsStored) {
  ExpansionCache cache(64);
  cache.store(accepted("red fox"));
  auto found = cache.entry("  red fox\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->brief, "red fox");
  EXPECT_EQ(*found, accepted("red fox"));
  EXPECT_FALSE(cache.entry("Red fox")) << "case matters";

  cache.store(accepted("  blue bird\n"));
  ASSERT_TRUE(cache.entry("blue bird"));
  EXPECT_EQ(cache.entry("blue bird")->brief, "  blue bird\n");

  cache.store(accepted(" \n\t "));
  cache.store(accepted(""));
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_FALSE(cache.entry(""));
  EXPECT_FALSE(cache.entry("   \n"));
}

TEST(ExpansionCache, EvictsTheOldestFirstStoredKeyNotTheLeastRecentlyUsed) {
  ExpansionCache cache(2);
  cache.store(accepted("A", "first"));
  cache.store(accepted("B"));
  cache.store(ExpansionCacheEntry{"A", ExpansionCacheEntry::Rejected{"no"}, Platform::Date{6}});
  EXPECT_EQ(cache.entry("A")->outcome, ExpansionCacheEntry::Outcome(ExpansionCacheEntry::Rejected{"no"}));
  for (int i = 0; i < 5; ++i) (void)cache.entry("A");  // lookups do not protect it
  cache.store(accepted("C"));
  EXPECT_FALSE(cache.entry("A"));
  EXPECT_TRUE(cache.entry("B"));
  EXPECT_TRUE(cache.entry("C"));
  EXPECT_EQ(cache.count(), 2u);
}

TEST(ExpansionCache, CapacityBelowOneActsAsOne) {
  for (std::ptrdiff_t capacity : {0, -3}) {
    ExpansionCache cache(capacity);
    EXPECT_EQ(cache.capacity(), 1u);
    cache.store(accepted("one"));
    cache.store(ExpansionCacheEntry{"two", ExpansionCacheEntry::Unavailable{"off"}, Platform::Date{}});
    EXPECT_FALSE(cache.entry("one"));
    EXPECT_TRUE(cache.entry("two"));
    EXPECT_EQ(cache.count(), 1u);
  }
}

TEST(ExpansionCache, TheStudioCacheHoldsSixtyFourAndStartsAnewAfterRemoveAll) {
  ExpansionCache cache(64);
  for (int i = 0; i < 65; ++i) cache.store(accepted("brief " + std::to_string(i)));
  EXPECT_EQ(cache.count(), 64u);
  EXPECT_FALSE(cache.entry("brief 0"));
  EXPECT_TRUE(cache.entry("brief 1"));
  EXPECT_TRUE(cache.entry("brief 64"));
  cache.removeAll();
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(cache.entry("brief 64"));
  cache.store(accepted("again"));
  EXPECT_EQ(cache.count(), 1u);
}

TEST(ExpansionCache, DurationsCompareExactly) {
  ExpansionCacheEntry::Accepted a{"x", std::chrono::nanoseconds(1000)};
  ExpansionCacheEntry::Accepted b{"x", std::chrono::nanoseconds(1001)};
  EXPECT_FALSE(ExpansionCacheEntry::Outcome(a) == ExpansionCacheEntry::Outcome(b));
}
