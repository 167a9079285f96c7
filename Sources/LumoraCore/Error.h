#pragma once
// Header-only on purpose: the platform layers below LumoraCore derive their errors from it too.
#include <exception>
#include <string>
#include <utility>

namespace LumoraCore {

// Base of every error the system throws. `what()` is the error's complete sentence for the
// user, or a short technical text for errors that no user reads.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Thrown by blocking work that noticed its stop token or cancellation predicate.
class CancellationError : public Error {
 public:
  CancellationError() : Error("CancellationError()") {}
  bool operator==(const CancellationError&) const { return true; }
};

}  // namespace LumoraCore
