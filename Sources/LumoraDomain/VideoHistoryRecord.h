#pragma once
// The stored account of one finished video: the request it was made from and the time it took
// (made here), or the cloud provenance (made by the cloud service). The video history keeps it as
// JSON beside the clip and its poster. Reading does not check it; `validate()` does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "LumoraDomain/CloudGenerationRecord.h"
#include "LumoraDomain/GenerationSettings.h"
#include "LumoraDomain/VideoRequest.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Json/JsonFwd.h"

namespace LumoraDomain {

struct VideoHistoryRecord {
  std::string id;  // a UUID in text form; the request's identity for a video made here
  Platform::Date createdAt;
  std::optional<VideoRequest> request;
  std::optional<CloudGenerationRecord> cloud;
  std::optional<double> elapsedSeconds;

  static constexpr std::string_view videoFileName = "video.mp4";
  static constexpr std::string_view posterFileName = "poster.png";

  VideoHistoryRecord() = default;
  // A video made here, now: the request's identity, no cloud record.
  VideoHistoryRecord(VideoRequest request, double elapsedSeconds);
  // A video made by the cloud service.
  VideoHistoryRecord(std::string id, Platform::Date createdAt, CloudGenerationRecord cloud);

  // A present request wins over a cloud record in each of these.
  std::string prompt() const;
  std::optional<PixelDimensions> dimensions() const;
  std::string title() const;
  std::optional<std::int64_t> frames() const;
  std::optional<std::uint64_t> seed() const;
  std::optional<double> durationSeconds() const;
  std::optional<bool> hasAudio() const;

  // Throws the first failure as `VideoFailure`: the identity, then the cloud provenance and its
  // inspected output metadata, or the request's ties to this record and its own check.
  void validate() const;

  static VideoHistoryRecord fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain
