#pragma once
// Every failure of the video values: one message, shown to the user unchanged.
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraDomain {

class VideoFailure : public LumoraCore::Error {
 public:
  explicit VideoFailure(std::string message) : Error(std::move(message)) {}
  bool operator==(const VideoFailure& other) const { return message() == other.message(); }
};

}  // namespace LumoraDomain
