#include <gtest/gtest.h>


#include "LumoraDomain/LegacyIdentifiers.h"
#include "LumoraDomain/SavedImageKey.h"
#include "Platform/Json/Json.h"

using namespace LumoraDomain;
namespace Json = Platform::Json;

TEST(LegacyIdentifiers, UnmaskToDistinctNamesThatNoCurrentKeyUses) {
  EXPECT_EQ("nativeMode", LegacyIdentifiers::goodHighModeKey());
  EXPECT_EQ("nativeGuidance", LegacyIdentifiers::goodHighGuidanceKey());
  EXPECT_EQ("restoredNativeRoute", LegacyIdentifiers::restoredGoodHighRouteKey());
  EXPECT_EQ("nativeControls", LegacyIdentifiers::goodHighControlsKey());
  EXPECT_EQ("lumoraNative", LegacyIdentifiers::goodHighEngineName());
  EXPECT_EQ("native-bf16-distilled-merged", LegacyIdentifiers::goodHighPrecision());

  // The stored bytes are not the plain text.
  std::string plain(LegacyIdentifiers::maskedGoodHighEngineName.begin(),
                    LegacyIdentifiers::maskedGoodHighEngineName.end());
  EXPECT_NE(LegacyIdentifiers::goodHighEngineName(), plain);
}

TEST(SavedImageKey, AnyTextIsAKeyWithoutIntegerForm) {
  for (std::string text : {"", "nativeMode", "caf\u00e9 key"}) {
    SavedImageKey key(text);
    EXPECT_EQ(text, key.stringValue);
    EXPECT_FALSE(key.intValue());
  }
  EXPECT_FALSE(SavedImageKey::fromIntValue(0));
  EXPECT_EQ("SavedImageKey(stringValue: \"nativeMode\", intValue: nil)", SavedImageKey("nativeMode").description());
}

TEST(SavedImageKey, LooksUpAnUnmaskedLegacyKey) {
  Json::Value object = Json::parse(R"({"nativeGuidance": 4.5, "goodHighMode": "full"})");
  Json::KeyedReader reader(object, {});
  SavedImageKey key(LegacyIdentifiers::goodHighGuidanceKey());
  EXPECT_EQ(4.5, reader.optional<double>(key.stringValue));
  EXPECT_FALSE(reader.optional<double>(SavedImageKey(LegacyIdentifiers::goodHighModeKey()).stringValue));
}
