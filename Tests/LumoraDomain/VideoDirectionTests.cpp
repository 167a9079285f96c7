#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "LumoraDomain/VideoDirection.h"
#include "LumoraDomain/VideoFailure.h"
#include "LumoraDomain/VideoFrameFraming.h"
#include "LumoraDomain/VideoPromptSnapshot.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::parse;

const std::string precomposed = "caf\xC3\xA9";   // café, U+00E9
const std::string decomposed = "cafe\xCC\x81";   // café, e + U+0301

VideoDirection manual(std::string scene, std::string motion = "", std::string dialogue = "", std::string sound = "") {
  VideoDirection d("auto text");
  d.mode = VideoDirectionMode::manual;
  d.scene = std::move(scene);
  d.motion = std::move(motion);
  d.dialogue = std::move(dialogue);
  d.sound = std::move(sound);
  d.authoredManual = true;
  d.boundPrompt = d.composedManualText();
  return d;
}

template <class F>
std::optional<std::string> failure(F&& f) {
  try {
    f();
  } catch (const VideoFailure& e) {
    return e.what();
  }
  return std::nullopt;
}

TEST(VideoDirection, ModesAndFieldsHaveTheirTexts) {
  EXPECT_EQ("auto", Platform::Json::rawValue(VideoDirectionMode::automatic));
  EXPECT_EQ(VideoDirectionMode::manual, Platform::Json::fromRawValue<VideoDirectionMode>("manual"));
  EXPECT_FALSE(Platform::Json::fromRawValue<VideoDirectionMode>("Auto"));
  EXPECT_EQ((std::vector<VideoDirectionField>{VideoDirectionField::scene, VideoDirectionField::motion,
                                              VideoDirectionField::dialogue, VideoDirectionField::sound}),
            Platform::Json::allCases<VideoDirectionField>());
  VideoDirection d = manual("s", "m", "d", "x");
  EXPECT_EQ("m", d.text(VideoDirectionField::motion));
  EXPECT_EQ("x", d.text(VideoDirectionField::sound));
}

TEST(VideoDirection, SeedsFromAPrompt) {
  VideoDirection d("A fox");
  EXPECT_EQ(VideoDirectionMode::automatic, d.mode);
  EXPECT_EQ("A fox", d.autoPrompt);
  EXPECT_EQ("A fox", d.scene);
  EXPECT_EQ("A fox", d.boundPrompt);
  EXPECT_EQ("", d.motion);
  EXPECT_EQ(false, d.authoredManual);
  EXPECT_TRUE(d.isBound("A fox"));
}

TEST(VideoDirection, ComposesTheManualParts) {
  EXPECT_EQ("", manual("").composedManualText());
  EXPECT_EQ("  just a scene ", manual("  just a scene ").composedManualText());
  EXPECT_EQ("\n\nMotion:\nrun", manual("", "run").composedManualText());
  EXPECT_EQ("S\n\nMotion:\n run \n\nSound:\nwind", manual("S", " run ", " \n ", "wind").composedManualText());
  EXPECT_EQ("S\n\nDialogue:\nhi", manual("S", "", "hi").composedManualText());

  VideoDirection d = manual("S", "run");
  EXPECT_EQ(d.composedManualText(), d.effectiveText());
  d.mode = VideoDirectionMode::automatic;
  EXPECT_EQ("auto text", d.effectiveText());
}

TEST(VideoDirection, BindingNeedsBothTextsToMatchBytes) {
  VideoDirection d = manual("S", "run");
  EXPECT_TRUE(d.isBound(d.boundPrompt));
  EXPECT_FALSE(d.isBound(d.boundPrompt + " "));
  d.motion = "walk";  // edited without re-binding
  EXPECT_FALSE(d.isBound(d.boundPrompt));

  VideoDirection accented(precomposed);
  EXPECT_TRUE(accented.isBound(precomposed));
  EXPECT_FALSE(accented.isBound(decomposed));
}

TEST(VideoDirection, DerivesTheAuthoredFlagAndComparesWithIt) {
  VideoDirection d("P");
  d.authoredManual.reset();
  EXPECT_FALSE(d.hasAuthoredManual());
  d.motion = " ";
  EXPECT_TRUE(d.hasAuthoredManual());
  d.motion = "";
  d.scene = "other";
  EXPECT_TRUE(d.hasAuthoredManual());
  d.scene = "P";
  d.mode = VideoDirectionMode::manual;
  EXPECT_TRUE(d.hasAuthoredManual());
  d.authoredManual = false;
  EXPECT_FALSE(d.hasAuthoredManual());

  VideoDirection stored("P");
  VideoDirection derived("P");
  derived.authoredManual.reset();
  EXPECT_EQ(stored, derived);
  stored.authoredManual = true;
  EXPECT_NE(stored, derived);

  VideoDirection a(precomposed);
  VideoDirection b(decomposed);
  EXPECT_NE(a, b);
}

