#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "LumoraDomain/VideoDraft.h"
#include "LumoraDomain/VideoFailure.h"
#include "LumoraDomain/VideoRequest.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::parse;

const std::string identityMessage = "Enter a description with a valid request identity.";
const std::string contractMessage = "Unsupported video request geometry or output contract.";
const std::string framingMessage = "Frame scale must be at least 1 and position must be between 0 and 1.";
const std::string precomposed = "caf\xC3\xA9";
const std::string decomposed = "cafe\xCC\x81";

template <class F>
std::optional<std::string> failure(F&& f) {
  try {
    f();
  } catch (const VideoFailure& e) {
    return e.what();
  }
  return std::nullopt;
}

VideoDraft draftWithPrompt(std::string prompt = "A fox runs") {
  VideoDraft draft;
  draft.prompt = std::move(prompt);
  return draft;
}

VideoRequest validRequest() { return draftWithPrompt().makeRequest(); }

TEST(VideoMode, NamesTitlesAndSizes) {
  EXPECT_EQ("Text to Video", title(VideoMode::textToAudioVideo));
  EXPECT_EQ("Image to Video", title(VideoMode::firstFrameToAudioVideo));
  EXPECT_EQ("First and Last Frame", title(VideoMode::firstLastFrameToAudioVideo));
  EXPECT_EQ("photo.on.rectangle", symbolName(VideoMode::firstLastFrameToAudioVideo));
  EXPECT_EQ("text.bubble", symbolName(VideoMode::textToAudioVideo));
  EXPECT_EQ("firstFrameToAudioVideo", Platform::Json::rawValue(VideoMode::firstFrameToAudioVideo));
  EXPECT_FALSE(Platform::Json::fromRawValue<VideoMode>("TextToAudioVideo"));
  EXPECT_EQ("832 \xC3\x97 480", displayLabel(VideoResolution::landscape));
  EXPECT_EQ("480 \xC3\x97 832", displayLabel(VideoResolution::portrait));
  EXPECT_EQ(480, width(VideoResolution::portrait));
  EXPECT_EQ((std::vector<VideoResolution>{VideoResolution::landscape, VideoResolution::portrait}),
            Platform::Json::allCases<VideoResolution>());
}

TEST(VideoDraft, NewDraftValues) {
  VideoDraft draft;
  EXPECT_EQ(VideoMode::textToAudioVideo, draft.mode);
  EXPECT_EQ("", draft.prompt);
  EXPECT_EQ(VideoResolution::landscape, draft.resolution);
  EXPECT_EQ(124, draft.frames);
  EXPECT_EQ("13", draft.seed);
  EXPECT_FALSE(draft.firstFrame || draft.lastFrame || draft.firstFrameFraming || draft.direction);
  EXPECT_EQ(124, VideoDraft::frameRange.lowerBound);
  EXPECT_EQ(244, VideoDraft::frameRange.upperBound);
}

TEST(VideoDraft, ParsesSeedsByTheirOwnGrammar) {
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"0", 0}, {"+7", 7}, {"007", 7}, {"-0", 0}, {"-000", 0}, {"18446744073709551615", UINT64_MAX}, {"13", 13}};
  for (const auto& [text, value] : accepted) EXPECT_EQ(value, VideoDraft::parseSeed(text)) << text;
  for (const char* text : {"", "+", "-", "-1", " 7", "7 ", "0x10", "18446744073709551616", "99999999999999999999",
                           "++7", "+-0", "1e3", "７", "7\n"}) {
    EXPECT_FALSE(VideoDraft::parseSeed(text)) << text;
  }
}

TEST(VideoDraft, MakesARequestFromTheDraft) {
  VideoDraft draft = draftWithPrompt("  A fox runs\n");
  draft.resolution = VideoResolution::portrait;
  draft.frames = 244;
  draft.seed = "+42";
  draft.direction = VideoDirection("ignored");
  VideoRequest request = draft.makeRequest();
  ASSERT_TRUE(Platform::UUID::parse(request.id));
  EXPECT_EQ(Platform::UUID::parse(request.id)->uuidString(), request.id);  // upper case
  EXPECT_EQ("A fox runs", request.prompt);
  EXPECT_EQ(480, request.width);
  EXPECT_EQ(832, request.height);
  EXPECT_EQ(244, request.frames);
  EXPECT_EQ(42u, request.seed);
  EXPECT_EQ(4, request.steps);
  EXPECT_TRUE(request.references.empty());
  EXPECT_EQ("synchronizedAudioVideo", request.outputKind);
  EXPECT_NE(request.id, draft.makeRequest().id);
  EXPECT_EQ("  A fox runs\n", draft.prompt);  // the draft is not changed
}

