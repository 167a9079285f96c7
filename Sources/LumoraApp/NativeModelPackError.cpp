#include "LumoraApp/NativeModelPackError.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace Lumora {

namespace {

std::string sentence(NativeModelPackError::Kind kind, const std::string& path, std::uint64_t required,
                     std::uint64_t available) {
  using Kind = NativeModelPackError::Kind;
  switch (kind) {
    case Kind::missingFile: return "The model pack is missing " + path + ".";
    case Kind::fileSizeMismatch: return "The model pack has an invalid size for " + path + ".";
    case Kind::symbolicLink: return "The model pack contains a symbolic link at " + path + ".";
    case Kind::unexpectedFile: return "The model pack contains an unexpected file at " + path + ".";
    case Kind::insufficientStorage:
      return "Lumora needs " + formatFileByteCount(required) + " free. " + formatFileByteCount(available) +
             " is available.";
    case Kind::notInstalled: return "No model pack is installed.";
    case Kind::unsupportedSchema: return "The model pack format is unsupported.";
    case Kind::invalidInventory: return "The model pack inventory is invalid.";
    case Kind::totalBytesMismatch: return "The model pack byte count is invalid.";
    case Kind::unpromotedPrecision: return "The model pack does not use the promoted precision.";
    case Kind::manifestMismatch: return "The model pack manifest has changed.";
    case Kind::packIdentityMismatch: return "The active model pack identity does not match.";
    case Kind::insecureDownloadURL: return "The model pack download must use HTTPS.";
    case Kind::invalidDownloadResponse: return "The model pack server returned an invalid response.";
  }
  return "The model pack inventory is invalid.";
}

}  // namespace

NativeModelPackError::NativeModelPackError(Kind kind, std::string path, std::uint64_t required, std::uint64_t available)
    : Error(sentence(kind, path, required, available)),
      kind_(kind),
      path_(std::move(path)),
      required_(required),
      available_(available) {}

NativeModelPackError NativeModelPackError::insufficientStorage(std::uint64_t required, std::uint64_t available) {
  return {Kind::insufficientStorage, {}, required, available};
}

std::string formatFileByteCount(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // KB without a fraction, MB with one digit, larger units with two.
  static constexpr std::array<int, 6> digits = {0, 1, 2, 2, 2, 2};
  long double value = static_cast<long double>(bytes) / 1000.0L;
  std::size_t unit = 0;
  for (;;) {
    long double scale = std::pow(10.0L, digits[unit]);
    long double rounded = std::round(value * scale) / scale;
    if (rounded < 1000.0L || unit + 1 == units.size()) {
      value = rounded;
      break;
    }
    value /= 1000.0L;
    ++unit;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*Lf", digits[unit], value);
  std::string text(buffer);
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text + " " + units[unit];
}

}  // namespace Lumora
