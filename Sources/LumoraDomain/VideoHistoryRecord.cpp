#include "LumoraDomain/VideoHistoryRecord.h"

#include "LumoraDomain/VideoFailure.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

VideoHistoryRecord::VideoHistoryRecord(VideoRequest request, double elapsedSeconds)
    : id(request.id), createdAt(Platform::Date::now()), request(std::move(request)), elapsedSeconds(elapsedSeconds) {}

VideoHistoryRecord::VideoHistoryRecord(std::string id, Platform::Date createdAt, CloudGenerationRecord cloud)
    : id(std::move(id)), createdAt(createdAt), cloud(std::move(cloud)) {}

std::string VideoHistoryRecord::prompt() const {
  if (request) return request->prompt;
  if (cloud) return cloud->prompt;
  return {};
}

std::optional<PixelDimensions> VideoHistoryRecord::dimensions() const {
  if (request) return PixelDimensions{request->width, request->height};
  if (cloud) return cloud->dimensions;
  return std::nullopt;
}

std::string VideoHistoryRecord::title() const {
  if (request) return std::string(LumoraDomain::title(request->mode));
  if (cloud && cloud->modeTitle) return *cloud->modeTitle;
  return "Cloud video";
}

std::optional<std::int64_t> VideoHistoryRecord::frames() const {
  if (request) return request->frames;
  return std::nullopt;
}

std::optional<std::uint64_t> VideoHistoryRecord::seed() const {
  if (request) return request->seed;
  return std::nullopt;
}

std::optional<double> VideoHistoryRecord::durationSeconds() const {
  if (cloud) return cloud->durationSeconds;
  return std::nullopt;
}

std::optional<bool> VideoHistoryRecord::hasAudio() const {
  if (cloud) return cloud->hasAudio;
  return std::nullopt;
}

void VideoHistoryRecord::validate() const {
  if (!Platform::UUID::parse(id)) throw VideoFailure("Invalid video history identity.");
  if (!request) {
    if (!cloud) throw VideoFailure("Video history has no generation provenance.");
    cloud->validate();
    if (!cloud->dimensions || !cloud->durationSeconds || !cloud->hasAudio) {
      throw VideoFailure("Cloud video has no inspected output metadata.");
    }
    return;
  }
  if (cloud || !Platform::Text::equal(request->id, id) || !elapsedSeconds) {
    throw VideoFailure("Video history identity or provenance mismatch.");
  }
  request->validate();
}

VideoHistoryRecord VideoHistoryRecord::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  VideoHistoryRecord record;
  record.id = r.required<std::string>("id");
  record.createdAt = r.required<Platform::Date>("createdAt");
  record.request = r.optional<VideoRequest>("request");
  record.cloud = r.optional<CloudGenerationRecord>("cloud");
  record.elapsedSeconds = r.optional<double>("elapsedSeconds");
  return record;
}

Value VideoHistoryRecord::toJson() const {
  return KeyedWriter()
      .required("id", id)
      .required("createdAt", createdAt)
      .optional("request", request)
      .optional("cloud", cloud)
      .optional("elapsedSeconds", elapsedSeconds)
      .take();
}

}  // namespace LumoraDomain