TEST(VideoDraft, ChecksComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(VideoDraft&)> change;
    std::string message;
  };
  const VideoFrameFraming tooSmall{0.5, 0.5, 0.5};
  const Case cases[] = {
      {"seed before prompt", [](VideoDraft& d) { d.prompt = ""; d.seed = "-1"; }, "Enter a UInt64 seed."},
      {"empty prompt", [](VideoDraft& d) { d.prompt = ""; }, identityMessage},
      {"blank prompt before frames", [](VideoDraft& d) { d.prompt = " \n\t\xE2\x80\x83"; d.frames = 1; }, identityMessage},
      {"123 frames", [](VideoDraft& d) { d.frames = 123; }, contractMessage},
      {"245 frames", [](VideoDraft& d) { d.frames = 245; }, contractMessage},
      {"framing before frames",
       [&](VideoDraft& d) { d.firstFrameFraming = tooSmall; d.firstFrame = "/a.png"; }, framingMessage},
      {"framing even without frames", [&](VideoDraft& d) { d.lastFrameFraming = tooSmall; }, framingMessage},
      {"framing without its frame",
       [](VideoDraft& d) { d.firstFrameFraming = VideoFrameFraming::centered; },
       "Frame adjustment has no attached frame."},
      {"framing without its frame, before mode",
       [](VideoDraft& d) { d.firstFrame = "/a.png"; d.lastFrameFraming = VideoFrameFraming::centered; },
       "Frame adjustment has no attached frame."},
      {"text mode with a frame", [](VideoDraft& d) { d.firstFrame = "/a.png"; }, "Text to Video takes no frames."},
      {"text mode with a last frame", [](VideoDraft& d) { d.lastFrame = ""; }, "Text to Video takes no frames."},
      {"image mode with both",
       [](VideoDraft& d) {
         d.mode = VideoMode::firstFrameToAudioVideo;
         d.firstFrame = "/a.png";
         d.lastFrame = "/b.png";
       },
       "Select one first frame."},
      {"image mode with none", [](VideoDraft& d) { d.mode = VideoMode::firstFrameToAudioVideo; }, "Select one first frame."},
      {"first-last with only last",
       [](VideoDraft& d) {
         d.mode = VideoMode::firstLastFrameToAudioVideo;
         d.lastFrame = "/b.png";
       },
       "Select both frames."},
  };
  for (const auto& c : cases) {
    VideoDraft draft = draftWithPrompt();
    c.change(draft);
    EXPECT_EQ(c.message, failure([&] { draft.makeRequest(); })) << c.name;
  }

  for (int frames : {124, 244}) {
    VideoDraft draft = draftWithPrompt();
    draft.frames = frames;
    EXPECT_NO_THROW(draft.makeRequest());
  }
  VideoDraft image = draftWithPrompt();
  image.mode = VideoMode::firstFrameToAudioVideo;
  image.firstFrame = "";  // presence is all that counts
  image.firstFrameFraming = VideoFrameFraming{2, 0, 1};
  EXPECT_NO_THROW(image.makeRequest());
  VideoDraft both = image;
  both.mode = VideoMode::firstLastFrameToAudioVideo;
  both.lastFrame = "/b.png";
  EXPECT_NO_THROW(both.makeRequest());
}

