#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>

#include "LumoraDomain/VideoDraft.h"
#include "LumoraDomain/VideoFailure.h"
#include "LumoraDomain/VideoHistoryRecord.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::parse;

const std::string mismatch = "Video history identity or provenance mismatch.";
const std::string noMetadata = "Cloud video has no inspected output metadata.";
const std::string badCloud = "Cloud result provenance contains invalid values.";

VideoRequest request(VideoMode mode = VideoMode::textToAudioVideo) {
  VideoDraft draft;
  draft.prompt = "A fox runs";
  draft.mode = mode;
  if (mode != VideoMode::textToAudioVideo) draft.firstFrame = "/first.png";
  return draft.makeRequest();
}

CloudGenerationRecord inspectedCloud() {
  return CloudGenerationRecord("job-9", "cloud-video", "Waves", PixelDimensions{1280, 720}, 5.0, 200, std::nullopt,
                               std::nullopt, "720p", {}, "Video", true, std::nullopt);
}

VideoHistoryRecord cloudRecord() {
  return VideoHistoryRecord(Platform::UUID::random().uuidString(), Platform::Date{700000000.5}, inspectedCloud());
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

std::optional<std::string> check(const VideoHistoryRecord& record) {
  return failure([&] { record.validate(); });
}

TEST(VideoHistoryRecord, LocalRecordsTakeTheirRequestsIdentity) {
  const VideoRequest made = request(VideoMode::firstFrameToAudioVideo);
  const Platform::Date before = Platform::Date::now();
  VideoHistoryRecord record(made, 42.5);
  EXPECT_EQ(made.id, record.id);
  EXPECT_GE(record.createdAt, before);
  EXPECT_EQ(42.5, record.elapsedSeconds);
  EXPECT_FALSE(record.cloud);
  EXPECT_EQ(std::nullopt, check(record));

  EXPECT_EQ("Image to Video", record.title());
  EXPECT_EQ("A fox runs", record.prompt());
  EXPECT_EQ((PixelDimensions{832, 480}), record.dimensions());
  EXPECT_EQ(124, record.frames());
  EXPECT_EQ(13u, record.seed());
  EXPECT_FALSE(record.durationSeconds());
  EXPECT_FALSE(record.hasAudio());
  EXPECT_EQ("video.mp4", VideoHistoryRecord::videoFileName);
  EXPECT_EQ("poster.png", VideoHistoryRecord::posterFileName);
}

TEST(VideoHistoryRecord, DerivedPropertiesOfCloudAndEmptyRecords) {
  VideoHistoryRecord record = cloudRecord();
  EXPECT_EQ("Video", record.title());
  EXPECT_EQ("Waves", record.prompt());
  EXPECT_EQ((PixelDimensions{1280, 720}), record.dimensions());
  EXPECT_EQ(5.0, record.durationSeconds());
  EXPECT_EQ(true, record.hasAudio());
  EXPECT_FALSE(record.frames());
  record.cloud->modeTitle = "";
  EXPECT_EQ("", record.title());
  record.cloud->modeTitle.reset();
  EXPECT_EQ("Cloud video", record.title());

  // A request wins over a cloud record.
  record.request = request();
  EXPECT_EQ("Text to Video", record.title());
  EXPECT_EQ("A fox runs", record.prompt());
  EXPECT_EQ(5.0, record.durationSeconds());

  VideoHistoryRecord empty;
  EXPECT_EQ("", empty.prompt());
  EXPECT_FALSE(empty.dimensions());
  EXPECT_EQ("Cloud video", empty.title());
}

TEST(VideoHistoryRecord, ValidationOrder) {
  struct Case {
    const char* name;
    std::function<VideoHistoryRecord()> make;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"identity first", [] { VideoHistoryRecord r; r.id = "video-1"; return r; }, "Invalid video history identity."},
      {"no provenance", [] { VideoHistoryRecord r; r.id = Platform::UUID::random().uuidString(); return r; },
       "Video history has no generation provenance."},
      {"cloud without audio flag", [] { auto r = cloudRecord(); r.cloud->hasAudio.reset(); return r; }, noMetadata},
      {"cloud without duration", [] { auto r = cloudRecord(); r.cloud->durationSeconds.reset(); return r; }, noMetadata},
      {"cloud without dimensions", [] { auto r = cloudRecord(); r.cloud->dimensions.reset(); return r; }, noMetadata},
      {"blank job before metadata",
       [] { auto r = cloudRecord(); r.cloud->jobID = " "; r.cloud->hasAudio.reset(); return r; }, badCloud},
      {"cloud with elapsed time", [] { auto r = cloudRecord(); r.elapsedSeconds = 3.0; return r; }, std::nullopt},
      {"lower-case identity",
       [] {
         auto r = cloudRecord();
         for (auto& c : r.id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return r;
       },
       std::nullopt},
      {"request identity differs",
       [] { VideoHistoryRecord r(request(), 1.0); r.id = Platform::UUID::random().uuidString(); return r; }, mismatch},
      {"no elapsed time", [] { VideoHistoryRecord r(request(), 1.0); r.elapsedSeconds.reset(); return r; }, mismatch},
      {"request and cloud", [] { VideoHistoryRecord r(request(), 1.0); r.cloud = inspectedCloud(); return r; }, mismatch},
      {"request outside the contract",
       [] { VideoHistoryRecord r(request(), 1.0); r.request->frames = 300; return r; },
       "Unsupported video request geometry or output contract."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, check(c.make())) << c.name;
}

TEST(VideoHistoryRecord, JsonForm) {
  VideoHistoryRecord local(request(), 12.25);
  auto json = local.toJson();
  EXPECT_EQ((std::vector<std::string>{"id", "createdAt", "request", "elapsedSeconds"}),
            ([&] {
              std::vector<std::string> keys;
              for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
              return keys;
            }()));
  auto back = decode<VideoHistoryRecord>(json);
  EXPECT_EQ(local.id, back.id);
  EXPECT_EQ(local.createdAt, back.createdAt);
  EXPECT_EQ(local.request, back.request);
  EXPECT_EQ(local.elapsedSeconds, back.elapsedSeconds);

  VideoHistoryRecord cloud = cloudRecord();
  auto cloudBack = decode<VideoHistoryRecord>(cloud.toJson());
  EXPECT_EQ(cloud.cloud, cloudBack.cloud);
  EXPECT_EQ(700000000.5, cloudBack.createdAt.timeIntervalSinceReferenceDate);
  EXPECT_FALSE(cloud.toJson().contains("elapsedSeconds"));

  auto noDate = parse(R"({"id":"6F0A7C2E-9D7B-4C1A-8E2F-0123456789AB"})");
  EXPECT_THROW(decode<VideoHistoryRecord>(noDate), DecodingError);
  noDate["createdAt"] = 1.0;
  noDate["request"] = nullptr;
  auto bare = decode<VideoHistoryRecord>(noDate);
  EXPECT_EQ("Video history has no generation provenance.", check(bare));
}

}  // namespace