TEST(VideoDirection, JsonFormReadsBackExactly) {
  VideoDirection d = manual("S", "run");
  d.boundPrompt = "stale";  // unbound: kept as stored
  auto json = d.toJson();
  EXPECT_EQ(R"({"mode":"manual","autoPrompt":"auto text","scene":"S","motion":"run","dialogue":"","sound":"","boundPrompt":"stale","authoredManual":true})",
            Platform::Json::dump(json));
  VideoDirection back = decode<VideoDirection>(json);
  EXPECT_EQ(d, back);
  EXPECT_EQ("stale", back.boundPrompt);

  auto legacy = parse(R"({"mode":"auto","autoPrompt":"P","scene":"P","motion":"","dialogue":"","sound":"","boundPrompt":"P","authoredManual":null})");
  EXPECT_FALSE(decode<VideoDirection>(legacy).authoredManual);
  EXPECT_EQ(std::string::npos, Platform::Json::dump(decode<VideoDirection>(legacy).toJson()).find("authoredManual"));

  auto badMode = legacy;
  badMode["mode"] = "automatic";
  EXPECT_THROW(decode<VideoDirection>(badMode), DecodingError);
  auto missing = legacy;
  missing.erase("sound");
  EXPECT_THROW(decode<VideoDirection>(missing), DecodingError);
}

TEST(VideoPromptSnapshot, KeepsOnlyABoundDirectionWhenMade) {
  VideoDirection bound = manual("S", "run");
  VideoPromptSnapshot kept(bound.boundPrompt, bound);
  EXPECT_EQ(bound, kept.direction);
  VideoPromptSnapshot dropped("something else", bound);
  EXPECT_FALSE(dropped.direction);

  // Decoding keeps a stored direction, bound or not.
  auto json = parse(R"({"prompt":"something else"})");
  json["direction"] = bound.toJson();
  auto read = decode<VideoPromptSnapshot>(json);
  EXPECT_EQ(bound, read.direction);
  EXPECT_NE(dropped, read);
  EXPECT_EQ(kept, decode<VideoPromptSnapshot>(kept.toJson()));
  EXPECT_EQ(R"({"prompt":"something else"})", Platform::Json::dump(dropped.toJson()));

  EXPECT_NE(VideoPromptSnapshot(precomposed, std::nullopt), VideoPromptSnapshot(decomposed, std::nullopt));
}

TEST(VideoFrameFraming, ValidatesScaleAndPositions) {
  EXPECT_EQ((VideoFrameFraming{1, 0.5, 0.5}), VideoFrameFraming());
  EXPECT_EQ(VideoFrameFraming(), VideoFrameFraming::centered);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const VideoFrameFraming& good : {VideoFrameFraming{1, 0, 0}, VideoFrameFraming{1, 1, 1}, VideoFrameFraming{3.5, 0.2, 0.9}}) {
    EXPECT_NO_THROW(good.validate());
  }
  const std::string message = "Frame scale must be at least 1 and position must be between 0 and 1.";
  for (const VideoFrameFraming& bad : {VideoFrameFraming{0.999, 0.5, 0.5}, VideoFrameFraming{1, 1.000001, 0.5},
                                       VideoFrameFraming{1, 0.5, -0.1}, VideoFrameFraming{inf, 0.5, 0.5},
                                       VideoFrameFraming{nan, 0.5, 0.5}, VideoFrameFraming{1, nan, 0.5},
                                       VideoFrameFraming{1, 0.5, nan}}) {
    EXPECT_EQ(message, failure([&] { bad.validate(); }));
  }
}

TEST(VideoFrameFraming, PlacesThePictureOverTheCanvas) {
  auto rect = VideoFrameFraming::centered.drawingRect(100, 100, 832, 480);
  EXPECT_EQ((VideoFrameFraming::Rect{0, -176, 832, 832}), rect);
  auto farLeft = (VideoFrameFraming{1, 1, 0}).drawingRect(200, 100, 832, 480);
  EXPECT_DOUBLE_EQ(-128, farLeft.x);
  EXPECT_DOUBLE_EQ(0, farLeft.y);
  EXPECT_DOUBLE_EQ(960, farLeft.width);
  EXPECT_DOUBLE_EQ(480, farLeft.height);
  auto zoomed = (VideoFrameFraming{2, 0, 1}).drawingRect(480, 832, 480, 832);
  EXPECT_EQ((VideoFrameFraming::Rect{0, -832, 960, 1664}), zoomed);

  EXPECT_EQ("Invalid frame or canvas dimensions.", failure([] { VideoFrameFraming::centered.drawingRect(100, 100, 0, 480); }));
  EXPECT_EQ("Invalid frame or canvas dimensions.", failure([] { VideoFrameFraming::centered.drawingRect(100, -1, 832, 480); }));
  EXPECT_EQ("Frame scale must be at least 1 and position must be between 0 and 1.",
            failure([] { (VideoFrameFraming{0.5, 0.5, 0.5}).drawingRect(100, 100, 0, 480); }));
  EXPECT_EQ("Frame scale exceeds the supported drawing geometry.",
            failure([] { (VideoFrameFraming{1e308, 0.5, 0.5}).drawingRect(1, 1, 832, 480); }));
}

TEST(VideoFrameFraming, JsonFormIsThreeNumbers) {
  VideoFrameFraming f{1.25, 0, 1};
  EXPECT_EQ(R"({"scale":1.25,"horizontal":0.0,"vertical":1.0})", Platform::Json::dump(f.toJson()));
  EXPECT_EQ(f, decode<VideoFrameFraming>(f.toJson()));
  // Read back even when the check would refuse it.
  EXPECT_EQ((VideoFrameFraming{0.5, 2, -1}), decode<VideoFrameFraming>(parse(R"({"scale":0.5,"horizontal":2,"vertical":-1})")));
  EXPECT_THROW(decode<VideoFrameFraming>(parse(R"({"scale":1,"horizontal":0.5})")), DecodingError);
  EXPECT_THROW(decode<VideoFrameFraming>(parse(R"({"scale":"1","horizontal":0.5,"vertical":0.5})")), DecodingError);
}

}  // namespace
