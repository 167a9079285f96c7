#include <gtest/gtest.h>

#include "LumoraCore/EffectivePromptPlan.h"
#include "Platform/Json/Json.h"

using LumoraCore::EffectivePromptPlan;
namespace Json = Platform::Json;

TEST(EffectivePromptPlan, ConstructorsTrimWhiteSpaceAndLineBreaks) {
  EffectivePromptPlan plan("  a red fox \n");
  EXPECT_EQ("a red fox", plan.sourcePrompt);
  EXPECT_EQ("a red fox", plan.effectivePrompt);
  EXPECT_FALSE(plan.wasRewritten());

  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EffectivePromptPlan rewritten("\u00a0fox\t", "\u3000a fox in snow\r\n");
  EXPECT_EQ("fox", rewritten.sourcePrompt);
  EXPECT_EQ("a fox in snow", rewritten.effectivePrompt);
  EXPECT_TRUE(rewritten.wasRewritten());
}

TEST(EffectivePromptPlan, CanonicallyEquivalentPromptsAreNotARewrite) {
  EffectivePromptPlan plan("caf\u00e9", "cafe\u0301");
  EXPECT_FALSE(plan.wasRewritten());
  EXPECT_NE(plan.sourcePrompt, plan.effectivePrompt);
  EXPECT_EQ(EffectivePromptPlan("caf\u00e9"), EffectivePromptPlan("cafe\u0301"));
}

TEST(EffectivePromptPlan, JsonKeepsStoredStringsUntrimmed) {
  Json::Value json = Json::parse(R"({"sourcePrompt":" fox ","effectivePrompt":"fox\n","extra":1})");
  auto plan = Json::decode<EffectivePromptPlan>(json);
  EXPECT_EQ(" fox ", plan.sourcePrompt);
  EXPECT_EQ("fox\n", plan.effectivePrompt);
  EXPECT_EQ(R"({"sourcePrompt":" fox ","effectivePrompt":"fox\n"})", Json::dump(plan.toJson()));
  EXPECT_EQ(plan, Json::decode<EffectivePromptPlan>(plan.toJson()));

  EXPECT_THROW(Json::decode<EffectivePromptPlan>(Json::parse(R"({"sourcePrompt":"fox"})")), Json::DecodingError);
  EXPECT_THROW(Json::decode<EffectivePromptPlan>(Json::parse(R"({"sourcePrompt":"a","effectivePrompt":null})")),
               Json::DecodingError);
}
