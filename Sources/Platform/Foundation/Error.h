#pragma once
// The base of every error the system throws. It lives in the bottom layer so that the platform
// layers derive their errors from it without reaching up into LumoraCore, which re-exports it
// under its usual name `LumoraCore::Error`.
#include <exception>
#include <string>
#include <utility>

namespace Platform {

// `what()` is the error's complete sentence for the user, or a short technical text for errors
// that no user reads.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace Platform
