#include "LumoraDomain/GenerationValidationError.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

namespace {

std::string joinedMessages(const std::vector<GenerationValidationIssue>& issues) {
  std::string text;
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += issues[i].message;
  }
  return text;
}

}  // namespace

bool GenerationValidationIssue::operator==(const GenerationValidationIssue& other) const {
  return field == other.field && Platform::Text::equal(message, other.message);
}

GenerationValidationIssue GenerationValidationIssue::fromJson(const Platform::Json::Value& value,
                                                              const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  return {reader.required<GenerationField>("field"), reader.required<std::string>("message")};
}

Platform::Json::Value GenerationValidationIssue::toJson() const {
  return Platform::Json::KeyedWriter().required("field", field).required("message", message).take();
}

GenerationValidationError::GenerationValidationError(std::vector<GenerationValidationIssue> issues)
    : LumoraCore::Error(joinedMessages(issues)), issues_(std::move(issues)) {}

GenerationValidationError::GenerationValidationError(GenerationField field, std::string message)
    : GenerationValidationError(std::vector<GenerationValidationIssue>{{field, std::move(message)}}) {}

std::vector<GenerationValidationIssue> GenerationValidationError::issues(GenerationField field) const {
  std::vector<GenerationValidationIssue> out;
  for (const auto& issue : issues_) {
    if (issue.field == field) out.push_back(issue);
  }
  return out;
}

GenerationValidationError GenerationValidationError::fromJson(const Platform::Json::Value& value,
                                                              const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  return GenerationValidationError(reader.required<std::vector<GenerationValidationIssue>>("issues"));
}

Platform::Json::Value GenerationValidationError::toJson() const {
  return Platform::Json::KeyedWriter().required("issues", issues_).take();
}

}  // namespace LumoraDomain
