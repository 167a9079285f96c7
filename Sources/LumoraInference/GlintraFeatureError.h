#pragma once
#include <string>
#include <string_view>

#include "LumoraCore/Error.h"

namespace LumoraInference {

// The feature producer client's error. `what()` is exactly the carried sentence.
class GlintraFeatureError : public LumoraCore::Error {
 public:
  enum class Kind { invalid, protocolFailure, producer, lifecycle, currentChanged };

  GlintraFeatureError(Kind kind, std::string sentence) : LumoraCore::Error(std::move(sentence)), kind_(kind) {}
  static GlintraFeatureError invalid(std::string s) { return {Kind::invalid, std::move(s)}; }
  static GlintraFeatureError protocolFailure(std::string s) { return {Kind::protocolFailure, std::move(s)}; }
  static GlintraFeatureError producer(std::string s) { return {Kind::producer, std::move(s)}; }
  static GlintraFeatureError lifecycle(std::string s) { return {Kind::lifecycle, std::move(s)}; }
  static GlintraFeatureError currentChanged(std::string s) { return {Kind::currentChanged, std::move(s)}; }

  Kind kind() const { return kind_; }
  const std::string& errorDescription() const { return message(); }
  bool operator==(const GlintraFeatureError& other) const {
    return kind_ == other.kind_ && message() == other.message();
  }

 private:
  Kind kind_;
};

std::string_view caseName(GlintraFeatureError::Kind kind);

// How a message embeds another error: `protocolFailure("...")` for a feature error, else the
// error's own description.
std::string textForm(const std::exception& error);

}  // namespace LumoraInference