TEST(VideoRequest, ValidatesStoredContracts) {
  struct Case {
    const char* name;
    std::function<void(VideoRequest&)> change;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"lower-case identity", [](VideoRequest& r) { r.id = Platform::UUID::random().uuidString(); for (auto& c : r.id) c = static_cast<char>(std::tolower(c)); }, std::nullopt},
      {"identity", [](VideoRequest& r) { r.id = "not-a-uuid"; }, identityMessage},
      {"braced identity", [](VideoRequest& r) { r.id = "{" + r.id + "}"; }, identityMessage},
      {"square", [](VideoRequest& r) { r.height = 832; r.width = 832; }, contractMessage},
      {"steps", [](VideoRequest& r) { r.steps = 8; }, contractMessage},
      {"references", [](VideoRequest& r) { r.references = {"/ref.png"}; }, contractMessage},
      {"output kind case", [](VideoRequest& r) { r.outputKind = "SynchronizedAudioVideo"; }, contractMessage},
      {"frames", [](VideoRequest& r) { r.frames = 300; }, contractMessage},
  };
  for (const auto& c : cases) {
    VideoRequest request = validRequest();
    c.change(request);
    EXPECT_EQ(c.message, failure([&] { request.validate(); })) << c.name;
  }

  EXPECT_EQ(contractMessage, failure([] {
              VideoRequest::make(VideoMode::textToAudioVideo, "p", 832, 832, 124, 1, {}, {}, {}, {});
            }));
  auto made = VideoRequest::make(VideoMode::firstFrameToAudioVideo, " p ", 832, 480, 200, 9, "/a.png", {},
                                 VideoFrameFraming::centered, {});
  EXPECT_EQ("p", made.prompt);
  EXPECT_EQ(VideoFrameFraming::centered, made.firstFrameFraming);
}

TEST(VideoRequest, JsonFormAndOrdinaryEquality) {
  VideoRequest request = validRequest();
  request.firstFrame = "/a.png";
  request.mode = VideoMode::firstFrameToAudioVideo;
  request.seed = UINT64_MAX;
  const std::string text = Platform::Json::dump(request.toJson());
  EXPECT_EQ(R"({"id":")" + request.id +
                R"(","mode":"firstFrameToAudioVideo","prompt":"A fox runs","width":832,"height":480,"frames":124,"seed":18446744073709551615,"steps":4,"firstFrame":"/a.png","references":[],"outputKind":"synchronizedAudioVideo"})",
            text);
  EXPECT_EQ(request, decode<VideoRequest>(parse(text)));

  // Read back even when it would not validate; required keys and types are enforced.
  auto stored = request.toJson();
  stored["frames"] = 5;
  stored["lastFrame"] = nullptr;
  EXPECT_EQ(5, decode<VideoRequest>(stored).frames);
  EXPECT_FALSE(decode<VideoRequest>(stored).lastFrame);
  for (const char* key : {"references", "outputKind", "seed", "id"}) {
    auto missing = request.toJson();
    missing.erase(key);
    EXPECT_THROW(decode<VideoRequest>(missing), DecodingError) << key;
  }
  auto negativeSeed = request.toJson();
  negativeSeed["seed"] = -1;
  EXPECT_THROW(decode<VideoRequest>(negativeSeed), DecodingError);
  auto badMode = request.toJson();
  badMode["mode"] = "video";
  EXPECT_THROW(decode<VideoRequest>(badMode), DecodingError);

  VideoRequest a = request;
  VideoRequest b = request;
  a.prompt = precomposed;
  b.prompt = decomposed;
  EXPECT_EQ(a, b);
  b.lastFrame = "/b.png";
  EXPECT_NE(a, b);
}

TEST(VideoDraft, JsonFormAndByteEquality) {
  VideoDraft draft = draftWithPrompt();
  EXPECT_EQ(R"({"mode":"textToAudioVideo","prompt":"A fox runs","resolution":"landscape","frames":124,"seed":"13"})",
            Platform::Json::dump(draft.toJson()));
  EXPECT_EQ(draft, decode<VideoDraft>(draft.toJson()));

  // A stored unbound direction and any frames survive reading.
  VideoDirection unbound("old prompt");
  unbound.motion = "run";
  draft.direction = unbound;
  draft.frames = 7;
  draft.lastFrameFraming = VideoFrameFraming{3, 0, 0};
  VideoDraft back = decode<VideoDraft>(draft.toJson());
  EXPECT_EQ(draft, back);
  EXPECT_EQ(unbound, back.direction);

  auto missingSeed = draft.toJson();
  missingSeed.erase("seed");
  EXPECT_THROW(decode<VideoDraft>(missingSeed), DecodingError);
  auto numericSeed = draft.toJson();
  numericSeed["seed"] = 13;
  EXPECT_THROW(decode<VideoDraft>(numericSeed), DecodingError);

  VideoDraft a = draftWithPrompt(precomposed);
  VideoDraft b = draftWithPrompt(decomposed);
  EXPECT_NE(a, b);
  b.prompt = precomposed;
  EXPECT_EQ(a, b);
  b.firstFrame = "";
  EXPECT_NE(a, b);
}

}  // namespace
